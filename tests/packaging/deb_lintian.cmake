# cpack's .deb and its debug-symbols package, made into a folder of their own: lintian
# reports no error and no warning in either (its notes are printed), the files are in
# the places Debian looks, the dependencies were computed, the symbols are in the
# -dbgsym package.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/keep_manifest.cmake)
set(out ${WORK_DIR}/out)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CPACK} -G DEB -B ${out} WORKING_DIRECTORY ${BUILD_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE err)
restore_manifest()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${log}\n${err}")
endif()
file(GLOB deb ${out}/q63hid_*.deb)
file(GLOB ddeb ${out}/q63hid-dbgsym_*.ddeb)
if(NOT deb OR NOT ddeb)
  message(FATAL_ERROR "cpack made no .deb or no -dbgsym .ddeb:\n${log}")
endif()

set(problems "")
execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE contents)
foreach(file ./usr/bin/q63ctl ./usr/bin/q63hid ./usr/libexec/q63/q63hid
        ./usr/lib/systemd/user/q63hid.service ./usr/lib/systemd/user-preset/80-q63hid.preset
        ./lib/udev/rules.d/70-q63-uinput.rules ./lib/modules-load.d/q63-uinput.conf
        ./usr/share/man/man1/q63ctl.1.gz ./usr/share/doc/q63hid/copyright
        ./usr/share/doc/q63hid/changelog.gz ./usr/share/doc/q63hid/profile-text.md)
  string(FIND "${contents}" " ${file}" at)
  if(at EQUAL -1)
    string(APPEND problems "\n  the .deb lacks ${file}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --field ${deb} Depends Maintainer OUTPUT_VARIABLE fields)
if(NOT fields MATCHES "libc6" OR NOT fields MATCHES "libsqlite3")
  string(APPEND problems "\n  the dependencies were not computed:\n${fields}")
endif()
execute_process(COMMAND dpkg-deb --contents ${ddeb} OUTPUT_VARIABLE symbols)
if(NOT symbols MATCHES "/usr/lib/debug/\\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]+\\.debug")
  string(APPEND problems "\n  the -dbgsym package holds no debug symbols:\n${symbols}")
endif()

execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info --tag-display-limit 0
                        ${deb} ${ddeb}
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report_err)
message(STATUS "lintian ${deb} ${ddeb}:\n${report}${report_err}")
if(NOT status EQUAL 0)
  string(APPEND problems "\n  lintian reports errors or warnings (above)")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
