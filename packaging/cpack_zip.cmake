# SPDX-License-Identifier: MIT
# Run by cpack after it made a package: a .zip is written again, with zip, from the staged files.
# cpack packs them in the order the folder lists them and stores their owners; this .zip holds them
# in name order, without owners or any time but the DOS one (zip -X), taken in UTC: the same files
# give the same bytes on any machine.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  get_filename_component(staging_parent ${CPACK_TEMPORARY_INSTALL_DIRECTORY} DIRECTORY)
  get_filename_component(top ${CPACK_TEMPORARY_INSTALL_DIRECTORY} NAME)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${staging_parent}
       ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
  list(SORT files)  # byte order, as the C locale sorts
  string(REPLACE ";" "\n" listing "${files}")
  file(WRITE ${staging_parent}/files.txt "${listing}\n")
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 LC_ALL=C zip -X -D -q -9 ${package} -@
                  WORKING_DIRECTORY ${staging_parent} INPUT_FILE ${staging_parent}/files.txt
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
