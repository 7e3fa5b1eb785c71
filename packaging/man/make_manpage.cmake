# Writes one program's manual page from its own --help, compressed for installing:
#   cmake -DHELP2MAN=... -DPROGRAM=path/to/q63ctl -DDESCRIPTION="..." -DVERSION=0.1
#         -DINCLUDE=packaging/man/q63ctl.h2m -DOUTPUT=man/q63ctl.1.gz
#         [-DCOMMANDS=ON] -P make_manpage.cmake
# INCLUDE is help2man's include file (the sections --help does not have). With COMMANDS,
# each command's own --help (and each of its commands', for "set") becomes a subsection
# of COMMANDS, so that a new command appears in the page without an edit here.
cmake_minimum_required(VERSION 3.25)
foreach(var HELP2MAN PROGRAM DESCRIPTION VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_manpage.cmake: ${var} is not given")
  endif()
endforeach()

get_filename_component(name ${PROGRAM} NAME)
get_filename_component(dir ${PROGRAM} DIRECTORY)
# The program is run by its bare name so that its usage lines name it as a user types it;
# no program needs a display for --help.
set(ENV{PATH} "${dir}:$ENV{PATH}")
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{LC_ALL} C.UTF-8)
get_filename_component(outdir ${OUTPUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
set(include_file ${page}.h2m)

# Roff text for a block of plain text, kept as it is laid out.
function(roff_block text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

# The commands listed under "Subcommands:" in a help text.
function(list_commands help out)
  set(commands "")
  string(REGEX MATCH "Subcommands:\n.*" block "${help}")
  string(REPLACE "\n" ";" lines "${block}")
  foreach(line ${lines})
    if(line MATCHES "^  ([a-z][a-z0-9-]*)  ")
      list(APPEND commands ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${commands} PARENT_SCOPE)
endfunction()

function(run_help out)
  execute_process(COMMAND ${name} ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status
                  ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR help STREQUAL "")
    message(FATAL_ERROR "'${name} ${ARGN} --help' failed (${status}): ${error}")
  endif()
  string(STRIP "${help}" help)
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

set(sections "")
if(COMMANDS)
  run_help(top)
  list_commands("${top}" commands)
  if(NOT commands)
    message(FATAL_ERROR "no commands found in '${name} --help'")
  endif()
  set(sections "[COMMANDS]\nEach command's own help (\\fB${name} COMMAND \\-\\-help\\fR).\n")
  foreach(command ${commands})
    run_help(help ${command})
    roff_block("${help}" block)
    string(APPEND sections ".SS \"${name} ${command}\"\n${block}")
    list_commands("${help}" subcommands)
    foreach(sub ${subcommands})
      run_help(help ${command} ${sub})
      roff_block("${help}" block)
      string(APPEND sections ".SS \"${name} ${command} ${sub}\"\n${block}")
    endforeach()
  endforeach()
endif()
set(included "")
if(INCLUDE)
  file(READ ${INCLUDE} included)
endif()
file(WRITE ${include_file} "${sections}${included}")

file(MAKE_DIRECTORY ${outdir})
execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION}
          --name=${DESCRIPTION} --section=1 --include=${include_file} --output=${page} ${name}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${name}: ${error}")
endif()
file(REMOVE ${OUTPUT})
execute_process(COMMAND gzip -9n ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
