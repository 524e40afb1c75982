# SPDX-License-Identifier: MIT
# Cross-builds 32-bit Windows programs with mingw-w64 (Debian: g++-mingw-w64-i686).
set(KVT_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# ctest runs the test programs through 32-bit wine, as scripts/setup-wine32.sh leaves it: its
# `wine` runs Debian's wine32 under qemu-i386 where the machine cannot run 32-bit code itself.
# KVT_WINE32_DIR names its folder when not the default; -DKVT_WINE32=... names another wine.
if(NOT KVT_WINE32)
  find_program(KVT_WINE32 NAMES wine
               PATHS $ENV{KVT_WINE32_DIR}/bin /var/cache/kvtconvert-wine32/bin
               NO_DEFAULT_PATH NO_CACHE)
endif()
if(KVT_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVT_WINE32})
endif()
