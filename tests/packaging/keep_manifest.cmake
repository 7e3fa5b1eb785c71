# Included by the tests that install: keeps the build tree's install_manifest.txt and
# install_folders.txt (a user's last install) aside, and puts them back with
# restore_manifest().
set(kept_dir ${WORK_DIR}/kept)
file(REMOVE_RECURSE ${kept_dir})
file(MAKE_DIRECTORY ${kept_dir})
foreach(name install_manifest.txt install_folders.txt)
  if(EXISTS ${BUILD_DIR}/${name})
    file(COPY ${BUILD_DIR}/${name} DESTINATION ${kept_dir})
  endif()
endforeach()

function(restore_manifest)
  foreach(name install_manifest.txt install_folders.txt)
    file(REMOVE ${BUILD_DIR}/${name})
    if(EXISTS ${kept_dir}/${name})
      file(COPY ${kept_dir}/${name} DESTINATION ${BUILD_DIR})
    endif()
  endforeach()
endfunction()

# Fails the test after putting the user's files back.
function(fail)
  restore_manifest()
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()
