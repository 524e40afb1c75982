// Which file a name on the command line stands for, so that a file named twice, under the same
// name or another (a relative path, a symbolic or hard link), is converted only once.
#ifndef KVT_CLI_FILE_IDENTITY_H_
#define KVT_CLI_FILE_IDENTITY_H_

#include <optional>
#include <string>

#include "file_system.h"

namespace kvt {

// The identity of the file that `path` names, symbolic links followed: the device and inode on
// POSIX, the volume serial number and file index on Windows. Nothing when the file cannot be
// looked up (it is missing, or a link loops).
std::optional<TFileIdentity> FileIdentityOf(const std::string& path);

}  // namespace kvt

#endif  // KVT_CLI_FILE_IDENTITY_H_
