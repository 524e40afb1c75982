// Windows files. A run opens its files without sharing, so the system itself keeps every other
// open away while the run holds them: a file held elsewhere cannot be converted, and a target that
// is the source under another name fails to open instead of being emptied. The checksum pass opens
// its file with reading and writing shared.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>
#include <utility>

#include "file_system.h"
#include "windows_text.h"

namespace kvt {

TIoError SystemIoError(int system_code) {
  // The low Windows codes are the ones the run-time library's table was written for:
  // ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3), ERROR_TOO_MANY_OPEN_FILES (4) and
  // ERROR_ACCESS_DENIED (5). Every other system code is shown by its number, including those that
  // happen to equal the run's own codes (100, 101), which mean something else to the system.
  if (system_code >= 2 && system_code <= 5) return TIoError(system_code, IoErrorText(system_code));
  return TIoError(system_code, "I/O error " + std::to_string(system_code));
}

namespace {

int LastError() { return static_cast<int>(::GetLastError()); }

// One call moves at most this much; callers continue short transfers.
constexpr std::size_t kMaxTransfer = std::numeric_limits<DWORD>::max();

DWORD Clamp(std::size_t size) {
  return static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
}

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

class TWindowsFile : public TFile {
 public:
  explicit TWindowsFile(HANDLE handle) : handle_(handle) {}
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
    return IdentityOf(info);
  }

 private:
  HANDLE handle_;
};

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

TOpenResult Fail(int error) { return TOpenResult{nullptr, error}; }

TOpenResult Opened(THandle& handle) {
  return {std::make_unique<TWindowsFile>(handle.release()), 0};
}

// Every call that names a file takes its name through WidePath: UTF-8 made UTF-16 exactly, never
// through the ANSI code page, and a long name given the "\\?\" prefix. A name that cannot be
// converted fails the call with that reason, as the system's own refusals do.
HANDLE Open(const std::string& path, DWORD share, DWORD disposition) {
  std::wstring wide;
  if (int error = WidePath(path, wide)) {
    ::SetLastError(static_cast<DWORD>(error));
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Windows refuses by itself to open a read-only file for writing, but wine maps the attribute to
// permission bits that root does not heed; so the attribute is checked here as well.
int ReadOnlyError(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? ERROR_ACCESS_DENIED : 0;
}

// Information on a file that a run may convert, or the reason it may not. Only files on disk are
// converted: a device such as NUL or a pipe has no size to scan.
int ConvertibleFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return ERROR_INVALID_FUNCTION;
  if (!::GetFileInformationByHandle(handle, &info)) return LastError();
  return ReadOnlyError(info);
}

class TWindowsFileSystem : public TFileSystem {
 public:
  TOpenResult OpenExisting(const std::string& path) override {
    THandle handle(Open(path, 0, OPEN_EXISTING));
    if (!handle.valid()) return Fail(LastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (int error = ConvertibleFile(handle.get(), info)) return Fail(error);
    return Opened(handle);
  }

  TOpenResult Create(const std::string& path, std::optional<TFileIdentity> refuse) override {
    // Opened, not truncated yet: only once the file is known to be neither read-only nor the
    // source under another name is it emptied.
    THandle handle(Open(path, 0, OPEN_ALWAYS));
    if (!handle.valid()) return Fail(LastError());
    // A character device (NUL) may take a target's bytes; it has nothing to empty.
    if (::GetFileType(handle.get()) == FILE_TYPE_CHAR) return Opened(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (int error = ConvertibleFile(handle.get(), info)) return Fail(error);
    // The source is held without sharing, so the open above fails for it under any name; this is
    // the same guarantee once more, for a file system that does not enforce sharing.
    if (refuse && *refuse == IdentityOf(info)) return Fail(ERROR_SHARING_VIOLATION);
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle.get())) {
      return Fail(LastError());
    }
    return Opened(handle);
  }

  TOpenResult OpenShared(const std::string& path) override {
    THandle handle(Open(path, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!handle.valid()) return Fail(LastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle.get(), &info)) {
      if (int error = ReadOnlyError(info)) return Fail(error);
    }
    return Opened(handle);
  }
};

}  // namespace

TFileSystem& DefaultFileSystem() {
  static TWindowsFileSystem fs;
  return fs;
}

}  // namespace kvt
