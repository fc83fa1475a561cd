# Runs at install time (see install.cmake): writes vek.pc with the prefix of this install, so
# that `pkg-config --cflags --libs vek` points into it whatever prefix was given.
foreach(var VEK_PC_TEMPLATE VEK_PC_VERSION VEK_INSTALL_LIBDIR VEK_INSTALL_INCLUDEDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_pkgconfig.cmake: ${var} is not set")
  endif()
endforeach()

# A directory as vek.pc writes it: below ${prefix} when it lies there.
function(vek_pc_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  elseif(dir MATCHES "^${CMAKE_INSTALL_PREFIX}/(.*)$")
    set(${out} "\${prefix}/${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(VEK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
vek_pc_dir(VEK_PC_LIBDIR "${VEK_INSTALL_LIBDIR}")
vek_pc_dir(VEK_PC_INCLUDEDIR "${VEK_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${VEK_INSTALL_LIBDIR}")
  set(pcdir "${VEK_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pcdir "${CMAKE_INSTALL_PREFIX}/${VEK_INSTALL_LIBDIR}/pkgconfig")
endif()

set(pc "${pcdir}/vek.pc")
message(STATUS "Installing: $ENV{DESTDIR}${pc}")
configure_file("${VEK_PC_TEMPLATE}" "$ENV{DESTDIR}${pc}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${pc}")
