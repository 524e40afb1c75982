// SPDX-License-Identifier: MIT
// What a run trusts of the names it finds beside a file. Archives live in folders that others may
// write (a group's share, a 1777 folder, a USB disk), and another user of such a folder can plant
// any name there: a journal that would "roll back" chosen bytes into a file they cannot write, a
// temporary file that would receive the converted output and stay theirs, a link that would
// redirect a write. So a leftover is believed only when its maker could have written the file
// itself, and a run makes its own files new and exclusively, never through a link.
#ifndef KVT_ENGINE_TRUST_H_
#define KVT_ENGINE_TRUST_H_

#include <optional>
#include <string>
#include <vector>

#include "file_system.h"

namespace kvt {

// Whether a leftover of the ownership `leftover`, found beside a file of the ownership `file`
// (none: no such file yet), may be applied, taken over or removed: a regular file of one name,
// owned by the file's owner or by one of `trusted` (the runner, root), that nobody else may write.
// kNone when it may; else the first reason against it (kUntrustedType, kUntrustedLinks,
// kUntrustedOwner, kUntrustedWritable). Ownership that cannot be told is trusted: the platform
// then has no owners to tell apart.
TRefusal TrustOf(const std::optional<TFileOwnership>& leftover,
                 const std::optional<TFileOwnership>& file,
                 const std::vector<std::string>& trusted);

// Opens the leftover at `path` for `write` and judges it against `file` (none: no such file).
// Returns the open file when it is trusted; otherwise no file, with the refusal (error 0) or the
// error that kept it from being opened ("not found" when there is none).
TOpenResult OpenTrustedLeftover(TFileSystem& fs, const std::string& path, bool write, TFile* file);

// Creates the run's own file at `path` (CreateScratch) beside `file` (none: beside no file of
// its own yet, as a new target). A leftover of that name is removed first when it is trusted,
// the creation then tried again; an untrusted one is left as it is and the result carries its
// refusal (error 0), which concerns the name `path`. Its group's bits are meant for the group of
// `bits_of`, the file its permissions come from (`file` when none is given): it takes that group,
// or its group gets no more than everybody else.
TOpenResult CreateBeside(TFileSystem& fs, const std::string& path,
                         std::optional<std::uint32_t> permissions, TFile* file,
                         TFile* bits_of = nullptr);

}  // namespace kvt

#endif  // KVT_ENGINE_TRUST_H_
