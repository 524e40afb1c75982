// SPDX-License-Identifier: MIT
// Files held in memory, behaving as the engine expects of a platform: exclusive opens for the run,
// read-only files refused, and a count of what is open so tests can see that nothing leaks.
//
// It can also record, from a chosen moment, every change a run makes that a disk would have to
// store (writes, size changes, names made, renamed and removed) together with the flushes that
// make them durable, so that a test can build what a disk may hold after a power cut at any
// point (tests/crash_test.cc).
#ifndef KVT_TESTS_MEMORY_FILE_SYSTEM_H_
#define KVT_TESTS_MEMORY_FILE_SYSTEM_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_system.h"
#include "test_files.h"

namespace kvt::test {

// Error codes the memory file system reports (POSIX numbers, so the texts read naturally).
inline constexpr int kNoSuchFile = 2;    // ENOENT
inline constexpr int kBusy = 16;         // EBUSY
inline constexpr int kExistsError = 17;  // EEXIST
#if defined(_WIN32)
inline constexpr int kDenied = 5;  // ERROR_ACCESS_DENIED
#else
inline constexpr int kDenied = 13;  // EACCES
#endif

// What a disk holds: names leading to files (by index), and the files' bytes.
struct TDiskState {
  std::map<std::string, std::uint64_t> names;
  std::map<std::uint64_t, TBytes> files;
};

// One change that a disk stores, or one flush. A rename is two changes, each of them stored with
// its own folder: the old name gone, then the new name made.
struct TDiskOp {
  enum TKind {
    kWrite,
    kTruncate,
    kFlushFile,
    kLink,
    kOldNameGone,
    kNewNameMade,
    kRemove,
    kFlushFolder,
    kFlushAll
  };
  TKind kind;
  std::uint64_t index = 0;  // kWrite, kTruncate, kFlushFile, kLink; the file renamed
  // kLink, kRemove, kFlushFolder (a name in the folder); the old name of a rename
  std::string name{};
  std::string to{};          // the new name of a rename
  std::uint64_t offset = 0;  // kWrite; kTruncate: the size
  TBytes bytes{};            // kWrite
};

// The folder part of a name ("" for a bare name).
std::string FolderOf(const std::string& name);

class TMemoryFileSystem : public TFileSystem {
 public:
  struct TEntry {
    TBytes bytes;
    bool read_only = false;
    bool held = false;  // opened by a run
    std::uint64_t index = 0;
    // Who owns it, for the rules on leftovers; none: ownership is not told, as on a platform
    // without owners.
    std::optional<TFileOwnership> ownership;
  };

  TMemoryFileSystem() = default;
  // A file system holding exactly `state`, as after a restart.
  explicit TMemoryFileSystem(const TDiskState& state);

  void Put(const std::string& path, TBytes bytes, bool read_only = false);
  const TBytes& Get(const std::string& path) const;
  bool Exists(const std::string& path) const { return files_.count(path) != 0; }
  int open_count() const { return open_count_; }
  // Every name, for checks that nothing was left behind.
  std::vector<std::string> Names() const;
  // Names in `folder` can no longer be made, renamed or removed (a folder without write
  // permission).
  void SetFolderReadOnly(const std::string& folder) { read_only_folders_.insert(folder); }
  // Who owns the file at `path` from now on.
  void SetOwnership(const std::string& path, const TFileOwnership& ownership);
  // The owners TrustedOwners() names (none by default: ownership is not told).
  void SetTrustedOwners(std::vector<std::string> owners) { trusted_owners_ = std::move(owners); }

  // The state now, and from now on a record of every change and flush.
  TDiskState StartRecording();
  const std::vector<TDiskOp>& recorded() const { return recorded_; }

  TOpenResult OpenExisting(const std::string& path) override;
  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override;
  TOpenResult OpenShared(const std::string& path) override;
  // Made new: a name that exists is refused with kExists.
  TOpenResult CreateScratch(const std::string& path,
                            std::optional<std::uint32_t> permissions) override;
  TOpenResult OpenLeftover(const std::string& path, bool write) override;
  std::vector<std::string> TrustedOwners() override { return trusted_owners_; }
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return Exists(to) ? kNameTaken : Rename(from, to);
  }
  int Remove(const std::string& path) override;
  int FlushFolder(const std::string& path) override;
  std::string FinalPath(const std::string& path) override { return path; }
  std::optional<TFileIdentity> IdentityOf(const std::string& path) override;
  TOpenResult OpenSource(const std::string& path) override;
  // Folders need no making: a file's path makes its folders.
  int CreateFolder(const std::string&, TRefusal& refusal) override {
    refusal = TRefusal::kNone;
    return 0;
  }
  TOpenResult OpenForReading(const std::string& path) override;
  // Folders are the paths' prefixes up to a "/": a file "d/e/f.img" makes the folders "d" and
  // "d/e".
  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override;

  // Makes `path` a second name of the file `existing` (a hard link).
  void Link(const std::string& path, const std::string& existing);

 private:
  friend class TMemoryFile;
  TOpenResult Open(const std::string& path, const std::shared_ptr<TEntry>& entry, bool hold);
  void Record(TDiskOp op);
  bool FolderWritable(const std::string& path) const;

  std::map<std::string, std::shared_ptr<TEntry>> files_;
  std::set<std::string> read_only_folders_;
  std::vector<std::string> trusted_owners_;
  std::uint64_t next_index_ = 1;
  int open_count_ = 0;
  bool recording_ = false;
  std::vector<TDiskOp> recorded_;
};

}  // namespace kvt::test

#endif  // KVT_TESTS_MEMORY_FILE_SYSTEM_H_
