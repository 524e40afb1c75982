# SPDX-License-Identifier: MIT
# Run by cpack on the staged files, before it packs them, so that a package holds nothing of the
# build's own circumstances: every file and folder gets the time SOURCE_DATE_EPOCH (set in
# cpack_config.cmake) instead of the time it was built or staged (the Debian generator stamps that
# time itself, the .zip takes the files' own), and every folder the usual permissions instead of
# those the umask gave the folders cpack makes itself.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set to a number of seconds")
endif()
execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -type d -exec chmod 0755 {} +
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d
                        @$ENV{SOURCE_DATE_EPOCH} {} + COMMAND_ERROR_IS_FATAL ANY)
# The programs of a Debian package lose the compilers' names (.comment), as Debian strips them;
# the .zip's programs have no such section.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*)
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_KVT_OBJCOPY} --remove-section=.comment ${program}
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND touch -d @$ENV{SOURCE_DATE_EPOCH} ${program} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
