# Registers a test program with ctest. In the Windows cross build the program
# runs under Wine (through CMAKE_CROSSCOMPILING_EMULATOR) and needs the Wine
# prefix that the wine_prefix fixture prepares.
#   vellox_add_test(<name> COMMAND <program> [args...] [WORKING_DIRECTORY dir])
function(vellox_add_test name)
  add_test(NAME ${name} ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# A GoogleTest program built from the given sources, linked against GoogleTest
# and the given libraries, registered as one ctest test.
#   vellox_add_gtest(<target> SOURCES ... [LIBRARIES ...])
function(vellox_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  vellox_add_test(${target} COMMAND ${target})
endfunction()
