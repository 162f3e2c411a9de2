# The Wine prefix of the Windows cross build. Every test registered through
# vellox_add_test requires the fixture wine_prefix: ctest prepares the prefix
# (once per build tree, about 15 s) before the first of them and stops its
# server after the last. The environment is the one the toolchain file gives
# the emulator, so the fixture works on the same prefix as the tests.
if(NOT VELLOX_WINE_ENVIRONMENT)
  set(VELLOX_WINE_ENVIRONMENT
    WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
    WINEDEBUG=-all
    WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d)
endif()

add_test(NAME wine_prefix_setup
  COMMAND /usr/bin/env ${VELLOX_WINE_ENVIRONMENT} bash ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh setup)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)

add_test(NAME wine_prefix_stop
  COMMAND /usr/bin/env ${VELLOX_WINE_ENVIRONMENT} bash ${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh stop)
set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)
