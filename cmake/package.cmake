# The Debian packages: `make package` (cpack in a configured build directory) writes three,
# as Debian's conventions for a library with programs expect, each from one install
# component of the install rules:
#   vek-verify  (service)      the service, vekctl, their manual pages, the systemd units, the
#                              settings file (a conffile), a system user made by postinst and
#                              the state directory; the programs link the verifier statically
#   libvek0     (runtime)      libvek.so.0 and its real file, named after the SONAME
#   libvek-dev  (development)  headers, the libvek.so link, libvek.a, the CMake package, vek.pc
# package_docs.cmake adds each one's copyright file and changelog and works out libvek0's
# dependencies. Only what `make package` builds is packaged: cpack installs, it does not build.
set(VEK_PACKAGE_MAINTAINER "vek-verify maintainers <maintainers@vek-verify.invalid>"
  CACHE STRING "Maintainer field (name <address>) of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vek-verify)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(vek_debian ${PROJECT_SOURCE_DIR}/contrib/debian)
# Each package's Description is its own, first line and all: cpack would put the project's
# summary in front of every one unless the summary is left at cpack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(vek_about "vek-verify tells a tool server or an agent gateway whether a signed
delegation chain allows the call it is about to serve: it checks the links,
the Ed25519 signatures (did:key and did:web issuers), the commands, the
policies, the time bounds and revocation, and refuses a second use of an
invocation.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vek-verify)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "HTTP service that verifies signed delegation chains
${vek_about}

This package holds the service, which also rate-limits callers and keeps
receipts, with its systemd units (one instance, or several on one host), and
vekctl, which makes keys, receipts and bundles and verifies them.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${vek_debian}/conffiles ${vek_debian}/postinst ${vek_debian}/prerm ${vek_debian}/postrm)

# The library's dependencies are worked out by package_docs.cmake, not by cpack's own
# dpkg-shlibdeps run: that run also writes maintainer scripts calling ldconfig, which Debian
# replaces by the ldconfig trigger (contrib/debian/libvek0.triggers).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvek0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "delegation chain verifier library
${vek_about}

This package holds the shared library: the verifier of the vek-verify service
for other programs, behind a C API (and C++ classes), with the service's
settings and answers.")
set(vek_control "${PROJECT_BINARY_DIR}/debian")
file(WRITE "${vek_control}/libvek0/shlibs" "libvek 0 libvek0 (>= ${PROJECT_VERSION})\n")
configure_file(${vek_debian}/libvek0.triggers "${vek_control}/libvek0/triggers" COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${vek_control}/libvek0/shlibs" "${vek_control}/libvek0/triggers")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvek-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# libvek.a needs the libraries the verifier is built on, and vek.pc names them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvek0 (= ${PROJECT_VERSION}), libssl-dev, \
libcurl4-openssl-dev | libcurl-dev, libhiredis-dev, libcrypto++-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "delegation chain verifier library (development files)
${vek_about}

This package holds the C and C++ headers, the static library, the CMake
package (find_package(vek CONFIG)) and the pkg-config file (vek).")

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_docs.cmake)
set(CPACK_VEK_DEBIAN_DIR ${vek_debian})
include(CPack)
