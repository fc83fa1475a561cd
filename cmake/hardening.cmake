# Hardening of every optimised build, the one packaged among them: glibc's checked string and
# memory functions (_FORTIFY_SOURCE=2: a copy past a buffer whose size the compiler knows ends
# the process instead of overwriting memory) and a relocation table that is resolved at load
# and then read-only (RELRO with immediate binding: no writable GOT to aim a write at).
# Neither changes a benchmark figure beyond the noise (README, Building), so there is one
# kind of binary whether it comes from `make run`, `make test` or `make package`.
# Left out where it cannot work or would hide faults: unoptimised builds (glibc's checks need
# -O and warn without it) and the sanitizer and fuzz builds (AddressSanitizer checks these
# accesses itself, more precisely). A _FORTIFY_SOURCE in CMAKE_CXX_FLAGS (a distribution's
# own build flags) is kept as given.
option(VEK_HARDEN "Build with _FORTIFY_SOURCE=2 and -z relro -z now" ON)

if(VEK_HARDEN AND NOT VEK_SANITIZE AND NOT VEK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()
