# Install rules: `cmake --install BUILD_DIR [--prefix DIR]` (default prefix /usr/local), and
# the Debian package (prefix /usr). The paths written into the systemd unit follow the
# prefix given at install time, so that one build installs correctly under any prefix.
include(GNUInstallDirs)

install(TARGETS vek-verify vekctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(VEK_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/contrib/vek-verify.service.in\")
  set(VEK_ENV_TEMPLATE \"${PROJECT_SOURCE_DIR}/contrib/vek-verify.env\")
  set(VEK_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VEK_INSTALL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_service.cmake)
