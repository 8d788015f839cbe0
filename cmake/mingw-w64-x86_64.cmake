# Cross-compiling the Windows build with MinGW-w64 on Linux
# (Debian: g++-mingw-w64-x86-64, binutils-mingw-w64-x86-64, libz-mingw-w64-dev).
# The POSIX thread model gives the C++ library its threads (GoogleTest needs
# them); the threads library is linked in statically like the rest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRAWLER_MINGW x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TRAWLER_MINGW}-gcc-posix ${TRAWLER_MINGW}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TRAWLER_MINGW}-g++-posix ${TRAWLER_MINGW}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TRAWLER_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TRAWLER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine where it is installed (-DTRAWLER_WINE=OFF: not at
# all, the Wine tests are then reported as skipped).
find_program(TRAWLER_WINE NAMES wine64 wine)
if(TRAWLER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAWLER_WINE})
endif()
