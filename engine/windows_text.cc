// SPDX-License-Identifier: MIT
#include "windows_text.h"

#include <windows.h>

#include <climits>
#include <utility>

namespace kvt {

std::optional<std::wstring> Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                            length) != length) {
    return std::nullopt;
  }
  return wide;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

int WidePath(const std::string& path, std::wstring& wide) {
  std::optional<std::wstring> decoded = Utf8ToWide(path);
  if (!decoded) return ERROR_NO_UNICODE_TRANSLATION;
  wide = std::move(*decoded);
  // An empty name goes to the system as it is, which refuses it as it always has.
  if (wide.empty() || wide.starts_with(L"\\\\?\\")) return 0;
  // The length that counts is the absolute one: a short relative name in a deep folder is long.
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return static_cast<int>(::GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return static_cast<int>(::GetLastError());
  full.resize(length);
  if (full.size() < MAX_PATH) return 0;  // the name as written serves
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    wide = std::move(full);  // a device, or already in the long form
  } else if (full.starts_with(L"\\\\")) {
    wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  } else {
    wide = L"\\\\?\\" + full;
  }
  return 0;
}

}  // namespace kvt
