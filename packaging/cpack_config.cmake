# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes. Every time written into a package is the time of the
# sources' last change, SOURCE_DATE_EPOCH: taken from the environment when set there, else the time
# of the last commit, else (sources outside git) the time CHANGELOG.md was last changed, which a
# release always changes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_KVT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status
                  ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CPACK_KVT_SOURCE_DIR}/CHANGELOG.md epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
# Each Debian package's description begins with a summary line of its own: the generator is kept
# from putting the common summary before it, which it leaves out only when that is its default.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
