// SPDX-License-Identifier: MIT
// The system calls through which the Windows file layer reads a file's security and makes files
// with one, gathered so that a test can stand in for them and see what the layer passes: wine
// keeps no access lists, so what a file made beside another would get on NTFS cannot be read back
// there. Everything else of the layer calls the system directly.
#ifndef KVT_ENGINE_FILE_SYSTEM_WINDOWS_H_
#define KVT_ENGINE_FILE_SYSTEM_WINDOWS_H_

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

namespace kvt {

struct TWindowsSecurityCalls {
  decltype(&::CreateFileW) create_file = &::CreateFileW;
  decltype(&::GetSecurityInfo) get_security_info = &::GetSecurityInfo;
};

// The calls the layer makes now. A test replaces members and puts the defaults back after.
TWindowsSecurityCalls& WindowsSecurityCalls();

}  // namespace kvt

#endif  // KVT_ENGINE_FILE_SYSTEM_WINDOWS_H_
