# Run by cpack (CPACK_POST_BUILD_SCRIPTS) once the packages are made: puts the
# debug-symbols package (q63hid-dbgsym_*.ddeb) right where CMake 3.25's generator leaves
# it wrong. Its md5sums name each file by its path in cpack's staging folder instead of
# its path in the package, so `dpkg --verify` reports every file missing; the .debug
# files are executable; it has no documentation folder. The package is unpacked, given
# relative md5sums, files of mode 644 and the documentation folder as a link to
# q63hid's (as Debian's own -dbgsym packages have, beside their exact Depends on it),
# and packed again.
if(NOT IS_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}")
  message(FATAL_ERROR "deb_dbgsym.cmake: run by cpack only (no CPACK_TOPLEVEL_DIRECTORY)")
endif()
foreach(package ${CPACK_PACKAGE_FILES})
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repack")
  message(STATUS "repacking ${package} in ${tree}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deb_dbgsym.cmake: cannot unpack ${package}: ${error}")
  endif()

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  set(md5sums "")
  foreach(file ${debug_files})
    file(CHMOD "${tree}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  file(STRINGS "${tree}/DEBIAN/control" name_line REGEX "^Package: ")
  string(REPLACE "Package: " "" name "${name_line}")
  string(REGEX REPLACE "-dbgsym$" "" main "${name}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${name}" SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deb_dbgsym.cmake: cannot pack ${package} again: ${error}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
