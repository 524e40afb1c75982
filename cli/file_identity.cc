#include "file_identity.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "windows_text.h"
#else
#include <sys/stat.h>
#endif

namespace kvt {

#if defined(_WIN32)

std::optional<TFileIdentity> FileIdentityOf(const std::string& path) {
  // No access is asked for and everything is shared, so that a file another run holds can still
  // be looked up; backup semantics let a folder be opened too.
  std::wstring wide;
  if (WidePath(path, wide) != 0) return std::nullopt;
  HANDLE handle =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  return TFileIdentity{info.dwVolumeSerialNumber,
                       (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

#else

std::optional<TFileIdentity> FileIdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TFileIdentity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

#endif

}  // namespace kvt
