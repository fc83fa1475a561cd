# The Debian package: `make package` (cpack in a configured build directory) writes
# vek-verify_<version>_<arch>.deb from what the install rules put under /usr, with a system
# user made by postinst, the settings file as a conffile and the Debian copyright and
# changelog. Only vek-verify and vekctl need to be built: cpack installs, it does not build.
set(VEK_PACKAGE_MAINTAINER "vek-verify maintainers <maintainers@vek-verify.invalid>"
  CACHE STRING "Maintainer field (name <address>) of the Debian package")

set(CPACK_GENERATOR DEB)
# The service's files only (install.cmake's component "service"); the library's components
# (runtime, development) are not packaged yet.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};service;/")
set(CPACK_PACKAGE_NAME vek-verify)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that verifies signed delegation chains")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "vek-verify tells a tool server or an agent gateway whether a signed delegation\n"
  "chain allows the call it is about to serve: it checks the links, the Ed25519\n"
  "signatures (did:key and did:web issuers), the commands, the policies, the time\n"
  "bounds and revocation, refuses a second use of an invocation and rate-limits\n"
  "callers. vekctl makes keys, receipts and bundles and verifies them from the\n"
  "command line.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(vek_debian ${PROJECT_SOURCE_DIR}/contrib/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${vek_debian}/conffiles ${vek_debian}/postinst ${vek_debian}/prerm ${vek_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The copyright file and the changelog that Debian asks of every package, and the lintian
# overrides (not installed by `cmake --install`).
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_docs.cmake)
set(CPACK_VEK_DEBIAN_DIR ${vek_debian})
include(CPack)
