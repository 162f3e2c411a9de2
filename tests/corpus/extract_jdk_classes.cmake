# Extracts the class files of a JDK's runtime image once:
#   cmake -DJIMAGE=<jimage> -DMODULES=<jdk>/lib/modules -DDEST=<folder> -P extract_jdk_classes.cmake
# A stamp beside the folder remembers which image was extracted; as long as
# it matches, the folder is reused as it is.
foreach(var JIMAGE MODULES DEST)
  if(NOT ${var})
    message(FATAL_ERROR "extract_jdk_classes.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT EXISTS "${MODULES}")
  message(FATAL_ERROR "no runtime image at ${MODULES}")
endif()

file(TIMESTAMP "${MODULES}" modules_time "%Y-%m-%dT%H:%M:%S" UTC)
file(SIZE "${MODULES}" modules_size)
set(identity "${MODULES} ${modules_size} ${modules_time}")
set(stamp "${DEST}.stamp")
if(EXISTS "${stamp}")
  file(READ "${stamp}" extracted)
  if(extracted STREQUAL identity)
    message(STATUS "JDK classes already extracted to ${DEST}")
    return()
  endif()
endif()

file(REMOVE "${stamp}")
file(REMOVE_RECURSE "${DEST}")
execute_process(COMMAND "${JIMAGE}" extract --dir "${DEST}" "${MODULES}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "jimage extract failed (${status})")
endif()
file(GLOB_RECURSE class_files "${DEST}/*.class")
list(LENGTH class_files class_count)
if(class_count EQUAL 0)
  message(FATAL_ERROR "jimage extract gave no class file")
endif()
file(WRITE "${stamp}" "${identity}")
message(STATUS "extracted ${class_count} class files to ${DEST}")
