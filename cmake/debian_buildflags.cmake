# SPDX-License-Identifier: MIT
# The Debian packages are built with the distribution's own compiler and linker flags, as
# dpkg-buildflags gives them with every hardening feature (fortified functions, the stack
# protector, relocations read-only and bound at start-up). scripts/release.sh turns this on for
# the build it packages. Left out of what dpkg-buildflags gives: the optimisation and debug flags,
# which the build type sets, and its -ffile-prefix-map, which names the folder it was called in;
# the build maps its own folders away (CMakeLists.txt).
option(KVT_DEBIAN_BUILDFLAGS "Build with Debian's dpkg-buildflags (hardening=+all)" OFF)
if(KVT_DEBIAN_BUILDFLAGS)
  if(WIN32)
    message(FATAL_ERROR "KVT_DEBIAN_BUILDFLAGS is for Debian's own builds, not Windows")
  endif()
  find_program(KVT_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${KVT_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    message(STATUS "dpkg-buildflags ${kind}: ${flags}")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
  endforeach()
endif()
