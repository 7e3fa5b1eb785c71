# The uninstall script on a made-up install: it removes the listed files and links and the
# folders the install made, keeps the folders of the prefix that were there before and
# anything not listed, and refuses a manifest with files outside the install's prefix.
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
set(note ${WORK_DIR}/install_folders.txt)
set(manifest ${WORK_DIR}/install_manifest.txt)
file(REMOVE_RECURSE ${WORK_DIR})

function(install_begin)
  set(into ${prefix})
  if(ARGN)
    set(into ${ARGN})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DQ63_BINARY_DIR=${WORK_DIR}
                          -DCMAKE_INSTALL_PREFIX=${into} -P ${INSTALL_BEGIN}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install_begin.cmake failed")
  endif()
endfunction()
function(put file)
  get_filename_component(dir ${prefix}/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${prefix}/${file} "x")
endfunction()
function(uninstall expect_status out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DFOLDERS=${note}
                          -P ${UNINSTALL}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expect_status)
    message(FATAL_ERROR "uninstall gave ${status}, expected ${expect_status}:\n${out}\n${err}")
  endif()
  set(${out_var} "${out}${err}" PARENT_SCOPE)
endfunction()
function(expect_tree)
  file(GLOB_RECURSE tree LIST_DIRECTORIES true RELATIVE ${prefix} ${prefix}/*)
  list(SORT tree)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT tree STREQUAL wanted)
    message(FATAL_ERROR "left in the prefix:\n  ${tree}\nexpected:\n  ${wanted}")
  endif()
endfunction()

# Before the install: bin and share/man (empty) and a file of someone else's in share.
file(MAKE_DIRECTORY ${prefix}/bin ${prefix}/share/man)
file(WRITE ${prefix}/share/other.txt "not ours")
install_begin()
put(libexec/tool/prog)
file(CREATE_LINK ../libexec/tool/prog ${prefix}/bin/prog SYMBOLIC)
put(share/man/man1/prog.1.gz)
put(share/doc/tool/README)
put(lib/systemd/user/tool.service)
# A second install into the same prefix: bin/ and the rest are still the first one's.
install_begin()
# The link after its target: it dangles by the time it is removed.
file(WRITE ${manifest} "${prefix}/libexec/tool/prog\n${prefix}/bin/prog\n"
     "${prefix}/share/man/man1/prog.1.gz\n${prefix}/share/doc/tool/README\n"
     "${prefix}/lib/systemd/user/tool.service\n${prefix}/share/doc/tool/gone-already\n")
uninstall(0 out)
expect_tree(bin share share/man share/other.txt)
if(EXISTS ${note})
  message(FATAL_ERROR "the uninstall kept its note ${note}")
endif()

# A manifest naming a file outside the prefix (cpack's staging install writes one): nothing
# is removed.
file(REMOVE_RECURSE ${prefix})
file(MAKE_DIRECTORY ${prefix})
install_begin()
put(bin/prog)
file(WRITE ${manifest} "${prefix}/bin/prog\n/usr/bin/prog\n")
uninstall(1 out)
if(NOT out MATCHES "not under the prefix")
  message(FATAL_ERROR "the refusal does not say why:\n${out}")
endif()
expect_tree(bin bin/prog)

# cpack's install into its staging folder leaves the note of the user's install alone.
file(READ ${note} before)
install_begin(${WORK_DIR}/_CPack_Packages/Linux/DEB/q63hid/usr)
file(READ ${note} after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "cpack's staging install replaced the note:\n${after}")
endif()
message(STATUS "uninstall cases hold")
