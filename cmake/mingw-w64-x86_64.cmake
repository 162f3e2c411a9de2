# Cross build for 64-bit Windows with MinGW-w64 (the posix thread model: the
# win32 model of GCC 12 has no std::mutex, which GoogleTest needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: a DLL or EXE then imports only KERNEL32, msvcrt and the DLLs
# we name. --exclude-all-symbols keeps the C++ runtime's globals out of a DLL's
# export table, so that only what is marked dllexport is exported.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-all-symbols")

# Programs and DLLs land in one folder, where Windows (and Wine) look for the
# DLLs a program needs.
if(NOT DEFINED CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()

# The test programs run under Wine, headless and quiet, in a prefix of this
# build's own that the wine_prefix test fixture prepares (cmake/WineTesting.cmake).
# winemenubuilder would write menu entries and file associations into $HOME;
# mscoree and mshtml would offer to download Mono and Gecko.
if(NOT VELLOX_WINE_PREFIX)
  set(VELLOX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
endif()
set(VELLOX_WINE_ENVIRONMENT
  WINEPREFIX=${VELLOX_WINE_PREFIX}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${VELLOX_WINE_ENVIRONMENT} wine)
