# The uninstall target: removes every file and link that install_manifest.txt lists
# (every install rule's, the service's link and its unit included), then each folder
# that is left empty, from the deepest up to the install prefix, except the folders
# that were there before the install (install_folders.txt, written by the install).
#   cmake -DMANIFEST=BUILD/install_manifest.txt -DFOLDERS=BUILD/install_folders.txt
#         -P uninstall.cmake
# DESTDIR is honoured as the install honoured it.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (cmake --install writes it)")
endif()
if(NOT EXISTS "${FOLDERS}")
  message(FATAL_ERROR "nothing to uninstall: ${FOLDERS} does not exist (the last install was "
                      "uninstalled already, or was made by a build without this target: "
                      "install again with this build, then uninstall)")
endif()
file(STRINGS "${MANIFEST}" files)
file(STRINGS "${FOLDERS}" kept)
list(POP_FRONT kept prefix)

# cpack writes install_manifest.txt too, for the files of its own staging install:
# removing those would remove the package's files from the system.
foreach(file ${files})
  string(FIND "$ENV{DESTDIR}${file}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "cannot uninstall: ${MANIFEST} lists ${file}, which is not under the "
                        "prefix of the last install (${prefix}); it was written by another "
                        "install (cpack, or a different DESTDIR). Install again, then uninstall.")
  endif()
endforeach()

set(parents "")
foreach(file ${files})
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "cannot remove ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
  # Every folder between the file and the prefix.
  get_filename_component(dir "${path}" DIRECTORY)
  string(FIND "${dir}" "${prefix}/" at)
  while(at EQUAL 0)
    list(APPEND parents "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
    string(FIND "${dir}" "${prefix}/" at)
  endwhile()
endforeach()

# Deepest first: a folder's subfolders go before it.
list(REMOVE_DUPLICATES parents)
list(SORT parents ORDER DESCENDING)
foreach(dir ${parents})
  if(dir IN_LIST kept OR NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
  if(NOT left)
    message(STATUS "Removing folder: ${dir}")
    file(REMOVE_RECURSE "${dir}")  # empty: nothing but the folder itself goes
  endif()
endforeach()
file(REMOVE "${FOLDERS}")
