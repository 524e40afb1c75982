// Files held in memory, behaving as the engine expects of a platform: exclusive opens for the run,
// read-only files refused, and a count of what is open so tests can see that nothing leaks.
#ifndef KVT_TESTS_MEMORY_FILE_SYSTEM_H_
#define KVT_TESTS_MEMORY_FILE_SYSTEM_H_

#include <map>
#include <memory>
#include <string>

#include "file_system.h"
#include "test_files.h"

namespace kvt::test {

// Error codes the memory file system reports (POSIX numbers, so the texts read naturally).
inline constexpr int kNoSuchFile = 2;  // ENOENT
inline constexpr int kBusy = 16;       // EBUSY
inline constexpr int kDenied = 13;     // EACCES

class TMemoryFileSystem : public TFileSystem {
 public:
  struct TEntry {
    TBytes bytes;
    bool read_only = false;
    bool held = false;  // opened by a run
    std::uint64_t index = 0;
  };

  void Put(const std::string& path, TBytes bytes, bool read_only = false);
  const TBytes& Get(const std::string& path) const;
  bool Exists(const std::string& path) const { return files_.count(path) != 0; }
  int open_count() const { return open_count_; }

  TOpenResult OpenExisting(const std::string& path) override;
  TOpenResult Create(const std::string& path, std::optional<TFileIdentity> refuse) override;
  TOpenResult OpenShared(const std::string& path) override;
  std::optional<TFileIdentity> IdentityOf(const std::string& path) override;

  // Makes `path` a second name of the file `existing` (a hard link).
  void Link(const std::string& path, const std::string& existing);

 private:
  friend class TMemoryFile;
  TOpenResult Open(const std::string& path, const std::shared_ptr<TEntry>& entry, bool hold);

  std::map<std::string, std::shared_ptr<TEntry>> files_;
  std::uint64_t next_index_ = 1;
  int open_count_ = 0;
};

}  // namespace kvt::test

#endif  // KVT_TESTS_MEMORY_FILE_SYSTEM_H_
