# Manual pages of vek-verify and vekctl, made at build time by help2man from the built
# programs' --help (manpage.cmake) and installed in section 1. Without help2man there are no
# pages (a note at configure time); `make package` and `make test` install it.
include(GNUInstallDirs)
find_program(VEK_HELP2MAN help2man)
if(NOT VEK_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (scripts/install-deps --package)")
  return()
endif()

set(vek_man_dir "${PROJECT_BINARY_DIR}/man")
set(vek_man_pages "")
# vek_manpage(target summary [extra -D definitions for manpage.cmake])
function(vek_manpage target summary)
  set(page "${vek_man_dir}/${target}.1.gz")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${VEK_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
      -DNAME=${target} -DVERSION=${PROJECT_VERSION} -DSECTION=1 "-DSUMMARY=${summary}"
      -DOUT=${page} ${ARGN} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Manual page of ${target}" VERBATIM)
  list(APPEND vek_man_pages "${page}")
  set(vek_man_pages "${vek_man_pages}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${vek_man_dir}")
vek_manpage(vek-verify "HTTP service that verifies signed delegation chains")
vek_manpage(vekctl "keys, delegation receipts and bundles for vek-verify" -DCOMMANDS=ON)
add_custom_target(manpages ALL DEPENDS ${vek_man_pages})
install(FILES ${vek_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
