# Fails when code of the core or of the markup reader uses a clock, a sleep, a
# thread, a lock or an operating-system header directly instead of the platform
# layer. std::atomic and the standard library's containers, strings and file
# streams stay allowed.
set(folders shared app device settings actions xml)
set(forbidden
  "#include[ \t]*<(thread|mutex|shared_mutex|condition_variable|future|chrono|semaphore|latch|barrier|stop_token|ctime|time\\.h)>"
  "#include[ \t]*<(unistd|pthread|windows|sys/[a-z_]+|fcntl|dlfcn|signal|poll|X11/[A-Za-z]+)\\.h>"
  "std::(this_thread|thread|jthread|mutex|recursive_mutex|timed_mutex|shared_mutex|condition_variable|condition_variable_any|counting_semaphore|binary_semaphore|async|chrono)[^A-Za-z_]"
  "[^A-Za-z_:.>](usleep|nanosleep|sleep|clock_gettime|gettimeofday|pthread_[a-z_]+|fork|system|popen|dlopen)[ \t]*\\("
)
set(failures "")
foreach(folder ${folders})
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      foreach(pattern ${forbidden})
        if(code MATCHES "${pattern}")
          file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
          string(APPEND failures "${rel}:${number}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "The core must go through the platform layer; direct use found:\n${failures}")
endif()
message(STATUS "core uses the platform layer only")
