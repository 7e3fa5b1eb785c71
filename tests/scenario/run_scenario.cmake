# Runs one scenario file with q63hid and compares what it prints, followed by a line
# "exit status N", with the expected file kept beside it.
#   -DPROGRAM=q63hid -DSCENARIO=file.scn -DEXPECTED=file.journal [-DSTREAM=stderr]
#   -DUPDATE=1 writes the expected file from the run instead.
execute_process(
  COMMAND ${PROGRAM} --backend sim --scenario ${SCENARIO}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
  TIMEOUT 120)
if(STREAM STREQUAL "stderr")
  set(actual "${err}")
else()
  set(actual "${out}")
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "unexpected output on stderr:\n${err}")
  endif()
endif()
# Paths in messages are made relative to the scenario's folder, and the program's
# folder (where the service looks for its companions) is written BIN.
get_filename_component(folder ${SCENARIO} DIRECTORY)
get_filename_component(bin ${PROGRAM} DIRECTORY)
string(REPLACE "${folder}/" "" actual "${actual}")
string(REPLACE "${bin}/" "BIN/" actual "${actual}")
string(APPEND actual "exit status ${status}\n")
if(UPDATE)
  file(WRITE ${EXPECTED} "${actual}")
  return()
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${EXPECTED}.actual "${actual}")
  execute_process(COMMAND diff -u ${EXPECTED} ${EXPECTED}.actual)
  message(FATAL_ERROR "${SCENARIO}: the run differs from ${EXPECTED} (written: ${EXPECTED}.actual)")
endif()
