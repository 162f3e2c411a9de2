# Installs the launcher component into a fresh runtime home, checks what its
# bin folder holds, and runs the installed ferrolt there: it must find the
# library beside it and take the folder above as its runtime home.
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<new home> -DFILES=<a|b> -DSUFFIX=<.exe or "">
#         [-DEMULATOR=<program|args>] -P install_layout_test.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component launcher --prefix ${PREFIX}
  RESULT_VARIABLE install_result
  OUTPUT_QUIET)
if(NOT install_result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_result}")
endif()

string(REPLACE "|" ";" files "${FILES}")
list(LENGTH files file_count)
if(file_count EQUAL 0)
  message(FATAL_ERROR "no files to look for")
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS ${PREFIX}/bin/${file})
    message(FATAL_ERROR "the runtime home lacks bin/${file}")
  endif()
endforeach()

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(missing_jdk ${PREFIX}/no-jdk)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env _JAVA_LAUNCHER_DEBUG=1 JAVA_HOME=${missing_jdk}
          ${emulator} ${PREFIX}/bin/ferrolt${SUFFIX} installed
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT status EQUAL 127)
  message(FATAL_ERROR "the installed ferrolt ended with ${status}, not 127 (no virtual machine):\n${output}\n${errors}")
endif()
string(FIND "${output}" "wwwd_args[1] = installed" listed)
string(FIND "${errors}" "zembrel: cannot start the Java virtual machine: JAVA_HOME is ${missing_jdk}, but" reported)
if(listed EQUAL -1 OR reported EQUAL -1)
  message(FATAL_ERROR "unexpected output of the installed ferrolt:\n${output}\n${errors}")
endif()
