# SPDX-License-Identifier: MIT
# What both mingw-w64 toolchains share; KVT_MINGW_TRIPLET names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KVT_MINGW_TRIPLET})

# The -posix variants: their C++ library has std::mutex and std::thread, which GoogleTest needs.
set(CMAKE_C_COMPILER ${KVT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KVT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
