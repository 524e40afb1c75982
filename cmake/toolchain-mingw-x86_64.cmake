# SPDX-License-Identifier: MIT
# Cross-builds 64-bit Windows programs with mingw-w64 (Debian: g++-mingw-w64-x86-64).
set(KVT_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# ctest runs the test programs through wine64. Debian installs it beside wine's libraries rather
# than on PATH; the plain `wine` wrapper may pick the 32-bit loader, which cannot run them.
find_program(KVT_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(KVT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVT_WINE64})
endif()
