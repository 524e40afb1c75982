// SPDX-License-Identifier: MIT
// Windows files. A run opens its files without sharing, so the system itself keeps every other
// open away while the run holds them: a file held elsewhere cannot be converted, and a target that
// is the source under another name fails to open instead of being emptied. The checksum pass opens
// its file with reading and writing shared.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <limits>
#include <utility>
#include <vector>

#include "file_system.h"
#include "file_system_windows.h"
#include "windows_text.h"

namespace kvt {

TWindowsSecurityCalls& WindowsSecurityCalls() {
  static TWindowsSecurityCalls calls;
  return calls;
}

TIoError SystemIoError(int system_code) {
  // The low Windows codes are the ones the run-time library's table was written for:
  // ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3), ERROR_TOO_MANY_OPEN_FILES (4) and
  // ERROR_ACCESS_DENIED (5). Every other system code is shown by its number, including those that
  // happen to equal the run's own codes (100, 101), which mean something else to the system.
  if (system_code >= 2 && system_code <= 5) return TIoError(system_code, IoErrorText(system_code));
  return TIoError(system_code, "I/O error " + std::to_string(system_code),
                  SystemErrorReason(system_code));
}

std::string SystemErrorReason(int system_code) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(system_code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (length > 0) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                     nullptr, nullptr);
    reason.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), reason.data(), size, nullptr,
                          nullptr);
  }
  ::LocalFree(text);
  // The system's texts end in a full stop and a line break, which a message line does not want.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(system_code);
  return reason;
}

bool IsNotFound(int system_code) {
  return system_code == ERROR_FILE_NOT_FOUND || system_code == ERROR_PATH_NOT_FOUND;
}

bool IsNameTooLong(int system_code) {
  // A name whose parts are all allowed is invalid only for its length.
  return system_code == ERROR_FILENAME_EXCED_RANGE || system_code == ERROR_INVALID_NAME;
}

bool IsNotFolder(int system_code) { return system_code == ERROR_DIRECTORY; }

bool IsPermissionError(int system_code) {
  return system_code == ERROR_ACCESS_DENIED || system_code == ERROR_WRITE_PROTECT;
}

namespace {

int LastError() { return static_cast<int>(::GetLastError()); }

// One call moves at most this much; callers continue short transfers.
constexpr std::size_t kMaxTransfer = std::numeric_limits<DWORD>::max();

DWORD Clamp(std::size_t size) {
  return static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
}

TFileIdentity InfoIdentity(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::int64_t Ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}
FILETIME Time(std::int64_t ticks) {
  auto bits = static_cast<std::uint64_t>(ticks);
  return {static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32)};
}

// A self-relative security descriptor's bytes, as TFileOwnership keeps them.
std::string DescriptorBytes(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) return {};
  return std::string(static_cast<const char*>(descriptor),
                     ::GetSecurityDescriptorLength(descriptor));
}

// The security descriptor of a file made beside the file whose descriptor is `beside`: that
// file's access list, as it is, for the new file's own. Its entries inherited from that file's
// folder become entries of the new file's own, and the list is protected: the folder of the new
// file, which may be another one (a new target's) or give new files more (a folder others may
// read), adds nothing. A null access list (everybody may do everything) stays one, as broad as
// the file's. No owner is given: the new file belongs to the user running, as a file made
// anywhere does (only a privileged user may give a file another owner). Empty when `beside` holds
// no access list: the file then gets what its folder gives new files.
std::vector<unsigned char> DescriptorBeside(const std::string& beside) {
  if (beside.empty()) return {};
  // A copy, aligned as a descriptor must be, that the calls below may read.
  std::vector<unsigned char> source_bytes(beside.begin(), beside.end());
  auto* source = static_cast<PSECURITY_DESCRIPTOR>(source_bytes.data());
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  if (!::IsValidSecurityDescriptor(source) ||
      !::GetSecurityDescriptorDacl(source, &present, &list, &defaulted) || !present) {
    return {};
  }
  std::vector<unsigned char> list_copy;
  PACL own_list = nullptr;
  if (list != nullptr) {
    list_copy.assign(reinterpret_cast<const unsigned char*>(list),
                     reinterpret_cast<const unsigned char*>(list) + list->AclSize);
    own_list = reinterpret_cast<PACL>(list_copy.data());
    for (DWORD i = 0; i < own_list->AceCount; ++i) {
      void* entry = nullptr;
      if (!::GetAce(own_list, i, &entry)) return {};
      static_cast<ACE_HEADER*>(entry)->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
    }
  }
  SECURITY_DESCRIPTOR absolute;
  if (!::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&absolute, TRUE, own_list, FALSE) ||
      !::SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return {};
  }
  DWORD size = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<unsigned char> relative(size);
  if (size == 0 || !::MakeSelfRelativeSD(&absolute, relative.data(), &size)) return {};
  return relative;
}

// A SID as text ("S-1-5-21-..."), as TFileOwnership names owners; empty when it cannot be had.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string result = WideToUtf8(text);
  ::LocalFree(text);
  return result;
}

class TWindowsFile : public TFile {
 public:
  TWindowsFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~TWindowsFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }

  TIoResult Read(void* data, std::size_t size) override {
    DWORD done = 0;
    if (!::ReadFile(handle_, data, Clamp(size), &done, nullptr)) {
      return TIoResult::Failed(LastError());
    }
    return TIoResult::Done(done);
  }

  // ReadFile at the offset an OVERLAPPED names. The handle is synchronous: the call returns once
  // it is done, and leaves the file's position behind the bytes read.
  std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!::ReadFile(handle_, data, Clamp(size), &done, &at)) {
      // At or past the end a read at an offset fails where a read at the position returns 0.
      if (::GetLastError() == ERROR_HANDLE_EOF) return TIoResult::Done(0);
      return TIoResult::Failed(LastError());
    }
    return TIoResult::Done(done);
  }
  // A device such as NUL or a console has no offsets to read at.
  bool CanReadAt() override { return ::GetFileType(handle_) == FILE_TYPE_DISK; }

  TIoResult Write(const void* data, std::size_t size) override {
    DWORD done = 0;
    if (!::WriteFile(handle_, data, Clamp(size), &done, nullptr)) {
      return TIoResult::Failed(LastError());
    }
    return TIoResult::Done(done);
  }

  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(handle_, distance, &position,
                            origin == TSeekOrigin::kBegin ? FILE_BEGIN : FILE_CURRENT)) {
      return TIoResult::Failed(LastError());
    }
    return TIoResult::Done(static_cast<std::uint64_t>(position.QuadPart));
  }

  TIoResult Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size)) return TIoResult::Failed(LastError());
    return TIoResult::Done(static_cast<std::uint64_t>(size.QuadPart));
  }

  TIoResult Close() override {
    // The handle is given up whatever CloseHandle says; it is never closed twice.
    HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(handle)) return TIoResult::Failed(LastError());
    return TIoResult::Done(0);
  }

  std::optional<TFileIdentity> Identity() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_, &info)) return std::nullopt;
    return InfoIdentity(info);
  }

  TIoResult Flush() override {
    if (!::FlushFileBuffers(handle_)) return TIoResult::Failed(LastError());
    return TIoResult::Done(0);
  }

  TIoResult Truncate(std::uint64_t size) override {
    // SetEndOfFile cuts at the position: go there, cut, and come back.
    LARGE_INTEGER zero{}, at{}, end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handle_, zero, &at, FILE_CURRENT) ||
        !::SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_) ||
        !::SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
      return TIoResult::Failed(LastError());
    }
    return TIoResult::Done(0);
  }

  std::optional<std::uint32_t> Permissions() override { return std::nullopt; }
  std::optional<TFileTimes> Times() override {
    FILETIME accessed, modified;
    if (!::GetFileTime(handle_, nullptr, &accessed, &modified)) return std::nullopt;
    return TFileTimes{Ticks(accessed), Ticks(modified)};
  }
  TIoResult SetTimes(const TFileTimes& times) override {
    FILETIME accessed = Time(times.accessed), modified = Time(times.modified);
    if (::SetFileTime(handle_, nullptr, &accessed, &modified)) return TIoResult::Done(0);
    return TIoResult::Failed(static_cast<int>(::GetLastError()));
  }
  const std::string& Path() const override { return path_; }

  // The owner's SID, the number of names and the security descriptor (owner and access list),
  // which files made beside this one take their access list from; the owner alone where the
  // access list may not be read. Whether others may write the file is not judged from the list:
  // it is left unknown (false).
  std::optional<TFileOwnership> Ownership() override {
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    auto get_security_info = WindowsSecurityCalls().get_security_info;
    bool with_list =
        get_security_info(handle_, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &list, nullptr, &descriptor) == ERROR_SUCCESS;
    if (!with_list && get_security_info(handle_, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::string text = SidText(owner);
    std::string security = with_list ? DescriptorBytes(descriptor) : std::string();
    ::LocalFree(descriptor);
    BY_HANDLE_FILE_INFORMATION info;
    if (text.empty() || !::GetFileInformationByHandle(handle_, &info)) return std::nullopt;
    TFileOwnership ownership{text, info.nNumberOfLinks,
                             (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0, false};
    ownership.security = std::move(security);
    return ownership;
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// Every call that names a file takes its name through WidePath: UTF-8 made UTF-16 exactly, never
// through the ANSI code page, and a long name given the "\\?\" prefix. A name that cannot be
// converted fails the call with that reason, as the system's own refusals do.
HANDLE CreateFileUtf8(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags, SECURITY_ATTRIBUTES* security = nullptr) {
  std::wstring wide;
  if (int error = WidePath(path, wide)) {
    ::SetLastError(static_cast<DWORD>(error));
    return INVALID_HANDLE_VALUE;
  }
  return WindowsSecurityCalls().create_file(wide.c_str(), access, share, security, disposition,
                                            flags, nullptr);
}

DWORD AttributesOf(const std::string& path) {
  std::wstring wide;
  if (WidePath(path, wide) != 0) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wide.c_str());
}

// The run's own files: made new (CREATE_NEW fails on any name that exists, a reparse point
// included, which it never follows), held without sharing reading or writing, so that another run
// is refused, but with deleting shared, so that the run can rename the file it holds into place.
// With no descriptor, a new file gets what its folder gives new files.
HANDLE OpenScratch(const std::string& path, std::vector<unsigned char> descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
  return CreateFileUtf8(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, descriptor.empty() ? nullptr : &attributes);
}

int MoveReplacing(const std::string& from, const std::string& to) {
  std::wstring wide_from, wide_to;
  if (int error = WidePath(from, wide_from)) return error;
  if (int error = WidePath(to, wide_to)) return error;
  if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError();
  }
  return 0;
}

int DeleteName(const std::string& path) {
  std::wstring wide;
  if (int error = WidePath(path, wide)) return error;
  return ::DeleteFileW(wide.c_str()) ? 0 : LastError();
}

// An open handle that closes itself unless handed over.
class THandle {
 public:
  explicit THandle(HANDLE handle) : handle_(handle) {}
  ~THandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

TOpenResult Fail(int error, TRefusal refusal = TRefusal::kNone) {
  // Only another open holds a file without sharing: another run, or another program.
  if (error == ERROR_SHARING_VIOLATION && refusal == TRefusal::kNone) refusal = TRefusal::kHeld;
  return TOpenResult{nullptr, error, refusal};
}

TOpenResult Opened(THandle& handle, const std::string& path) {
  return {std::make_unique<TWindowsFile>(handle.release(), path), 0};
}

HANDLE Open(const std::string& path, DWORD share, DWORD disposition) {
  return CreateFileUtf8(path, GENERIC_READ | GENERIC_WRITE, share, disposition,
                        FILE_ATTRIBUTE_NORMAL);
}

// Windows refuses by itself to open a read-only file for writing, but wine maps the attribute to
// permission bits that root does not heed; so the attribute is checked here as well.
int ReadOnlyError(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? ERROR_ACCESS_DENIED : 0;
}

// Why an open failed. Windows says "access denied" for a read-only file and for a folder alike;
// the attributes tell the two apart from a denial by the file's permissions.
TOpenResult OpenFailed(const std::string& path) {
  int error = LastError();
  if (error != ERROR_ACCESS_DENIED) return Fail(error);
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(error, TRefusal::kNotRegular);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Fail(error, TRefusal::kReadOnly);
  return Fail(error);
}

// Information on a file that a run may convert, or the reason it may not. Only files on disk are
// converted: a device such as NUL or a pipe has no size to scan.
TOpenResult ConvertibleFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    return Fail(ERROR_INVALID_FUNCTION, TRefusal::kNotRegular);
  }
  if (!::GetFileInformationByHandle(handle, &info)) return Fail(LastError());
  if (int error = ReadOnlyError(info)) return Fail(error, TRefusal::kReadOnly);
  return {};
}

class TWindowsFileSystem : public TFileSystem {
 public:
  TOpenResult OpenExisting(const std::string& path) override {
    THandle handle(Open(path, 0, OPEN_EXISTING));
    if (!handle.valid()) return OpenFailed(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (TOpenResult refused = ConvertibleFile(handle.get(), info); refused.error != 0) {
      return refused;
    }
    return Opened(handle, path);
  }

  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override {
    // Never created nor emptied here: the target is only replaced, by a move, once the converted
    // file is complete.
    THandle handle(Open(path, 0, OPEN_EXISTING));
    if (!handle.valid()) {
      int error = LastError();
      // A target yet to be made (a missing folder is told when the temporary file is made).
      if (!path.empty() && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        return {nullptr, 0};
      }
      return OpenFailed(path);  // the open's error is still the last one
    }
    // A character device (NUL) takes a target's bytes directly.
    if (::GetFileType(handle.get()) == FILE_TYPE_CHAR) {
      TOpenResult r = Opened(handle, path);
      r.regular = false;
      return r;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (TOpenResult refused = ConvertibleFile(handle.get(), info); refused.error != 0) {
      return refused;
    }
    // The source is held without sharing, so the open above fails for it under any name; this is
    // the same guarantee once more, for a file system that does not enforce sharing.
    if (refuse && *refuse == InfoIdentity(info)) {
      return Fail(ERROR_SHARING_VIOLATION, TRefusal::kSameAsSource);
    }
    return Opened(handle, path);
  }

  TOpenResult OpenShared(const std::string& path) override {
    THandle handle(Open(path, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!handle.valid()) return OpenFailed(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle.get(), &info)) {
      if (int error = ReadOnlyError(info)) return Fail(error, TRefusal::kReadOnly);
    }
    return Opened(handle, path);
  }

  std::optional<TFileIdentity> IdentityOf(const std::string& path) override {
    std::uint64_t links = 0;
    return IdentityAndLinksOf(path, links);
  }

  std::optional<TFileIdentity> IdentityAndLinksOf(const std::string& path,
                                                  std::uint64_t& links) override {
    links = 0;
    // No access is asked for and everything is shared, so that a file another run holds can
    // still be looked up; backup semantics let a folder be opened too.
    THandle handle(CreateFileUtf8(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!handle.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    links = info.nNumberOfLinks;
    return InfoIdentity(info);
  }

  TOpenResult OpenSource(const std::string& path) override {
    // Others may read it too, but no run may open it to convert it in place (which shares
    // nothing), and none may hold it so while this one does.
    THandle handle(
        CreateFileUtf8(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!handle.valid()) return OpenFailed(path);
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
      return Fail(ERROR_INVALID_FUNCTION, TRefusal::kNotRegular);
    }
    return Opened(handle, path);
  }

  TOpenResult OpenForReading(const std::string& path) override {
    THandle handle(CreateFileUtf8(path, GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!handle.valid()) return OpenFailed(path);
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
      return Fail(ERROR_INVALID_FUNCTION, TRefusal::kNotRegular);
    }
    return Opened(handle, path);
  }

  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    std::wstring pattern;
    if (int error = WidePath(path + "\\*", pattern)) return error;
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return LastError();
    int error = 0;
    do {
      std::string name = WideToUtf8(found.cFileName);
      if (name == "." || name == "..") continue;
      DWORD attributes = found.dwFileAttributes;
      // A reparse point (a symbolic link or junction) is not followed, like a link on POSIX.
      TEntryType type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? TEntryType::kLink
                        : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? TEntryType::kFolder
                                                                         : TEntryType::kFile;
      entries.push_back({std::move(name), type, {}});
    } while (::FindNextFileW(find, &found));
    if (LastError() != ERROR_NO_MORE_FILES) error = LastError();
    ::FindClose(find);
    return error;
  }

  int CreateFolder(const std::string& path, TRefusal& refusal) override {
    refusal = TRefusal::kNone;
    std::wstring wide;
    if (int error = WidePath(path, wide)) return error;
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return 0;
    int error = LastError();
    if (error != ERROR_ALREADY_EXISTS) return error;
    DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    // A junction or symbolic link could lead the files written into it anywhere.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      refusal = TRefusal::kUntrustedLink;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      refusal = TRefusal::kUntrustedType;
    }
    return 0;
  }

  TOpenResult CreateScratch(const std::string& path, std::optional<std::uint32_t>) override {
    return Scratch(path, {});
  }

  // A journal, a temporary target or a backup in progress holds the bytes of the file beside it
  // (a new target's: of its source): it gets that file's access list, not its folder's.
  TOpenResult CreateScratchBeside(const std::string& path, std::optional<std::uint32_t>,
                                  const std::optional<TFileOwnership>& beside) override {
    return Scratch(path,
                   beside ? DescriptorBeside(beside->security) : std::vector<unsigned char>());
  }

  TOpenResult OpenLeftover(const std::string& path, bool write) override {
    // A reparse point at the name is opened as itself, not followed, and refused.
    THandle handle(CreateFileUtf8(path, GENERIC_READ | (write ? GENERIC_WRITE : 0),
                                  FILE_SHARE_DELETE, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!handle.valid()) return OpenFailed(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info)) return Fail(LastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail(ERROR_CANT_ACCESS_FILE, TRefusal::kUntrustedLink);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
      return Fail(ERROR_INVALID_FUNCTION, TRefusal::kUntrustedType);
    }
    if (info.nNumberOfLinks > 1) return Fail(ERROR_INVALID_FUNCTION, TRefusal::kUntrustedLinks);
    return Opened(handle, path);
  }

  int Rename(const std::string& from, const std::string& to) override {
    return MoveReplacing(from, to);
  }

  int RenameNoReplace(const std::string& from, const std::string& to) override {
    std::wstring wide_from, wide_to;
    if (int error = WidePath(from, wide_from)) return error;
    if (int error = WidePath(to, wide_to)) return error;
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    int error = LastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? kNameTaken : error;
  }

  int Remove(const std::string& path) override { return DeleteName(path); }

  // NTFS keeps its names in its own journal, and moves are written through: nothing to flush.
  int FlushFolder(const std::string&) override { return 0; }

  std::string FinalPath(const std::string& path) override { return path; }

  // The user running, the Administrators group (which owns what an elevated administrator
  // makes) and SYSTEM.
  std::vector<std::string> TrustedOwners() override {
    static const std::vector<std::string> owners = ReadTrustedOwners();
    return owners;
  }

 private:
  static TOpenResult Scratch(const std::string& path,
                             const std::vector<unsigned char>& descriptor) {
    THandle handle(OpenScratch(path, descriptor));
    if (!handle.valid()) {
      int error = LastError();
      return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                 ? Fail(error, TRefusal::kExists)
                 : Fail(error);
    }
    return Opened(handle, path);
  }

  static std::vector<std::string> ReadTrustedOwners() {
    std::vector<std::string> owners = {"S-1-5-32-544", "S-1-5-18"};
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return owners;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      std::string user = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
      if (!user.empty()) owners.push_back(user);
    }
    ::CloseHandle(token);
    return owners;
  }
};

}  // namespace

TFileSystem& DefaultFileSystem() {
  static TWindowsFileSystem fs;
  return fs;
}

}  // namespace kvt
