// SPDX-License-Identifier: MIT
// Text at the Windows boundary. Inside the program every string is UTF-8; the system's wide
// calls take UTF-16. Nothing here goes through the ANSI code page, whose "best fit" mapping would
// turn a character it lacks into a look-alike (a fullwidth "ｃ" into "c", "é" into "e", "¥" into a
// backslash under code page 932) and so name another file.
#ifndef KVT_ENGINE_WINDOWS_TEXT_H_
#define KVT_ENGINE_WINDOWS_TEXT_H_

#include <optional>
#include <string>

namespace kvt {

// UTF-8 to UTF-16. Nothing when `text` is not valid UTF-8: a byte sequence is never guessed at.
std::optional<std::wstring> Utf8ToWide(const std::string& text);

// UTF-16 to UTF-8. A lone surrogate, which no file name made of text holds, becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);

// The name to give the system's wide file calls for `path` (UTF-8). When the absolute form of
// the path (GetFullPathNameW) has MAX_PATH characters or more, that form is given with the
// "\\?\" prefix ("\\?\UNC\" for a share), which lifts the limit; a path already written with
// "\\?\" is passed on unchanged, and a shorter one as it is. Returns 0, or the system's error
// code: ERROR_NO_UNICODE_TRANSLATION for a path that is not UTF-8.
int WidePath(const std::string& path, std::wstring& wide);

}  // namespace kvt

#endif  // KVT_ENGINE_WINDOWS_TEXT_H_
