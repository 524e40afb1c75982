# SPDX-License-Identifier: MIT
# kvt_add_windows_resources(target description [MANIFEST file]): the icon and version
# information of a Windows program, and its manifest when one is given.
enable_language(RC)

set(KVT_WINDOWS_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/win32)

function(kvt_add_windows_resources target description)
  cmake_parse_arguments(ARG "" "MANIFEST" "" ${ARGN})
  set(KVT_RC_NAME ${target})
  set(KVT_RC_DESCRIPTION ${description})
  set(KVT_RC_ICON ${KVT_WINDOWS_RESOURCES_DIR}/kvt110convert.ico)
  set(KVT_RC_MANIFEST "")
  if(ARG_MANIFEST)
    set(KVT_RC_MANIFEST "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${ARG_MANIFEST}\"")
  endif()
  configure_file(${KVT_WINDOWS_RESOURCES_DIR}/resources.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
