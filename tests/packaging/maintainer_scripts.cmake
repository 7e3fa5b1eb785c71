# The .deb's postinst and postrm on a made-up root (DPKG_ROOT, as dpkg gives it to
# deb-systemd-helper): configure enables the user unit for the graphical session, remove
# masks it, purge leaves nothing of it in /etc or in deb-systemd-helper's records.
cmake_minimum_required(VERSION 3.25)
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/usr/lib/systemd/user)
configure_file(${SOURCE_DIR}/q63hid.service.in ${root}/usr/lib/systemd/user/q63hid.service @ONLY)
set(ENV{DPKG_ROOT} ${root})
set(ENV{DPKG_MAINTSCRIPT_PACKAGE} q63hid)

function(run script action)
  set(ENV{DPKG_MAINTSCRIPT_NAME} ${script})
  execute_process(COMMAND sh ${SOURCE_DIR}/debian/${script} ${action}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${script} ${action} gave ${status}:\n${out}${err}")
  endif()
endfunction()
function(ours out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${root}
       ${root}/etc/* ${root}/var/*)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

run(postinst configure)
set(wants ${root}/etc/systemd/user/graphical-session.target.wants/q63hid.service)
if(NOT IS_SYMLINK ${wants})
  ours(found)
  message(FATAL_ERROR "postinst configure did not enable the unit; there is:\n${found}")
endif()

file(REMOVE ${root}/usr/lib/systemd/user/q63hid.service)  # dpkg removes the files
run(postrm remove)
if(NOT IS_SYMLINK ${root}/etc/systemd/user/q63hid.service)
  message(FATAL_ERROR "postrm remove did not mask the unit")
endif()
run(postrm purge)
ours(found)
if(found)
  message(FATAL_ERROR "postrm purge left behind:\n${found}")
endif()
message(STATUS "enabled at configure, masked at remove, nothing left at purge")
