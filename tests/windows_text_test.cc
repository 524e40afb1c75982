// SPDX-License-Identifier: MIT
// Text at the Windows boundary: UTF-8 taken strictly, and long names given the form that lifts
// the MAX_PATH limit.
#include "windows_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

// A nullopt in the table marks bytes that must be refused outright, not replaced by a substitute
// character. Only accepted text is converted back, so the return trip also shows that nothing was
// lost.
TEST(WindowsTextTest, Utf8RoundTripsAndBadBytesAreRefused) {
  struct {
    const char* name;
    std::string utf8;
    std::optional<std::wstring> wide;
  } cases[] = {
      {"empty", "", L""},
      {"ASCII", "a.img", L"a.img"},
      {"accented", "caf\xC3\xA9", L"caf\u00E9"},
      {"fullwidth", "\xEF\xBD\x83", L"\uFF43"},
      {"outside the BMP", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"a Latin-1 byte", "caf\xE9", std::nullopt},
      {"cut short", "caf\xC3", std::nullopt},
      {"overlong slash", "\xC0\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.name;
    if (c.wide) {
      EXPECT_EQ(WideToUtf8(*c.wide), c.utf8) << c.name;
    }
  }
}

TEST(WindowsTextTest, WidePathKeepsShortNamesAndPrefixesLongOnes) {
  // The folder alone has 3 + 120 + 1 + 120 = 244 characters. The separator and the 25-character
  // file name bring it to 270, past the 260 of MAX_PATH.
  const std::string folder = "C:\\" + std::string(120, 'a') + "\\" + std::string(120, 'b');
  const std::wstring wide_folder =
      L"C:\\" + std::wstring(120, L'a') + L"\\" + std::wstring(120, L'b');
  struct {
    const char* name;
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"empty", "", L""},
      {"short relative", "data\\a.img", L"data\\a.img"},
      {"short absolute", "C:\\a.img", L"C:\\a.img"},
      {"long absolute", folder + "\\file-name-long-enough.img",
       L"\\\\?\\" + wide_folder + L"\\file-name-long-enough.img"},
      {"long, forward slashes and dots", folder + "/x/../file-name-long-enough.img",
       L"\\\\?\\" + wide_folder + L"\\file-name-long-enough.img"},
      {"long share", "\\\\server\\share\\" + std::string(250, 'c') + ".img",
       L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'c') + L".img"},
      {"already long form", "\\\\?\\C:\\x\\..\\a.img", L"\\\\?\\C:\\x\\..\\a.img"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no case can pass on the result of the one before.
    std::wstring wide;
    EXPECT_EQ(WidePath(c.path, wide), 0) << c.name;
    EXPECT_EQ(wide, c.expected) << c.name;
  }
  std::wstring wide;
  // The byte E9 opens a three-byte sequence, but a dot follows it, so the name has no wide form
  // and the error code is returned.
  EXPECT_EQ(WidePath("caf\xE9.img", wide), ERROR_NO_UNICODE_TRANSLATION);
}

}  // namespace
}  // namespace kvt
