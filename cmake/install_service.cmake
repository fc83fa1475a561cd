# Runs at install time (see install.cmake): installs the systemd unit with this install's
# paths, and the settings file with mode 0600 unless one is there already (an operator's
# settings are never overwritten). The settings live in /etc for a /usr install and in
# PREFIX/etc otherwise; the unit goes where systemd looks for it under the prefix.
foreach(var VEK_UNIT_TEMPLATE VEK_ENV_TEMPLATE VEK_INSTALL_BINDIR VEK_INSTALL_DOCDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_service.cmake: ${var} is not set")
  endif()
endforeach()

function(vek_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(sysconfdir /etc)
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
vek_absolute(VEK_BINDIR "${VEK_INSTALL_BINDIR}")
vek_absolute(VEK_DOCDIR "${VEK_INSTALL_DOCDIR}")
set(VEK_ENV_FILE "${sysconfdir}/vek-verify/env")

set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vek-verify.service")
message(STATUS "Installing: $ENV{DESTDIR}${unit}")
configure_file("${VEK_UNIT_TEMPLATE}" "$ENV{DESTDIR}${unit}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${unit}")

if(EXISTS "$ENV{DESTDIR}${VEK_ENV_FILE}")
  message(STATUS "Kept (settings are never overwritten): $ENV{DESTDIR}${VEK_ENV_FILE}")
else()
  message(STATUS "Installing: $ENV{DESTDIR}${VEK_ENV_FILE}")
  configure_file("${VEK_ENV_TEMPLATE}" "$ENV{DESTDIR}${VEK_ENV_FILE}" COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${VEK_ENV_FILE}")
endif()
