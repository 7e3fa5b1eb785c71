# The Windows programs' common finish: version information and the manifest (run as
# the user, per-monitor DPI awareness) as resources, and, in every build but Debug, the
# debug information moved into NAME.exe.debug beside the program (linked to it by a
# .gnu_debuglink section) and the program itself stripped.
find_program(Q63_MINGW_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(Q63_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)

function(q63_windows_program target description)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(Q63_RC_NAME ${output_name})
  set(Q63_RC_FILENAME ${output_name}.exe)
  set(Q63_RC_DESCRIPTION "${description}")
  set(Q63_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/q63.manifest)
  set(version ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} 0 0)
  if(PROJECT_VERSION_PATCH)
    list(SET version 2 ${PROJECT_VERSION_PATCH})
  endif()
  list(JOIN version "," Q63_RC_VERSION_COMMAS)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${Q63_RC_MANIFEST})

  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${Q63_MINGW_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
              $<TARGET_FILE:${target}>.debug
      COMMAND ${Q63_MINGW_STRIP} --strip-all $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${target}>
              ${Q63_MINGW_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
              $<TARGET_FILE_NAME:${target}>
      COMMENT "Moving the debug information of ${output_name}.exe into ${output_name}.exe.debug"
      VERBATIM)
  endif()
endfunction()
