// SPDX-License-Identifier: MIT
// The Windows file layer on real files: which opens exclude which, what each refusal reports, and
// a run through it.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "file_names.h"
#include "file_system.h"
#include "file_system_windows.h"
#include "test_files.h"
#include "trust.h"
#include "windows_text.h"

namespace kvt {
namespace {

using test::TBytes;
using test::Text;

// The system macros are long literals. As int constants they fit the int error fields of the case
// tables and compare with a result's error without a cast.
constexpr int kFileNotFound = ERROR_FILE_NOT_FOUND;
constexpr int kPathNotFound = ERROR_PATH_NOT_FOUND;
constexpr int kAccessDenied = ERROR_ACCESS_DENIED;
constexpr int kSharingViolation = ERROR_SHARING_VIOLATION;

// Sets the whole attribute set, not just one bit. A failed ASSERT leaves only this helper, so the
// calling test goes on with a file that is still writable.
void MakeReadOnly(const std::string& path) {
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

// GoogleTest builds a new fixture object for each test, so the folder member is built anew too,
// while fs_ refers to the one default file layer that a run uses when it is given no other.
class WindowsFileSystemTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const TBytes& bytes) {
    std::string path = dir_.Path(name);
    test::WriteBytes(path, bytes);
    return path;
  }

  test::TTempDir dir_;
  TFileSystem& fs_ = DefaultFileSystem();
};

// The codes matter as well as the refusals: a missing name gives 2, a missing folder or an empty
// path gives 3, and a folder gives the same 5 as a read-only file.
TEST_F(WindowsFileSystemTest, OpenExistingRefusals) {
  std::string file = Put("a.img", Text("abcd"));
  std::string read_only = Put("ro.img", Text("abcd"));
  MakeReadOnly(read_only);
  struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"plain file", file, 0},
      {"missing file", dir_.Path("missing.img"), kFileNotFound},
      {"missing folder", dir_.Path("nowhere\\a.img"), kPathNotFound},
      {"empty path", "", kPathNotFound},
      {"read-only file", read_only, kAccessDenied},
      {"folder", dir_.path().string(), kAccessDenied},
  };
  for (const auto& c : cases) {
    TOpenResult r = fs_.OpenExisting(c.path);
    // An expected error of 0 doubles as "must open", so one table holds both outcomes. The result
    // goes out of scope after each case, before the next open.
    EXPECT_EQ(r.file != nullptr, c.error == 0) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

// Tries the four ways of opening against each other in both orders, 16 pairs in all. Just one
// pair, OpenShared after OpenShared, may succeed; the other 15 must report a sharing violation.
TEST_F(WindowsFileSystemTest, RunOpensExcludeEveryOtherOpen) {
  std::string path = Put("a.img", Text("abcd"));
  std::string other_name = dir_.Path("A.IMG");  // the same file: names ignore case
  using TOpen = std::function<TOpenResult(TFileSystem&, const std::string&)>;
  struct {
    const char* name;
    TOpen open;
    bool shares;
  } holders[] = {
      {"OpenExisting", [](TFileSystem& fs, const std::string& p) { return fs.OpenExisting(p); },
       false},
      {"OpenTarget",
       [](TFileSystem& fs, const std::string& p) { return fs.OpenTarget(p, std::nullopt); }, false},
      {"OpenLeftover",
       [](TFileSystem& fs, const std::string& p) { return fs.OpenLeftover(p, true); }, false},
      {"OpenShared", [](TFileSystem& fs, const std::string& p) { return fs.OpenShared(p); }, true},
  };
  for (const auto& holder : holders) {
    for (const auto& second : holders) {
      TOpenResult first = holder.open(fs_, path);
      // Without a first holder the second open would prove nothing, so the test stops here. Both
      // results are locals of the inner loop, so that their files are let go before the next pair
      // starts.
      ASSERT_TRUE(first.file) << holder.name;
      // The second open uses the other spelling of the name, which shows that the exclusion
      // belongs to the file and not to the text of its path.
      TOpenResult r = second.open(fs_, other_name);
      // Only two record-file opens may share; a run's open shares with nothing.
      bool both_shared = holder.shares && second.shares;
      EXPECT_EQ(r.file != nullptr, both_shared) << holder.name << " then " << second.name;
      EXPECT_EQ(r.error, both_shared ? 0 : kSharingViolation)
          << holder.name << " then " << second.name;
    }
  }
  // The run's own files are only ever made new: an existing name, held or not, is left alone.
  TOpenResult made = fs_.CreateScratch(other_name, std::nullopt);
  EXPECT_FALSE(made.file);
  // The refusal tells "the name is taken" apart from other failures; the system code beside it is
  // 80, not the 32 of a file in use.
  EXPECT_EQ(made.refusal, TRefusal::kExists);
  EXPECT_EQ(made.error, ERROR_FILE_EXISTS);
  EXPECT_EQ(test::ReadBytes(path), Text("abcd"));
}

TEST_F(WindowsFileSystemTest, TargetIsOpenedUnchangedOrFoundMissing) {
  std::string existing = Put("old.img", Text("old contents"));
  TOpenResult r = fs_.OpenTarget(existing, std::nullopt);
  ASSERT_TRUE(r.file);
  EXPECT_TRUE(r.regular);
  // The open shares with nothing, so it has to end before the test can read the file back by name.
  r.file->Close();
  EXPECT_EQ(test::ReadBytes(existing), Text("old contents"));

  std::string missing = dir_.Path("new.img");
  TOpenResult none = fs_.OpenTarget(missing, std::nullopt);
  EXPECT_FALSE(none.file);
  // No file together with error 0 means "not there yet", which is not a failure. A caller has to
  // look at both fields: a null file alone does not say that the target was refused.
  EXPECT_EQ(none.error, 0);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A temporary target: made only new (a stale one is left for the run to judge and remove),
// written, flushed, cut, renamed over the target while still held, or removed.
TEST_F(WindowsFileSystemTest, ScratchFileIsRenamedOverTheTargetOrRemoved) {
  std::string target = Put("t.img", Text("old contents"));
  std::string temp = dir_.Path("t.img-kvtpartial");
  Put("t.img-kvtpartial", Text("stale, left by a killed run"));
  // The refused result is dropped at the end of this statement, and the next line checks that the
  // attempt did not empty the stale file.
  EXPECT_EQ(fs_.CreateScratch(temp, std::nullopt).refusal, TRefusal::kExists);
  EXPECT_EQ(test::ReadBytes(temp), Text("stale, left by a killed run"));
  TOpenResult stale = fs_.OpenLeftover(temp, false);
  ASSERT_TRUE(stale.file);
  std::optional<TFileOwnership> owner = stale.file->Ownership();
  ASSERT_TRUE(owner) << "the owner's SID";
  EXPECT_EQ(TrustOf(owner, std::nullopt, fs_.TrustedOwners()), TRefusal::kNone)
      << "a file the runner made is the runner's: " << owner->owner;
  stale.file->Close();
  EXPECT_EQ(fs_.Remove(temp), 0);
  TOpenResult r = fs_.CreateScratch(temp, std::nullopt);
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->Size().value, 0u);
  ASSERT_TRUE(r.file->Write("converted!", 10).ok());
  // Ten bytes were written and the cut to nine drops the "!", which leaves "converted". The
  // position stays at 10, one past the new end, so a later write without a seek would not start at
  // byte 9.
  ASSERT_TRUE(r.file->Truncate(9).ok());
  EXPECT_EQ(r.file->Size().value, 9u);
  EXPECT_EQ(r.file->Seek(0, TSeekOrigin::kCurrent).value, 10u) << "the position stays";
  ASSERT_TRUE(r.file->Flush().ok());
  // The handle from CreateScratch is still open here: the rename has to work under it and replace
  // an existing target. FlushFolder is then given the file's path, not the folder's.
  EXPECT_EQ(fs_.Rename(temp, target), 0);
  EXPECT_EQ(fs_.FlushFolder(target), 0);
  r.file->Close();
  EXPECT_EQ(test::ReadBytes(target), Text("converted"));
  EXPECT_FALSE(std::filesystem::exists(temp));

  TOpenResult again = fs_.CreateScratch(temp, std::nullopt);
  ASSERT_TRUE(again.file);
  // Removal is also accepted while the run holds the file. The test looks for the name only after
  // Close, and a second Remove must then report not found.
  EXPECT_EQ(fs_.Remove(temp), 0);
  again.file->Close();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(IsNotFound(fs_.Remove(temp)));

  TOpenResult nowhere = fs_.CreateScratch(dir_.Path("nowhere\\t.img-kvtpartial"), std::nullopt);
  EXPECT_FALSE(nowhere.file);
  // A missing folder is an error for a scratch file and is not created on the way, unlike a
  // missing target file, which OpenTarget reports with error 0.
  EXPECT_EQ(nowhere.error, kPathNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
}

TEST_F(WindowsFileSystemTest, TargetRefusalsLeaveTheFileAsItWas) {
  std::string source = Put("source.img", Text("source"));
  std::string read_only = Put("ro.img", Text("read-only"));
  MakeReadOnly(read_only);

  // The source's identity, taken while it was open; it is closed again so that only the identity
  // check, not the sharing, can refuse it.
  TOpenResult opened = fs_.OpenExisting(source);
  ASSERT_TRUE(opened.file);
  std::optional<TFileIdentity> source_identity = opened.file->Identity();
  ASSERT_TRUE(source_identity);
  opened.file->Close();

  struct {
    const char* name;
    std::string path;
    // The identity that the opened file must not have. The first two cases pass none, so their
    // refusal comes from the path or the file itself; the last two name the source in another way
    // and can only be caught by this comparison.
    std::optional<TFileIdentity> refuse;
    int error;
  } cases[] = {
      {"read-only file", read_only, std::nullopt, kAccessDenied},
      {"empty path", "", std::nullopt, kPathNotFound},
      {"source by another name", dir_.Path("SOURCE.IMG"), source_identity, kSharingViolation},
      {"source by a longer path", dir_.Path(".\\source.img"), source_identity, kSharingViolation},
  };
  for (const auto& c : cases) {
    TOpenResult r = fs_.OpenTarget(c.path, c.refuse);
    EXPECT_FALSE(r.file) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // A refusal that came after the file had been emptied would pass the checks in the loop, so the
  // contents are compared as well.
  EXPECT_EQ(test::ReadBytes(source), Text("source"));
  EXPECT_EQ(test::ReadBytes(read_only), Text("read-only"));
}

TEST_F(WindowsFileSystemTest, IdentityFollowsTheFileNotTheName) {
  std::string a = Put("a.img", Text("a"));
  std::string b = Put("b.img", Text("b"));
  // Opens the file just long enough to ask for its identity. The value is used after the handle is
  // gone, so it must not depend on the file staying open.
  auto identity = [&](const std::string& path) {
    TOpenResult r = fs_.OpenShared(path);
    EXPECT_TRUE(r.file) << path;
    return r.file ? r.file->Identity() : std::nullopt;
  };
  std::optional<TFileIdentity> id_a = identity(a);
  // Two empty optionals compare equal, so without this check the comparisons below could pass with
  // no identity read at all.
  ASSERT_TRUE(id_a);
  EXPECT_EQ(identity(dir_.Path("A.IMG")), id_a);
  EXPECT_EQ(identity(dir_.Path(".\\a.img")), id_a);
  EXPECT_NE(identity(b), id_a);
}

// A read-only file is refused here too: sharing loosens who else may hold the file, not the need
// for a writable one.
TEST_F(WindowsFileSystemTest, OpenSharedRefusals) {
  std::string read_only = Put("ro.img", Text("abcd"));
  MakeReadOnly(read_only);
  struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"missing file", dir_.Path("missing.img"), kFileNotFound},
      {"read-only file", read_only, kAccessDenied},
  };
  for (const auto& c : cases) {
    TOpenResult r = fs_.OpenShared(c.path);
    EXPECT_FALSE(r.file) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST_F(WindowsFileSystemTest, ReadWriteSeekSize) {
  std::string path = Put("a.img", Text("abcdef"));
  TOpenResult r = fs_.OpenExisting(path);
  ASSERT_TRUE(r.file);
  TFile& file = *r.file;
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, 4).value, 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Reads and writes share one position. After four bytes read it is 4, two back is 2, and writing
  // "XY" over "cd" moves it to 4 again, so the next read of 8 finds just "ef".
  EXPECT_EQ(file.Seek(-2, TSeekOrigin::kCurrent).value, 2u);
  EXPECT_EQ(file.Write("XY", 2).value, 2u);
  EXPECT_EQ(file.Read(buffer, 8).value, 2u) << "only what is left";
  // Reading at the end is a success with a count of 0, not an error; callers tell the end of the
  // file by the count.
  EXPECT_EQ(file.Read(buffer, 8).value, 0u) << "at the end";
  EXPECT_EQ(file.Seek(0, TSeekOrigin::kCurrent).value, 6u);
  EXPECT_EQ(file.Size().value, 6u);
  // Positions are 64-bit: past 4 GiB they are neither cut nor wrapped.
  constexpr std::int64_t kFar = (std::int64_t{5} << 32) + 6;
  EXPECT_EQ(file.Seek(kFar, TSeekOrigin::kBegin).value, static_cast<std::uint64_t>(kFar));
  EXPECT_EQ(file.Seek(-kFar, TSeekOrigin::kCurrent).value, 0u);
  // A position before the start must come back as a failed result with the system's code, not as a
  // huge unsigned value.
  TIoResult before_start = file.Seek(-1, TSeekOrigin::kBegin);
  EXPECT_FALSE(before_start.ok());
  EXPECT_EQ(before_start.error, ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(test::ReadBytes(path), Text("abXYef"));
}

// Codes 2 to 5 have texts of their own; 32 and 112 fall back to "I/O error" and the number. The
// code itself is kept in each case.
TEST(WindowsSystemIoErrorTest, CodesAndTexts) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "File not found"},
      {ERROR_PATH_NOT_FOUND, "Invalid filename"},
      {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
      {ERROR_ACCESS_DENIED, "File access denied"},
      {ERROR_SHARING_VIOLATION, "I/O error 32"},
      {ERROR_DISK_FULL, "I/O error 112"},
      // System codes that equal the run's own codes keep their number.
      {100, "I/O error 100"},
      {101, "I/O error 101"},
  };
  for (const auto& c : cases) {
    TIoError e = SystemIoError(c.code);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), c.text) << c.code;
  }
}

// Runs through the real file layer: what the user sees for the opens that only Windows refuses.
TEST_F(WindowsFileSystemTest, ConversionRuns) {
  // Four little-endian 16-bit words: 1, 2, 4 and 0xFFFF. The run replaces the last with 7, which
  // 1, 2 and 4 give by sum or by exclusive or, so the old last word has no part in the result.
  TBytes words = {1, 0, 2, 0, 4, 0, 0xFF, 0xFF};
  TBytes stamped = {1, 0, 2, 0, 4, 0, 7, 0};
  {
    std::string path = Put("in_place.img", words);
    test::TRecordingSink sink;
    ConvertFile(path, path, sink);
    EXPECT_TRUE(sink.notices.empty());
    EXPECT_EQ(test::ReadBytes(path), stamped);
  }
  {
    std::string path = Put("same.img", words);
    std::string other_name = dir_.Path("SAME.IMG");
    test::TRecordingSink sink;
    // Only the spelling differs from the source's path. That does not count as a conversion in
    // place: the name is opened as a separate target, found to be the source, and refused under
    // the name the caller gave.
    ConvertFile(path, other_name, sink);
    ASSERT_EQ(sink.notices.size(), 1u);
    EXPECT_EQ(sink.notices[0].first, "Can not open file " + other_name);
    EXPECT_EQ(test::ReadBytes(path), words) << "the source under another name is kept";
  }
  {
    std::string path = Put("ro.img", words);
    MakeReadOnly(path);
    test::TRecordingSink sink;
    ConvertFile(path, dir_.Path("out.img"), sink);
    ASSERT_EQ(sink.notices.size(), 1u);
    EXPECT_EQ(sink.notices[0].first, "Can not open file " + path);
    // The source is refused before a target is made, so a failed run leaves no empty output
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.img"));
  }
}

// What the layer passes to the system for the files a run makes beside a file (its journal, a
// temporary target, a backup in progress). Wine keeps no access lists, so the calls are stood in
// for: GetSecurityInfo gives the files of the table the descriptors written there, and each
// CreateFileW that makes a file new is recorded with the access list it was given.
struct TMadeFile {
  std::string path;
  std::string access;  // the access list given, as SDDL; "none" when no descriptor was passed
};
std::vector<TMadeFile> made_files;
// Keyed by identity because GetSecurityInfo is given a handle, not a name. The first entry that
// matches is used.
std::vector<std::pair<TFileIdentity, std::string>> given_descriptors;

std::string AccessListText(PSECURITY_DESCRIPTOR descriptor) {
  // Wine writes a null list as an empty one ("D:P"), which lets nobody in.
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  // A list that is present but null grants everything, while an empty list grants nothing. The two
  // must not be mixed up, so the null one is given a word of its own before any conversion to
  // text.
  if (::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present &&
      list == nullptr) {
    return "null";
  }
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    // Matches none of the expected texts, so a descriptor that cannot be converted makes the
    // comparison fail.
    return "unreadable";
  }
  // Copies the text before the system's buffer is released; the buffer comes from the conversion
  // call and has to go back through LocalFree.
  std::string result = WideToUtf8(text);
  ::LocalFree(text);
  return result;
}

HANDLE WINAPI RecordingCreateFile(LPCWSTR name, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                  HANDLE model) {
  // Opens of existing files pass through unrecorded. The entry is added before the real call, so
  // an attempt that then fails is recorded too.
  if (disposition == CREATE_NEW) {
    made_files.push_back(
        {WideToUtf8(name), security != nullptr && security->lpSecurityDescriptor != nullptr
                               ? AccessListText(security->lpSecurityDescriptor)
                               : "none"});
  }
  // The real call comes last, so nothing runs after it that could change the error code the layer
  // may read with GetLastError.
  return ::CreateFileW(name, access, share, security, disposition, flags, model);
}

// Looks the handle's file up in the table and answers from the text given there; a file that is
// not in the table gets the system's own answer. Like the real function it returns the error code
// instead of setting it.
DWORD WINAPI GivenSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                               PSID* owner, PSID* group, PACL* list, PACL* system_list,
                               PSECURITY_DESCRIPTOR* descriptor) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(handle, &info)) {
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. The result has to equal what IdentityOf gave for the same file, or the table
    // entry would not be found.
    TFileIdentity identity{info.dwVolumeSerialNumber,
                           (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    for (const auto& [file, sddl] : given_descriptors) {
      if (file != identity) continue;
      // "unreadable": the access list may not be read (no READ_CONTROL for it).
      if (sddl == "unreadable" && (what & DACL_SECURITY_INFORMATION) != 0) {
        return ERROR_ACCESS_DENIED;
      }
      // "null": the owner Administrators and a null access list (everybody may do everything),
      // which wine's SDDL reader would make an empty one.
      std::wstring wide = *Utf8ToWide(sddl == "unreadable" || sddl == "null" ? "O:BA" : sddl);
      if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                                  descriptor, nullptr)) {
        return ::GetLastError();
      }
      if (sddl == "null") {
        // The converter returns one self-relative block, which cannot be edited in place, so a
        // second descriptor is put together here. Its owner still points into the first block,
        // which must therefore live until MakeSelfRelativeSD has copied everything.
        SECURITY_DESCRIPTOR absolute;
        PSID administrators = nullptr;
        BOOL owner_defaulted = FALSE;
        ::GetSecurityDescriptorOwner(*descriptor, &administrators, &owner_defaulted);
        ::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
        ::SetSecurityDescriptorOwner(&absolute, administrators, FALSE);
        ::SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
        // The first call has no buffer and just reports the size needed; the second fills it. The
        // memory comes from LocalAlloc because a caller of GetSecurityInfo releases the descriptor
        // with LocalFree.
        DWORD size = 0;
        ::MakeSelfRelativeSD(&absolute, nullptr, &size);
        PSECURITY_DESCRIPTOR relative = ::LocalAlloc(LMEM_FIXED, size);
        ::MakeSelfRelativeSD(&absolute, relative, &size);
        ::LocalFree(*descriptor);
        *descriptor = relative;
      }
      BOOL present = FALSE, defaulted = FALSE;
      // The pointers handed out lead into the descriptor block, as with the real call, so they are
      // valid only until the caller frees it.
      if (owner != nullptr) ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
      if (list != nullptr) ::GetSecurityDescriptorDacl(*descriptor, &present, list, &defaulted);
      return ERROR_SUCCESS;
    }
  }
  return ::GetSecurityInfo(handle, type, what, owner, group, list, system_list, descriptor);
}

class WindowsSecurityTest : public WindowsFileSystemTest {
 protected:
  void SetUp() override {
    made_files.clear();
    given_descriptors.clear();
    WindowsSecurityCalls().create_file = RecordingCreateFile;
    WindowsSecurityCalls().get_security_info = GivenSecurityInfo;
  }
  void TearDown() override { WindowsSecurityCalls() = TWindowsSecurityCalls(); }

  // The file must exist already, since the descriptor is tied to its identity. A file made later
  // under the same name is a different file and may not be matched.
  void Give(const std::string& path, const std::string& sddl) {
    std::optional<TFileIdentity> identity = fs_.IdentityOf(path);
    ASSERT_TRUE(identity) << path;
    given_descriptors.emplace_back(*identity, sddl);
  }
};

// In place and backup both convert the source onto itself, the latter with a backup suffix set.
// The other two write to a path in the folder "out", where the existing target is created first
// with a descriptor of its own.
enum class TRun { kInPlace, kBackup, kNewTarget, kExistingTarget };

TEST_F(WindowsSecurityTest, FilesMadeBesideAFileTakeItsAccessList) {
  const TBytes words = {'M', 'H', 'G', 'O', 1, 0, 2, 0, 4, 0, 0xFF, 0xFF};
  // Owner alone; the owner and the Administrators; a list inherited from the folder, whose
  // entries become the file's own; a null list (everybody everything), which stays one.
  const std::string user = fs_.TrustedOwners().back();
  // "D:P" is a list that takes nothing from the folder, "A" allows, and "FA" is full access. The
  // second text adds "FR", read access, for "BA", the Administrators.
  const std::string owner_only = "D:P(A;;FA;;;" + user + ")";
  const std::string with_admins = "D:P(A;;FA;;;" + user + ")(A;;FR;;;BA)";
  struct {
    const char* name;
    std::string source;  // the source's descriptor
    TRun run;
    std::string target;  // an existing target's descriptor
    // The list each made file must be given. For the inherited case "D:AI" turns into "D:P" and
    // the "ID" mark goes from each entry: "(A;ID;FR;;;BU)" is expected as "(A;;FR;;;BU)".
    std::string expected;
  } cases[] = {
      {"journal of a private file", "O:" + user + owner_only, TRun::kInPlace, "", owner_only},
      {"journal and backup", "O:" + user + with_admins, TRun::kBackup, "", with_admins},
      {"new target: the source's list, not its folder's", "O:" + user + owner_only,
       TRun::kNewTarget, "", owner_only},
      {"existing target keeps its own list", "O:" + user + owner_only, TRun::kExistingTarget,
       "O:" + user + with_admins, with_admins},
      {"inherited entries made the file's own",
       "O:" + user + "D:AI(A;ID;FA;;;" + user + ")(A;ID;FR;;;BU)", TRun::kInPlace, "",
       "D:P(A;;FA;;;" + user + ")(A;;FR;;;BU)"},
      {"null list", "null", TRun::kInPlace, "", "null"},
      {"list that may not be read: the folder's", "unreadable", TRun::kBackup, "", "none"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made_files.clear();
    given_descriptors.clear();
    // The files are numbered s1.img, s2.img and so on, so no case reuses a name. The source has to
    // be written before Give can look up its identity.
    std::string source = Put("s" + std::to_string(++index) + ".img", words);
    Give(source, c.source);
    std::string target = source;
    TConvertOptions options;
    std::vector<std::string> expected_names = {JournalPath(source)};
    if (c.run == TRun::kBackup) {
      options.backup_suffix = "~";
      // The backup is also made under a temporary name, so this run makes two new files and both
      // must carry the source's list.
      expected_names.push_back(TemporaryPath(BackupPath(source, options)));
    }
    if (c.run == TRun::kNewTarget || c.run == TRun::kExistingTarget) {
      std::filesystem::create_directories(dir_.path() / "out");
      target = dir_.Path("out\\t" + std::to_string(index) + ".img");
      // Replaces the journal instead of adding to it: with a separate target the source is not
      // rewritten, and the temporary target is the one file made.
      expected_names = {TemporaryPath(target)};
    }
    if (c.run == TRun::kExistingTarget) {
      test::WriteBytes(target, Text("old"));
      Give(target, c.target);
    }
    test::TRecordingSink sink;
    ConvertFile(source, target, sink, fs_, options);
    EXPECT_TRUE(sink.notices.empty());
    std::vector<std::string> names;
    for (const TMadeFile& made : made_files) {
      names.push_back(made.path);
      EXPECT_EQ(made.access, c.expected) << made.path;
    }
    // The layer gives long names their \\?\ prefix; the names are compared without it.
    for (std::string& name : names) {
      // The literal is four characters once its escapes are read, and rfind from position 0
      // matches only at the start of the name.
      if (name.rfind("\\\\?\\", 0) == 0) name.erase(0, 4);
    }
    std::sort(names.begin(), names.end());
    std::sort(expected_names.begin(), expected_names.end());
    // With nothing recorded the loop over the made files would check nothing, so this comparison
    // is what proves that they were made. Both lists are sorted because the order of creation is
    // not part of the check.
    EXPECT_EQ(names, expected_names);
  }
}

}  // namespace
}  // namespace kvt
