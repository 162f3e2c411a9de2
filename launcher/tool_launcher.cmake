# Builds one launcher executable from launcher.cpp with the built-in settings
# of one deliverable.
#   vellox_add_tool_launcher(<name> SETTINGS <folder holding tool_settings.h>
#                            LIBRARY <launcher library target> [RESOURCES])
# RESOURCES adds, on Windows, the version resource and the application
# manifest (launcher.rc, launcher.manifest.in). The library target is quorl
# for the deliverables; a test variant may link a recording stand-in.

# Adds files to a source's OBJECT_DEPENDS in the current directory, where
# several launchers may compile the same source with different inputs.
function(vellox_add_object_depends source)
  get_source_file_property(depends ${source} OBJECT_DEPENDS)
  if(NOT depends)
    set(depends "")
  endif()
  list(APPEND depends ${ARGN})
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()

function(vellox_add_tool_launcher name)
  cmake_parse_arguments(ARG "RESOURCES" "SETTINGS;LIBRARY" "" ${ARGN})
  set(VELLOX_LAUNCHER_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  add_executable(${name} ${VELLOX_LAUNCHER_DIR}/launcher.cpp)
  # quorl's folder holds the library's header and the command line quoting
  # that the launcher shares with it.
  target_include_directories(${name} PRIVATE ${ARG_SETTINGS} ${VELLOX_LAUNCHER_DIR}/../quorl)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARY})
  vellox_add_object_depends(${VELLOX_LAUNCHER_DIR}/launcher.cpp ${ARG_SETTINGS}/tool_settings.h)

  if(NOT WIN32)
    # The library lies beside the launcher in a runtime home's bin folder.
    set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  elseif(ARG_RESOURCES)
    file(STRINGS ${ARG_SETTINGS}/tool_settings.h version_line REGEX "#define TOOL_FILE_VERSION_TEXT")
    string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TOOL_VERSION "${version_line}")
    set(TOOL_NAME ${name})
    set(resource_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-resources)
    configure_file(${VELLOX_LAUNCHER_DIR}/launcher.manifest.in ${resource_dir}/tool.manifest @ONLY)
    # Each launcher compiles launcher.rc with its own include path, where
    # windres finds the deliverable's tool_settings.h and tool.manifest.
    target_sources(${name} PRIVATE ${VELLOX_LAUNCHER_DIR}/launcher.rc)
    target_include_directories(${name} PRIVATE ${resource_dir})
    # The build does not see the manifest as an input of the .rc.
    vellox_add_object_depends(${VELLOX_LAUNCHER_DIR}/launcher.rc
      ${resource_dir}/tool.manifest ${ARG_SETTINGS}/tool_settings.h)
  endif()
endfunction()
