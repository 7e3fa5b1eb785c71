# Runs first in every install (cmake --install, cpack): notes which folders of the
# install prefix's first two levels (bin, lib, share, share/man, ...) were there before,
# so that the uninstall target removes the folders the install made and keeps those.
# The note is kept beside install_manifest.txt as install_folders.txt: the prefix (with
# DESTDIR) on its first line, a folder a line after it. A second install into the same
# prefix keeps the first one's note.
set(q63_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# cpack's install into its staging folder is no install of the user's: the note of the
# user's last install stays.
if(q63_prefix MATCHES "/_CPack_Packages/")
  return()
endif()
set(q63_note "${Q63_BINARY_DIR}/install_folders.txt")
set(q63_keep_note FALSE)
if(EXISTS "${q63_note}")
  file(STRINGS "${q63_note}" q63_lines)
  list(GET q63_lines 0 q63_noted_prefix)
  if(q63_noted_prefix STREQUAL q63_prefix)
    set(q63_keep_note TRUE)
  endif()
endif()
if(NOT q63_keep_note)
  set(q63_folders "")
  if(IS_DIRECTORY "${q63_prefix}")
    file(GLOB q63_level LIST_DIRECTORIES true "${q63_prefix}/*" "${q63_prefix}/*/*")
    foreach(q63_entry ${q63_level})
      if(IS_DIRECTORY "${q63_entry}" AND NOT IS_SYMLINK "${q63_entry}")
        string(APPEND q63_folders "${q63_entry}\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${q63_note}" "${q63_prefix}\n${q63_folders}")
endif()
