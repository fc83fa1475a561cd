# Runs at build time (cmake -P, see manpages.cmake): one manual page made by help2man from a
# built program's --help, compressed as Debian asks (gzip -9n: no name or time in the header).
#   -DHELP2MAN=path -DPROGRAM=path -DNAME=vekctl -DVERSION=0.1.0 -DSECTION=1 -DSUMMARY=text
#   -DOUT=dir/vekctl.1.gz [-DCOMMANDS=ON]
# The program runs with an empty environment but for a setting the service refuses, so that
# a program that does not take --help stops at once instead of serving. COMMANDS adds a section with the --help of each
# subcommand that the main help lists (vekctl's).
foreach(var HELP2MAN PROGRAM NAME VERSION SECTION SUMMARY OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

set(work "${OUT}.d")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run_help out)
  execute_process(COMMAND env -i RATE_LIMIT_PER_IP=not-a-number timeout 10 "${PROGRAM}" ${ARGN}
    --help OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND text)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Text for roff's no-fill mode: backslashes and leading control characters kept literal.
function(roff_literal out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_help(help)
if(NOT help)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
file(WRITE "${work}/help.txt" "${help}")

set(include_opt "")
if(COMMANDS)
  # The names listed under "Subcommands:", up to the next blank line.
  string(REGEX MATCH "\nSubcommands:\n([^\n]+\n)+" listing "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listing}")
  # The closing lines of the main help, which each subcommand's help repeats.
  string(STRIP "${help}" main)
  string(FIND "${main}" "\n\n" at REVERSE)
  math(EXPR at "${at} + 2")
  string(SUBSTRING "${main}" ${at} -1 footer)
  set(section "[COMMANDS]\n")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    run_help(text "${name}")
    if(NOT text)
      message(FATAL_ERROR "${PROGRAM} ${name} --help failed")
    endif()
    # Its first line says what it does, then come its usage and options.
    string(FIND "${text}" "${footer}" at)
    if(at GREATER -1)
      string(SUBSTRING "${text}" 0 ${at} text)
    endif()
    string(STRIP "${text}" text)
    string(FIND "${text}" "\n" at)
    string(SUBSTRING "${text}" 0 ${at} what)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${text}" ${at} -1 body)
    roff_literal(body "${body}")
    roff_literal(what "${what}")
    string(APPEND section ".SS \"${NAME} ${name}\"\n${what}\n.PP\n.nf\n${body}\n.fi\n")
  endforeach()
  file(WRITE "${work}/commands.h2m" "${section}")
  set(include_opt "--include=${work}/commands.h2m")
endif()

# help2man runs this stand-in, which prints the text taken above.
file(WRITE "${work}/${NAME}"
  "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '${NAME} ${VERSION}'; "
  "else cat '${work}/help.txt'; fi\n")
file(CHMOD "${work}/${NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
string(REGEX REPLACE "\\.gz$" "" page "${OUT}")
execute_process(COMMAND "${HELP2MAN}" --no-info "--section=${SECTION}" "--name=${SUMMARY}"
  ${include_opt} "--output=${page}" "${work}/${NAME}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME}: ${err}")
endif()
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page}: ${rc}")
endif()
file(REMOVE_RECURSE "${work}")
