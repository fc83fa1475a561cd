# Install rules: `cmake --install BUILD_DIR [--prefix DIR]` (default prefix /usr/local), and
# the Debian package (prefix /usr). The paths written into the systemd unit and vek.pc
# follow the prefix given at install time, so that one build installs correctly under any
# prefix.
#
# Components (`cmake --install BUILD_DIR --component NAME`):
#   service      vek-verify, vekctl, their documentation, the systemd unit and settings file
#   runtime      the shared library as programs load it (libvek.so.0 and its file)
#   development  the headers, libvek.so, libvek.a, the CMake package and vek.pc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vek-verify vekctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(FILES README.md docs/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
install(CODE "
  set(VEK_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/contrib/vek-verify.service.in\")
  set(VEK_ENV_TEMPLATE \"${PROJECT_SOURCE_DIR}/contrib/vek-verify.env\")
  set(VEK_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VEK_INSTALL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")" COMPONENT service)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_service.cmake COMPONENT service)

# The library (not in the fuzz build, which makes none).
if(NOT TARGET vek)
  return()
endif()
set(VEK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek)

set_target_properties(vek PROPERTIES EXPORT_NAME vek)
set_target_properties(vek_static PROPERTIES EXPORT_NAME vek_static)
# Shared libraries are not programs: mode 0644, as Debian asks.
install(TARGETS vek EXPORT vek-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS vek_static EXPORT vek-static-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/vek DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

# find_package(vek CONFIG): vek::vek, the shared library; with COMPONENTS static also
# vek::vek_static, which brings its dependencies' packages along.
install(EXPORT vek-targets NAMESPACE vek:: DESTINATION ${VEK_CMAKE_DIR} COMPONENT development)
install(EXPORT vek-static-targets NAMESPACE vek:: DESTINATION ${VEK_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vekConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake INSTALL_DESTINATION ${VEK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
  DESTINATION ${VEK_CMAKE_DIR} COMPONENT development)

# vek.pc, written at install time with the prefix of that install.
install(CODE "
  set(VEK_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/vek.pc.in\")
  set(VEK_PC_VERSION \"${PROJECT_VERSION}\")
  set(VEK_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VEK_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")" COMPONENT development)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_pkgconfig.cmake COMPONENT development)
