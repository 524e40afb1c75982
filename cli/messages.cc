// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cctype>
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

// Characters that show nothing, or end a line, or make others show as something else: C1
// controls (which a terminal may act on), the characters that reorder bidirectional text (an
// override turns "gpj.img" into "img.jpg"), Unicode's format characters (U+200B, U+FEFF, ...),
// its separators but the ordinary space (U+00A0 reads as a space, U+2028 and U+2029 end a line
// for many readers), and the other characters that Unicode says to draw as nothing (the Hangul
// fillers, variation selectors, tags). Shown raw, two names that differ only by them would
// print alike.
bool IsInvisible(char32_t c) {
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& range : kRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// Whether what starts at text[i] would read as one of the escapes a name can need where names
// hold no control characters (Windows): another backslash, \xHH, \uHHHH or \UHHHHHHHH.
bool StartsEscape(const std::string& text, std::size_t i) {
  auto hex = [&](std::size_t digits) {
    if (i + 1 + digits > text.size()) return false;
    for (std::size_t k = i + 1; k <= i + digits; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
    }
    return true;
  };
  if (i >= text.size()) return false;
  switch (text[i]) {
    case '\\':
      return true;
    case 'x':
      return hex(2);
    case 'u':
      return hex(4);
    case 'U':
      return hex(8);
    default:
      return false;
  }
}

}  // namespace

std::string Escaped(const std::string& text, bool every_backslash) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = Utf8Length(text, i);
    char escape[12];
    if (n > 1 && IsInvisible(CodePoint(text, i, n))) {
      char32_t c = CodePoint(text, i, n);
      std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08X" : "\\u%04X",
                    static_cast<unsigned>(c));
      out += escape;
      i += n;
      continue;
    }
    if (b == '\\') {
      out += every_backslash || StartsEscape(text, i + 1) ? "\\\\" : "\\";
    } else if (b >= 0x20 && b != 0x7F && n != 0) {
      out.append(text, i, n);
      i += n;
      continue;
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      out += escape;
    }
    ++i;
  }
  return out;
}

std::string Printable(const std::string& text) {
  // Where the backslash separates folders (Windows), names hold no control characters: a
  // backslash is doubled only where it could be read as the start of an escape they can need,
  // so that paths stay legible and still print distinctly.
  return Escaped(text, kSeparator == '/');
}

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    if ((n = Utf8Length(text, i)) == 0) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string WrongCaseWords(const std::string& path) {
  return "the extension '" + path.substr(path.rfind('.')) +
         "' is not in lower case (rename the file, or give --ignore-case)";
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
    // A known extension in another case is no contradiction to the words below: it is said so.
    if (SourceKindOf(Lower(notice.path))) return "not converted: " + WrongCaseWords(notice.path);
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

std::string IoErrorLine(const TIoError& error, const std::string& other) {
  return std::string(OperationWords(error.operation())) + " '" + other +
         "': " + (error.reason().empty() ? std::string(error.what()) : error.reason());
}

}  // namespace kvt::cli_detail
