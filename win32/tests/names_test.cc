// SPDX-License-Identifier: MIT
// File names that the ANSI code pages cannot hold, or hold only as look-alikes of other names, run
// through kvtconvert.exe and through the window's Convert. The same table runs under several
// system code pages (ctest sets the locale; KVT_EXPECTED_ACP says which code page that gives), and
// beside each name lies the file that a "best fit" mapping would have named instead. Each run
// must convert exactly the file named and leave every other file in the folder byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "form_design.h"
#include "header_block.h"
#include "main.h"
#include "test_files.h"
#include "windows_text.h"
#include "word_model.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::TBytes;

fs::path FromUtf8(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string ToUtf8(const fs::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// The test's own file calls, on "\\?\" paths: std::filesystem and the C library stop at MAX_PATH.
TBytes Read(const std::wstring& path) {
  TBytes bytes;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  unsigned char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::CloseHandle(file);
  return bytes;
}

void Write(const fs::path& path, const TBytes& bytes) {
  // Each folder on the way, from the first below the long-form root.
  const std::wstring text = path.wstring();
  for (std::size_t slash = text.find(L'\\', 7); slash != std::wstring::npos;
       slash = text.find(L'\\', slash + 1)) {
    ::CreateDirectoryW(text.substr(0, slash).c_str(), nullptr);
  }
  HANDLE file = ::CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << ToUtf8(path);
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  ASSERT_EQ(written, bytes.size()) << ToUtf8(path);
}

// Every file under `dir` by its path relative to it, UTF-8 with "/" between parts, with its
// bytes.
void Snapshot(const std::wstring& dir, const std::string& prefix,
              std::map<std::string, TBytes>& files) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string relative = prefix + WideToUtf8(name);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Snapshot(dir + L"\\" + name, relative + "/", files);
    } else {
      files[relative] = Read(dir + L"\\" + name);
    }
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
}
std::map<std::string, TBytes> Snapshot(const fs::path& dir) {
  std::map<std::string, TBytes> files;
  Snapshot(dir.wstring(), "", files);
  return files;
}

TBytes Sample() {
  return test::Join({test::Text("MHGO"), test::Noise(HeaderBlockSize, 7), test::Text("xyMHGO"),
                     test::Noise(HeaderBlockSize + 9, 8)});
}

// A name over 260 characters: five folders of 60 letters each, then the file.
std::string LongName() {
  std::string name;
  for (char c : std::string("vwxyz")) name += std::string(60, c) + "\\";
  return name + "long.img";
}

// The names converted, each with what a code page's best fit makes of it where that names
// another file: the decoys, which lie in the folder too. A name the code pages cannot hold at
// all (Cyrillic under 1252, Chinese under 1251) came out as question marks and was refused.
struct TNameCase {
  const char* label;
  std::string name;
};
const TNameCase kNames[] = {
    {"accented", "café.img"},                    // é -> e under 1251, 932, 936
    {"fullwidth", "ｃａｆｅ.img"},               // -> cafe.img under 1252, 1251
    {"Cyrillic", "данные.img"},                  // ?????? under 1252, 932
    {"Chinese", "数据.img"},                     // ?? under 1252, 1251
    {"yen sign", "a¥b.img"},                     // ¥ -> \ under 932: a\b.img
    {"spaces", "two words.img"},                 // split in two if quoted wrongly
    {"Cyrillic folder", "Документы\\data.img"},  // a user folder on a Western system
    {"over MAX_PATH", LongName()},
};
const char* const kDecoys[] = {"cafe.img", "a\\b.img", "words.img", "two", "data.img"};

// What the folder holds before each run: every name of the table and every decoy, each with
// different bytes, and a plain source for the runs into a target.
std::map<std::string, TBytes> Fixture() {
  std::map<std::string, TBytes> files;
  std::uint32_t seed = 100;
  for (const TNameCase& c : kNames) files[c.name] = test::Noise(40, ++seed);
  for (const char* decoy : kDecoys) files[decoy] = test::Noise(40, ++seed);
  files["source.img"] = Sample();
  return files;
}

// A path as a user writes it: without the "\\?\" that the test's own calls use.
std::string Plain(const fs::path& path) {
  std::string utf8 = ToUtf8(path);
  return utf8.starts_with("\\\\?\\") ? utf8.substr(4) : utf8;
}

// Separators as Snapshot() shows them.
std::string Generic(std::string name) {
  for (char& c : name) c = c == '\\' ? '/' : c;
  return name;
}

// The program file of kvtconvert as Windows names it: a Unix path (the tests run under wine) is
// reached through wine's Z: drive.
std::wstring ConverterPath() {
  std::string path = KVT_CONVERT_PATH;
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return *Utf8ToWide(path);
}

// Runs kvtconvert with `args` in `dir`, each argument quoted; returns its exit code.
DWORD RunConverter(const std::vector<std::string>& args, const fs::path& dir) {
  std::wstring command = L"\"" + ConverterPath() + L"\" -q";
  for (const std::string& arg : args) command += L" \"" + *Utf8ToWide(arg) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  auto start = [&] {
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            Utf8ToWide(Plain(dir))->c_str(), &startup, &process);
  };
  // wine has been seen to fail the first start of a program under a code page new to its prefix
  // with ERROR_INTERNAL_ERROR, and to start it when asked again.
  if (!start() && !(::GetLastError() == ERROR_INTERNAL_ERROR && start())) {
    ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
    return 99;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

// The window, its message boxes recorded instead of shown.
class TRecordingForm : public win32::TForm1 {
 public:
  TRecordingForm() : TForm1(::GetModuleHandleW(nullptr)) {}
  void ShowNotice(const TNotice& notice) override { notices.push_back(ui::NoticeText(notice)); }
  std::vector<std::string> notices;
};

void SetText(HWND control, const std::string& text) {
  ::SetWindowTextW(control, Utf8ToWide(text)->c_str());
}

class WindowsNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* expected = std::getenv("KVT_EXPECTED_ACP");
    // The table is worth running only under the code page meant: a locale that did not take
    // would leave the system's default and test nothing new.
    if (expected != nullptr) {
      ASSERT_EQ(::GetACP(), std::strtoul(expected, nullptr, 10)) << "LC_ALL did not take";
    }
    std::cout << "system code page " << ::GetACP() << "\n";
  }

  // Lays the fixture out afresh in a folder of its own. The test's own file calls reach the long
  // name through the "\\?\" form.
  fs::path Prepare() {
    fs::path dir =
        fs::path(L"\\\\?\\" + fs::absolute(base_.path()).wstring()) / std::to_string(++runs_);
    for (const auto& [name, bytes] : Fixture()) Write(dir / FromUtf8(name), bytes);
    return dir;
  }

  // Checks that `name` in `dir` holds `converted`, and every other file what it held before.
  void ExpectOnlyChanged(const fs::path& dir, const std::string& name, const TBytes& converted,
                         const std::string& what) {
    std::map<std::string, TBytes> expected;
    for (const auto& [file, bytes] : Fixture()) expected[Generic(file)] = bytes;
    expected[Generic(name)] = converted;
    std::map<std::string, TBytes> actual = Snapshot(dir);
    for (const auto& [file, bytes] : expected) {
      auto found = actual.find(file);
      if (found == actual.end()) {
        ADD_FAILURE() << what << ": " << file << " is gone";
      } else if (found->second != bytes) {
        ADD_FAILURE() << what << ": " << file
                      << (file == Generic(name) ? " is not converted as expected"
                                                : " was changed, but was not named");
      }
    }
    for (const auto& [file, bytes] : actual) {
      if (expected.count(file) == 0) ADD_FAILURE() << what << ": " << file << " is new";
    }
  }

  test::TTempDir base_;
  int runs_ = 0;
};

TEST_F(WindowsNamesTest, ConverterConvertsExactlyTheNamedFile) {
  const TBytes in_place = test::RunWordModel(Sample(), skImg, true).target;
  const TBytes into = test::RunWordModel(Sample(), skImg, false).target;
  for (const TNameCase& c : kNames) {
    // In place, named by a relative path and by an absolute one.
    fs::path dir = Prepare();
    Write(dir / FromUtf8(c.name), Sample());
    EXPECT_EQ(RunConverter({c.name}, dir), 0u) << c.label;
    ExpectOnlyChanged(dir, c.name, in_place, std::string(c.label) + ", in place, relative");

    dir = Prepare();
    Write(dir / FromUtf8(c.name), Sample());
    EXPECT_EQ(RunConverter({Plain(dir / FromUtf8(c.name))}, dir), 0u) << c.label;
    ExpectOnlyChanged(dir, c.name, in_place, std::string(c.label) + ", in place, absolute");

    // Into the name as a target: the file there is emptied and overwritten, no other.
    dir = Prepare();
    EXPECT_EQ(RunConverter({"-o", c.name, "source.img"}, dir), 0u) << c.label;
    ExpectOnlyChanged(dir, c.name, into, std::string(c.label) + ", as the target");
  }
}

TEST_F(WindowsNamesTest, WindowConvertsExactlyTheNamedFile) {
  const TBytes in_place = test::RunWordModel(Sample(), skImg, true).target;
  const TBytes into = test::RunWordModel(Sample(), skImg, false).target;
  TRecordingForm form;
  ASSERT_TRUE(form.Create(SW_HIDE));
  auto convert = [&](const std::string& source, const std::string& target) {
    SetText(form.Edit1, source);
    SetText(form.Edit2, target);
    ::SendMessageW(form.Button1, BM_CLICK, 0, 0);
  };
  for (const TNameCase& c : kNames) {
    fs::path dir = Prepare();
    Write(dir / FromUtf8(c.name), Sample());
    std::string path = Plain(dir / FromUtf8(c.name));
    convert(path, path);
    ExpectOnlyChanged(dir, c.name, in_place, std::string(c.label) + ", in place");

    dir = Prepare();
    convert(Plain(dir / "source.img"), Plain(dir / FromUtf8(c.name)));
    ExpectOnlyChanged(dir, c.name, into, std::string(c.label) + ", as the target");
  }
  EXPECT_TRUE(form.notices.empty()) << form.notices.front();
}

}  // namespace
}  // namespace kvt
