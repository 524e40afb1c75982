// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdio>
#include <string>

#include "file_names.h"

namespace kvt::cli_detail {
namespace {

// The length of the UTF-8 sequence that starts at text[i], or 0 when none does.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto tail = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < text.size() && byte(k) >= low && byte(k) <= high;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
  if (n == 0) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (!tail(i + 1, low, high)) return 0;
  for (std::size_t k = i + 2; k < i + n; ++k) {
    if (!tail(k, 0x80, 0xBF)) return 0;
  }
  return n;
}

// The code point of the valid UTF-8 sequence of `n` bytes at text[i].
char32_t CodePoint(const std::string& text, std::size_t i, std::size_t n) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 1) return byte(0);
  char32_t c = byte(0) & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// C1 control characters, and the characters that reorder bidirectional text: shown raw, they
// could make a terminal act, or make a name read as another (an override turning
// "gpj.img" into "img.jpg").
bool IsHiddenFormatting(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// A file name or message as it may be shown on one line of a terminal. Names are UTF-8 on every
// platform (on Windows they are made so from the system's wide calls). Control characters (C0,
// DEL, C1), bidirectional formatting characters, and bytes that are not UTF-8, are written as
// escapes (\n, \t, \xFF, \u202E), so that a name with a newline cannot split a message or forge
// another. Anything else is shown as it is.
std::string Printable(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = Utf8Length(text, i);
    if (n > 1 && IsHiddenFormatting(CodePoint(text, i, n))) {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(CodePoint(text, i, n)));
      out += escape;
      i += n;
      continue;
    }
    if (b >= 0x20 && b != 0x7F && n != 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
    ++i;
  }
  return out;
}

// The words for what failed. A script can tell which argument failed by the FILE part, which
// names the source or the target exactly as it was given.
const char* OperationWords(TFileOperation operation) {
  switch (operation) {
    case TFileOperation::kOpen:
      return "cannot open";
    case TFileOperation::kCreate:
      return "cannot create";
    case TFileOperation::kRead:
      return "read failed";
    case TFileOperation::kWrite:
      return "write failed";
    case TFileOperation::kSeek:
      return "seek failed";
    case TFileOperation::kSize:
      return "cannot get the size";
    case TFileOperation::kClose:
      return "close failed";
    case TFileOperation::kFlush:
      return "flush to disk failed";
    case TFileOperation::kTruncate:
      return "truncate failed";
    case TFileOperation::kRename:
      return "rename failed";
    case TFileOperation::kRemove:
      return "remove failed";
  }
  return "failed";
}

// Why a name found beside a file, or on the way to it, is not trusted: another user who may write
// the folder could have put it there.
std::string DistrustWords(const TNotice& notice) {
  const char* why = "";
  switch (notice.refusal) {
    case TRefusal::kUntrustedLink:
      why = "it is a symbolic link";
      break;
    case TRefusal::kUntrustedType:
      why = "it is not a regular file";
      break;
    case TRefusal::kUntrustedLinks:
      why = "it has more than one name (a hard link)";
      break;
    case TRefusal::kUntrustedOwner:
      why = "it belongs to another user";
      break;
    case TRefusal::kUntrustedWritable:
      why = "others than its owner may write it";
      break;
    default:
      break;
  }
  std::string what = notice.leftover.empty() || notice.leftover == notice.path
                         ? std::string("it")
                         : "'" + notice.leftover + "' beside it";
  return what + " is not trusted: " + why + "; nothing was changed (remove it if it is yours)";
}

std::string RefusalWords(const TNotice& notice) {
  switch (notice.refusal) {
    case TRefusal::kHeld:
      return "in use by another run or program";
    case TRefusal::kReadOnly:
      return "read-only file";
    case TRefusal::kNotRegular:
      return "not a regular file";
    case TRefusal::kSameAsSource:
      return kIsTheSource;
    case TRefusal::kPseudoFile:
      return "not a regular file (a file of the kernel's pseudo file system)";
    case TRefusal::kExists:
      return "a file of that name exists (--force replaces it)";
    case TRefusal::kChanged:
      return "it changed since it was listed (another file, or a link, was put in its place)";
    case TRefusal::kUntrustedLink:
    case TRefusal::kUntrustedType:
    case TRefusal::kUntrustedLinks:
    case TRefusal::kUntrustedOwner:
    case TRefusal::kUntrustedWritable:
      return DistrustWords(notice);
    case TRefusal::kNone:
      break;
  }
  if (notice.error != 0) {
    const std::string reason = SystemErrorReason(notice.error);
    if (notice.leftover.empty() || notice.leftover == notice.path) return reason;
    return "'" + notice.leftover + "' beside it: " + reason + "; nothing was changed";
  }
  return "cannot tell whether it is the source";
}

std::string ExtensionList() {
  std::string list;
  const std::size_t count = std::size(kFileKinds);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += i + 1 == count ? " or " : ", ";
    list += kFileKinds[i].extension;
  }
  return list;
}

// One line on standard error per file not converted: "kvtconvert: FILE: WHAT: WHY".
std::string NoticeLine(const TNotice& notice) {
  if (notice.kind == TNoticeKind::nkBadExtension) {
    return "file extension must be LAY, IMI or IMG";
  }
  if (notice.kind == TNoticeKind::nkLooksConverted) {
    return "not converted: it looks converted already (its checksum holds); --again converts it "
           "anyway";
  }
  if (notice.kind == TNoticeKind::nkForeignJournal) {
    return "cannot roll back an interrupted conversion: the journal " + JournalPath(notice.path) +
           " does not belong to this file (another file, size, or damage); neither was changed";
  }
  return std::string(OperationWords(notice.operation)) + ": " + RefusalWords(notice);
}

std::string IoErrorLine(const TIoError& error) {
  // The system's own wording where the system failed; the run's own texts ("Disk full") else.
  return std::string(OperationWords(error.operation())) + ": " +
         (error.reason().empty() ? std::string(error.what()) : error.reason());
}

}  // namespace kvt::cli_detail
