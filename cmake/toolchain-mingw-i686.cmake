# SPDX-License-Identifier: MIT
# Cross-builds 32-bit Windows programs with mingw-w64 (Debian: g++-mingw-w64-i686). The result is
# built and linked here, not run: a 64-bit-only kernel cannot start 32-bit wine.
set(KVT_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
