// SPDX-License-Identifier: MIT
// The manifests that both programs carry. Without one Windows runs a 32-bit console program
// virtualised, as an old installer: its writes under Program Files go to a hidden per-user copy
// while it reports success.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "windows_text.h"

namespace kvt {
namespace {

// The program file as Windows names it: a Unix path (the tests run under wine) through wine's Z:
// drive.
std::wstring WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return *Utf8ToWide(path);
}

// The manifest resource of a program file, or nothing.
std::string ManifestOf(const std::string& program) {
  HMODULE module = ::LoadLibraryExW(WindowsPath(program).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "<cannot load " + program + ">";
  std::string manifest;
  if (HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL loaded = ::LoadResource(module, resource);
    const char* data =
        loaded != nullptr ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (data != nullptr) manifest.assign(data, ::SizeofResource(module, resource));
  }
  ::FreeLibrary(module);
  return manifest;
}

TEST(WindowsManifestTest, BothProgramsRunAsInvokerOnTheSystemsTheyKnow) {
  for (const char* program : {KVT_CONVERT_PATH, KVT_WINDOW_PATH}) {
    std::string manifest = ManifestOf(program);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos)
        << program << "\n"
        << manifest;
    // Windows 10 and 11, 8.1, 8, 7: no compatibility shims on any of them.
    for (const char* id :
         {"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
          "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"}) {
      EXPECT_NE(manifest.find(id), std::string::npos) << program << ": " << id;
    }
  }
}

}  // namespace
}  // namespace kvt
