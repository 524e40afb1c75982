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

// A file name or message as it may be shown on one line of a terminal. Names are UTF-8 on every
// platform (on Windows they are made so from the system's wide calls). Control characters (C0,
// DEL, C1), bidirectional formatting characters, and bytes that are not UTF-8, are written as
// escapes (\n, \t, \xFF, \u202E), so that a name with a newline cannot split a message or forge
// another. Anything else is shown as it is.
std::string Printable(const std::string& text);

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

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_MESSAGES_H_
