# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) between its install into the staging folder and
# the .deb: the udev rule and the modules-load entry go where Debian 12 keeps its own,
# /lib/udev/rules.d and /lib/modules-load.d (udev(7) there), instead of under /usr.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(dir udev/rules.d modules-load.d)
  file(GLOB files "${root}/usr/lib/${dir}/*")
  if(NOT files)
    message(FATAL_ERROR "deb_layout.cmake: nothing in ${root}/usr/lib/${dir}")
  endif()
  file(MAKE_DIRECTORY "${root}/lib/${dir}")
  foreach(file ${files})
    get_filename_component(name "${file}" NAME)
    file(RENAME "${file}" "${root}/lib/${dir}/${name}")
  endforeach()
endforeach()
file(REMOVE_RECURSE "${root}/usr/lib/udev" "${root}/usr/lib/modules-load.d")  # now empty

# lintian's overrides, each with its reason, for the package alone.
file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides"
     "${root}/usr/share/lintian/overrides/q63hid")

# The compiler's identification (.comment) goes from the programs, as Debian's own strip
# step takes it; cpack strips the rest and keeps the symbols for the -dbgsym package.
find_program(OBJCOPY NAMES objcopy)
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${root}/usr/bin/*" "${root}/usr/libexec/*")
foreach(program ${programs})
  if(IS_SYMLINK "${program}")
    continue()
  endif()
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46" AND OBJCOPY)
    execute_process(COMMAND ${OBJCOPY} --remove-section=.comment "${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "deb_layout.cmake: objcopy failed on ${program}")
    endif()
  endif()
endforeach()
