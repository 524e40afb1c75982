# SPDX-License-Identifier: MIT
# Builds 32-bit x86 Linux programs with Debian's multilib compilers (gcc-multilib, g++-multilib):
# the 32-bit arithmetic of the engine and the command line, tested on a 64-bit machine. The tests
# run as the machine runs a 32-bit program: natively, or through the binfmt_misc entry of
# scripts/setup-wine32.sh (qemu-i386 of qemu-user 10); where neither works, through
# qemu-i386-static (Debian's qemu-user-static) as their emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# The 32-bit libraries live beside the 64-bit ones; the search must not offer the 64-bit ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Whether this machine runs a 32-bit program itself: an empty one is built and started.
set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/kvt-x86-probe)
file(MAKE_DIRECTORY ${probe_dir})
file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
execute_process(COMMAND gcc -m32 -o ${probe_dir}/probe ${probe_dir}/probe.c
                RESULT_VARIABLE probe_built OUTPUT_QUIET ERROR_QUIET)
set(probe_ran 1)
if(probe_built EQUAL 0)
  execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE probe_ran OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT probe_ran EQUAL 0)
  find_program(KVT_QEMU_I386 NAMES qemu-i386-static qemu-i386 REQUIRED NO_CACHE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVT_QEMU_I386})
else()
  # An enabled binfmt_misc entry for i386 programs comes before the kernel's own loader: where
  # one is registered, the probe ran emulated, and the tests must know it (an emulator has threads
  # and limits of its own). Its interpreter is then named as the emulator.
  file(GLOB binfmt_entries /proc/sys/fs/binfmt_misc/*)
  foreach(entry IN LISTS binfmt_entries)
    file(STRINGS ${entry} lines LIMIT_COUNT 8)
    if("enabled" IN_LIST lines AND "magic 7f454c4601010100000000000000000002000300" IN_LIST lines)
      foreach(line IN LISTS lines)
        if(line MATCHES "^interpreter (.+)$")
          set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
  endforeach()
endif()
