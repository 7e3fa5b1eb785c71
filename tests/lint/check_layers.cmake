# Fails on an include that runs against the layer order. Each folder of src/ may include
# only the folders listed for it (its own among them); a folder not in the table may
# include nothing of ours. From the bottom up:
#
#   platform   the platform interface and portable helpers
#   xml        text decoding, markup, string lookup
#   shared     the service's vocabulary: message numbers, timer ids, shared state
#   settings   records, defaults, profile activation
#   device     the driver channel, command reports, translation
#   actions    dispatch, playback, mouse/system actions, DPI, application watch
#   app        the composition root
#   profiles   profile text and .reg files, on top of settings
#   config     the configuration programs' library (store access, service client)
#   mouse      the virtual mouse (beside the core, on the platform helpers)
#   backends   sim, linux, win32: implement the platform, may use the virtual mouse
#   main       entry points
cmake_minimum_required(VERSION 3.25)

set(allowed_platform platform)
set(allowed_xml platform xml)
set(allowed_shared platform xml shared)
set(allowed_settings platform xml shared settings)
set(allowed_device platform xml shared settings device)
set(allowed_actions platform xml shared settings device actions)
set(allowed_app platform xml shared settings device actions app)
set(allowed_profiles platform xml shared settings device profiles)
set(allowed_config platform xml shared settings device profiles config)
set(allowed_mouse platform mouse)
set(allowed_backends platform xml mouse backends)
set(allowed_main platform xml shared settings device actions app profiles config mouse backends main)

set(failures "")
file(GLOB folders RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
foreach(folder ${folders})
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/src/${folder}")
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    string(APPEND failures "src/${folder}: a folder with no place in the layer table\n")
    continue()
  endif()
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
        set(target "${CMAKE_MATCH_1}")
        if(NOT target IN_LIST allowed_${folder})
          file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
          string(APPEND failures "${rel}: ${line} (${folder} may include: ${allowed_${folder}})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes against the layer order:\n${failures}")
endif()
message(STATUS "every include follows the layer order")
