# cmake --install into an empty prefix, the files a user needs in their places, then the
# uninstall target's script with that install's manifest: the prefix is empty again.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/keep_manifest.cmake)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${prefix})
file(MAKE_DIRECTORY ${prefix})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
foreach(name install_manifest.txt install_folders.txt)
  if(EXISTS ${BUILD_DIR}/${name})
    file(COPY ${BUILD_DIR}/${name} DESTINATION ${WORK_DIR})
  endif()
endforeach()
restore_manifest()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}\n${err}")
endif()

set(expected
    bin/q63ctl bin/q63-mouse bin/q63hid
    libexec/q63/q63hid libexec/q63/q63-osd libexec/q63/String.xml
    lib/systemd/user/q63hid.service lib/systemd/user-preset/80-q63hid.preset
    lib/udev/rules.d/70-q63-uinput.rules lib/modules-load.d/q63-uinput.conf
    share/doc/q63hid/README.md share/doc/q63hid/profile-text.md
    share/doc/q63hid/architecture.md share/doc/q63hid/copyright share/doc/q63hid/changelog.gz
    share/man/man1/q63hid.1.gz share/man/man1/q63ctl.1.gz share/man/man1/q63-mouse.1.gz)
if(WITH_GUI)
  list(APPEND expected
       bin/q63-config libexec/q63/q63-tray share/man/man1/q63-config.1.gz
       share/applications/q63-config.desktop share/metainfo/org.q63hid.config.metainfo.xml
       share/icons/hicolor/scalable/apps/q63-config.svg
       share/q63hid/screenshots/q63-config.png)
endif()
set(problems "")
foreach(file ${expected})
  if(NOT EXISTS ${prefix}/${file})
    string(APPEND problems "\n  missing: ${file}")
  endif()
endforeach()
# The link reaches the service; the unit starts it where this install put it.
if(NOT IS_SYMLINK ${prefix}/bin/q63hid)
  string(APPEND problems "\n  bin/q63hid is not a link")
endif()
file(READ ${prefix}/lib/systemd/user/q63hid.service unit)
if(NOT unit MATCHES "ExecStart=${prefix}/libexec/q63/q63hid\n")
  string(APPEND problems "\n  the unit does not start ${prefix}/libexec/q63/q63hid:\n${unit}")
endif()
# q63ctl's page has every command's help, nested ones too; man finds it.
execute_process(COMMAND gzip -dc ${prefix}/share/man/man1/q63ctl.1.gz OUTPUT_VARIABLE page)
foreach(section ".SH SYNOPSIS" ".SS \"q63ctl status\"" ".SS \"q63ctl set button\"")
  string(FIND "${page}" "${section}" at)
  if(at EQUAL -1)
    string(APPEND problems "\n  q63ctl's manual page lacks ${section}")
  endif()
endforeach()
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPAGER=cat MANWIDTH=80
                          ${MAN} -M ${prefix}/share/man q63ctl
                  OUTPUT_VARIABLE shown RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT shown MATCHES "q63ctl set button")
    string(APPEND problems "\n  man -M PREFIX/share/man q63ctl does not show the page (${status})")
  endif()
endif()
if(problems)
  message(FATAL_ERROR "after cmake --install --prefix ${prefix}:${problems}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${WORK_DIR}/install_manifest.txt
                        -DFOLDERS=${WORK_DIR}/install_folders.txt -P ${UNINSTALL}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "uninstall failed (${status}):\n${out}\n${err}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true ${prefix}/*)
if(left OR NOT IS_DIRECTORY ${prefix})
  list(JOIN left "\n  " left)
  message(FATAL_ERROR "the uninstall left behind:\n  ${left}")
endif()
message(STATUS "installed ${prefix}, uninstalled it, nothing left")
