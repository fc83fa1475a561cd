# Runs at install time (see install.cmake): installs the systemd units with this install's
# paths, vek-verify.service for one instance and the template vek-verify@.service for several
# (settings in vek-verify/NAME.env, state in /var/lib/vek-verify/NAME), and the settings file
# of the first with mode 0600 unless one is there already (an operator's settings are never
# overwritten). The settings live in /etc for a /usr install and in PREFIX/etc otherwise;
# the units go where systemd looks for them under the prefix. A /usr install (the Debian
# package) also makes the state directory, whose owner and mode the package's postinst sets.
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

# vek_unit(file instance-suffix env-file state-name): one unit from the template.
function(vek_unit file instance env_file state_name)
  set(VEK_UNIT_INSTANCE "${instance}")
  set(VEK_ENV_FILE "${env_file}")
  set(VEK_STATE_NAME "${state_name}")
  set(VEK_STATE_DIR "/var/lib/${state_name}")
  set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${file}")
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  configure_file("${VEK_UNIT_TEMPLATE}" "$ENV{DESTDIR}${unit}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${unit}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

set(VEK_ENV_FILE "${sysconfdir}/vek-verify/env")
vek_unit(vek-verify.service "" "${VEK_ENV_FILE}" vek-verify)
vek_unit(vek-verify@.service " (%i)" "${sysconfdir}/vek-verify/%i.env" vek-verify/%i)

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  message(STATUS "Installing: $ENV{DESTDIR}/var/lib/vek-verify")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/vek-verify")
endif()

if(EXISTS "$ENV{DESTDIR}${VEK_ENV_FILE}")
  message(STATUS "Kept (settings are never overwritten): $ENV{DESTDIR}${VEK_ENV_FILE}")
else()
  message(STATUS "Installing: $ENV{DESTDIR}${VEK_ENV_FILE}")
  configure_file("${VEK_ENV_TEMPLATE}" "$ENV{DESTDIR}${VEK_ENV_FILE}" COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${VEK_ENV_FILE}")
endif()
