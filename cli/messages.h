// SPDX-License-Identifier: MIT
// How the command line words what it says: names made printable, and the words for what failed.
#ifndef KVT_CLI_MESSAGES_H_
#define KVT_CLI_MESSAGES_H_

#include <string>

#include "conversion.h"
#include "file_system.h"

namespace kvt::cli_detail {

inline constexpr char kProgram[] = "kvtconvert";

#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// `text` as one line that shows every character it holds, and that reads back as `text` alone:
// a backslash is written "\\", a line break "\n", a tab "\t", any other control character
// below 0x20 or DEL, and each byte that is not UTF-8, "\xHH"; a character that shows nothing or
// ends a line (C1 controls, bidirectional and other format characters, separators but the
// space: U+200B, U+FEFF, U+2028, ...) "\uHHHH", or "\UHHHHHHHH" past U+FFFF. Anything else
// is written as it is. Without `every_backslash`, which only serves where names hold no control
// characters (Windows), a backslash is doubled only where what follows it would read as one of
// the other escapes (a backslash, \xHH, \uHHHH, \UHHHHHHHH): C:\Users\new stays as it is.
std::string Escaped(const std::string& text, bool every_backslash);

// A file name or message as it may be shown on one line of a terminal: Escaped, so that a name
// with a newline cannot split a message or forge another, and two names never print alike.
// Names are UTF-8 on every platform (on Windows they are made so from the system's wide calls).
// Where the backslash separates folders (Windows), it is doubled only before what would read as
// an escape a name there can need.
std::string Printable(const std::string& text);

// Whether `text` is UTF-8 throughout.
bool IsUtf8(const std::string& text);

// `text` with the letters A to Z in lower case.
std::string Lower(std::string text);

// Why a file whose extension is a known one in another case (SURVEY.IMG) is not taken, without
// --ignore-case: "the extension '.IMG' is not in lower case (rename the file, or give
// --ignore-case)".
std::string WrongCaseWords(const std::string& path);

// The words for what failed. A script can tell which argument failed by the FILE part, which
// names the source or the target exactly as it was given.
const char* OperationWords(TFileOperation operation);

inline constexpr char kIsTheSource[] =
    "it is the source itself (to convert a file in place, leave out -o)";

// Why a name found beside a file, or on the way to it, is not trusted: another user who may write
// the folder could have put it there.
std::string DistrustWords(const TNotice& notice);

std::string RefusalWords(const TNotice& notice);

// The extensions of the kinds of file converted, as messages list them: ".img, .imi or .lay".
std::string ExtensionList();

// One line on standard error per file not converted: "kvtconvert: FILE: WHAT: WHY".
std::string NoticeLine(const TNotice& notice);

std::string IoErrorLine(const TIoError& error);
// The same for a failure on `other`, a file that is not the one the line names:
// "WHAT 'OTHER': WHY".
std::string IoErrorLine(const TIoError& error, const std::string& other);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_MESSAGES_H_
