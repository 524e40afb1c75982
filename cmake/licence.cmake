# SPDX-License-Identifier: MIT
# The licence, read from LICENSE, the one place that holds it: its name (its first line), the
# copyright line's holders and its terms. The Debian copyright file and the Windows programs'
# version resources (LegalCopyright) are made from these.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kvt_licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT kvt_licence MATCHES "^([^\n]+)\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no name, \"Copyright (c) ...\" line and terms")
endif()
set(KVT_LICENCE_NAME ${CMAKE_MATCH_1})
set(KVT_COPYRIGHT_HOLDERS ${CMAKE_MATCH_2})
set(KVT_LICENCE_TERMS ${CMAKE_MATCH_3})
unset(kvt_licence)
