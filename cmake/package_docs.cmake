# Runs inside cpack (CPACK_INSTALL_SCRIPTS), with DESTDIR the package's staging tree: the
# copyright file and the changelog of the package in its documentation directory, and its
# lintian overrides. The changelog is dated now, or SOURCE_DATE_EPOCH when set (reproducible
# builds), and compressed as Debian asks (gzip -9, no name or time stamp in the header).
set(share "${CPACK_PACKAGING_INSTALL_PREFIX}/share")
set(docdir "${share}/doc/${CPACK_PACKAGE_NAME}")
set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# file(INSTALL) puts DESTDIR in front of the destination itself.
file(INSTALL "${CPACK_VEK_DEBIAN_DIR}/copyright" DESTINATION "${docdir}" ${mode})
file(INSTALL "${CPACK_VEK_DEBIAN_DIR}/lintian-overrides" DESTINATION "${share}/lintian/overrides"
  RENAME "${CPACK_PACKAGE_NAME}" ${mode})
set(doc "$ENV{DESTDIR}${docdir}")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed: ${rc}")
endif()
file(CHMOD "${doc}/changelog.gz" ${mode})
