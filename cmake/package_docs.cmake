# Runs inside cpack (CPACK_PRE_BUILD_SCRIPTS) once every component is staged, before the
# packages are made: each package gets the copyright file and the changelog that Debian asks
# of every package in its documentation directory (the changelog dated now, or
# SOURCE_DATE_EPOCH when set, and compressed as Debian asks: gzip -9, no name or time stamp),
# vek-verify its lintian overrides, and libvek0 its dependencies, from dpkg-shlibdeps run on
# the staged library.
set(mode FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  set(share "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
  set(doc "${share}/doc/${package}")
  configure_file("${CPACK_VEK_DEBIAN_DIR}/copyright" "${doc}/copyright" COPYONLY ${mode})
  file(WRITE "${doc}/changelog"
    "${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
    "  * Version ${CPACK_PACKAGE_VERSION}.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${package}'s changelog failed: ${rc}")
  endif()
  file(CHMOD "${doc}/changelog.gz" ${mode})
endforeach()

set(overrides "${CPACK_TEMPORARY_DIRECTORY}/service${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian")
configure_file("${CPACK_VEK_DEBIAN_DIR}/lintian-overrides"
  "${overrides}/overrides/${CPACK_DEBIAN_SERVICE_PACKAGE_NAME}" COPYONLY ${mode})

# libvek0's Depends: dpkg-shlibdeps wants a debian/control beside it, which it only reads.
set(runtime "${CPACK_TEMPORARY_DIRECTORY}/runtime")
file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${runtime}/*.so.*")
list(FILTER libraries EXCLUDE REGEX "\\.so\\.[0-9]+$")  # the SONAME links
if(NOT libraries)
  message(FATAL_ERROR "no shared library staged for ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}")
endif()
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info ${libraries}
  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps on ${libraries} failed: ${err}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
