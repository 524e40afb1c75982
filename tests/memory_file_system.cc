// SPDX-License-Identifier: MIT
#include "memory_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace kvt::test {

// Keeps a disk in memory as a sorted map from path to shared entry, so several paths can lead to
// one file and an open handle keeps its file alive after the name has gone. The opening methods
// look a path up, apply their own refusals and hand out a TMemoryFile, which works on the entry's
// bytes directly. Holding handles mark the entry as held until they close, and that mark is what
// refuses later opens. Changes are made in the maps first and then passed to Record, which drops
// them until StartRecording has been called.
std::string FolderOf(const std::string& name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

class TMemoryFile : public TFile {
 public:
  TMemoryFile(TMemoryFileSystem& fs, std::shared_ptr<TMemoryFileSystem::TEntry> entry, bool hold,
              std::string path)
      : fs_(fs), entry_(std::move(entry)), hold_(hold), path_(std::move(path)) {
    ++fs_.open_count_;
    if (hold_) entry_->held = true;
  }
  ~TMemoryFile() override {
    // Close empties entry_, so a handle closed by hand is not counted down a second time here.
    if (entry_) Close();
  }

  TIoResult Read(void* data, std::size_t size) override {
    TBytes& b = entry_->bytes;
    std::size_t got = pos_ < b.size() ? std::min<std::size_t>(size, b.size() - pos_) : 0;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos_), got,
                static_cast<std::uint8_t*>(data));
    pos_ += got;
    return TIoResult::Done(got);
  }
  // Reads from several threads at once leave the bytes as they are; a write meanwhile would not.
  std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    const TBytes& b = entry_->bytes;
    if (offset >= b.size()) return TIoResult::Done(0);
    std::size_t got = std::min<std::size_t>(size, b.size() - static_cast<std::size_t>(offset));
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), got,
                static_cast<std::uint8_t*>(data));
    return TIoResult::Done(got);
  }
  bool CanReadAt() override { return true; }
  TIoResult Write(const void* data, std::size_t size) override {
    TBytes& b = entry_->bytes;
    if (pos_ + size > b.size()) b.resize(pos_ + size);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::copy_n(bytes, size, b.begin() + static_cast<std::ptrdiff_t>(pos_));
    fs_.Record({TDiskOp::kWrite, entry_->index, {}, {}, pos_, TBytes(bytes, bytes + size)});
    pos_ += size;
    return TIoResult::Done(size);
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::int64_t to =
        offset + (origin == TSeekOrigin::kCurrent ? static_cast<std::int64_t>(pos_) : 0);
    if (to < 0) return TIoResult::Failed(22);  // EINVAL
    pos_ = static_cast<std::size_t>(to);
    return TIoResult::Done(pos_);
  }
  TIoResult Size() override { return TIoResult::Done(entry_->bytes.size()); }
  TIoResult Close() override {
    if (hold_) entry_->held = false;
    entry_.reset();
    --fs_.open_count_;
    return TIoResult::Done(0);
  }
  std::optional<TFileIdentity> Identity() override { return TFileIdentity{0, entry_->index}; }
  TIoResult Flush() override {
    fs_.Record({TDiskOp::kFlushFile, entry_->index});
    return TIoResult::Done(0);
  }
  // One disk: everything written, by any file, and every name.
  std::optional<TIoResult> FlushFileSystem() override {
    fs_.Record({TDiskOp::kFlushAll});
    return TIoResult::Done(0);
  }
  bool CanFlushFileSystem() override { return true; }
  TIoResult Truncate(std::uint64_t size) override {
    entry_->bytes.resize(static_cast<std::size_t>(size));
    fs_.Record({TDiskOp::kTruncate, entry_->index, {}, {}, size});
    return TIoResult::Done(0);
  }
  std::optional<std::uint32_t> Permissions() override { return 0644; }
  const std::string& Path() const override { return path_; }
  std::optional<TFileOwnership> Ownership() override { return entry_->ownership; }

 private:
  TMemoryFileSystem& fs_;
  std::shared_ptr<TMemoryFileSystem::TEntry> entry_;
  bool hold_;
  std::string path_;
  std::size_t pos_ = 0;
};

// Entries are built by index first and named afterwards, so two names with one index share one
// entry again. A name whose index has no file makes at() throw.
TMemoryFileSystem::TMemoryFileSystem(const TDiskState& state) {
  std::map<std::uint64_t, std::shared_ptr<TEntry>> entries;
  for (const auto& [index, bytes] : state.files) {
    auto entry = std::make_shared<TEntry>();
    entry->bytes = bytes;
    entry->index = index;
    entries[index] = entry;
    // New files must not reuse a restored index: with files 3 and 7, the next one is 8.
    next_index_ = std::max(next_index_, index + 1);
  }
  for (const auto& [name, index] : state.names) files_[name] = entries.at(index);
}

// Replaces the name's entry with a new file under a new index; other names and open handles keep
// the old one. Nothing is recorded here.
void TMemoryFileSystem::Put(const std::string& path, TBytes bytes, bool read_only) {
  auto entry = std::make_shared<TEntry>();
  entry->bytes = std::move(bytes);
  entry->read_only = read_only;
  entry->index = next_index_++;
  files_[path] = entry;
}

const TBytes& TMemoryFileSystem::Get(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) throw std::runtime_error("no file " + path);
  return it->second->bytes;
}

std::vector<std::string> TMemoryFileSystem::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

TDiskState TMemoryFileSystem::StartRecording() {
  TDiskState state;
  for (const auto& [name, entry] : files_) {
    state.names[name] = entry->index;
    state.files[entry->index] = entry->bytes;
  }
  recording_ = true;
  recorded_.clear();
  return state;
}

void TMemoryFileSystem::Record(TDiskOp op) {
  if (recording_) recorded_.push_back(std::move(op));
}

// Looks only at the immediate folder: for "a/b/c" that is "a/b", so marking "a" has no effect on
// it.
bool TMemoryFileSystem::FolderWritable(const std::string& path) const {
  return read_only_folders_.count(FolderOf(path)) == 0;
}

TOpenResult TMemoryFileSystem::Open(const std::string& path, const std::shared_ptr<TEntry>& entry,
                                    bool hold) {
  if (entry->read_only) return {nullptr, kDenied, TRefusal::kReadOnly};
  if (entry->held) return {nullptr, kBusy, TRefusal::kHeld};
  return {std::make_unique<TMemoryFile>(*this, entry, hold, path), 0};
}

TOpenResult TMemoryFileSystem::OpenExisting(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return {nullptr, kNoSuchFile};
  return Open(path, it->second, true);
}

TOpenResult TMemoryFileSystem::OpenTarget(const std::string& path,
                                          std::optional<TFileIdentity> refuse) {
  if (path.empty()) return {nullptr, kNoSuchFile};
  auto it = files_.find(path);
  // A null file with error 0 tells the caller that the target does not exist yet, which is not a
  // failure.
  if (it == files_.end()) return {nullptr, 0};
  // Checked before Open, which would otherwise report a source held by the run as kHeld and hide
  // that both paths are one file.
  if (refuse && refuse->index == it->second->index)
    return {nullptr, kBusy, TRefusal::kSameAsSource};
  return Open(path, it->second, true);
}

// Neither checks nor takes the hold, so it succeeds beside a run that has the file open.
TOpenResult TMemoryFileSystem::OpenShared(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return {nullptr, kNoSuchFile};
  if (it->second->read_only) return {nullptr, kDenied, TRefusal::kReadOnly};
  return {std::make_unique<TMemoryFile>(*this, it->second, false, path), 0};
}

std::optional<TFileIdentity> TMemoryFileSystem::IdentityOf(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return TFileIdentity{0, it->second->index};
}

TOpenResult TMemoryFileSystem::OpenSource(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return {nullptr, kNoSuchFile};
  // A read-only file may be a source; the hold, shared on disk, is modelled as a plain one.
  if (it->second->held) return {nullptr, kBusy, TRefusal::kHeld};
  return {std::make_unique<TMemoryFile>(*this, it->second, true, path), 0};
}

TOpenResult TMemoryFileSystem::OpenForReading(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return {nullptr, kNoSuchFile};
  return {std::make_unique<TMemoryFile>(*this, it->second, false, path), 0};
}

// Relies on the map's order: names below one subfolder stand together, so comparing with the last
// folder lists it once. For "d", the files "d/a.img", "d/e/f.img" and "d/e/g.img" give "a.img" and
// "e". Results are appended to `entries`.
int TMemoryFileSystem::ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) {
  const std::string prefix = path + "/";
  std::string last_folder;
  bool any = false;
  for (const auto& [name, entry] : files_) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    any = true;
    std::string rest = name.substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      entries.push_back({rest, TEntryType::kFile});
    } else if (rest.substr(0, slash) != last_folder) {
      last_folder = rest.substr(0, slash);
      entries.push_back({last_folder, TEntryType::kFolder});
    }
  }
  return any ? 0 : kNoSuchFile;
}

void TMemoryFileSystem::Link(const std::string& path, const std::string& existing) {
  files_[path] = files_.at(existing);
}

TOpenResult TMemoryFileSystem::CreateScratch(const std::string& path,
                                             std::optional<std::uint32_t>) {
  if (files_.count(path) != 0) return {nullptr, kExistsError, TRefusal::kExists};
  if (!FolderWritable(path)) return {nullptr, kDenied};
  Put(path, {});
  auto it = files_.find(path);
  // Put records nothing, so the new name is recorded here, before the handle can record any write
  // to it.
  Record({TDiskOp::kLink, it->second->index, path});
  return Open(path, it->second, true);
}

TOpenResult TMemoryFileSystem::OpenLeftover(const std::string& path, bool write) {
  auto it = files_.find(path);
  if (it == files_.end()) return {nullptr, kNoSuchFile};
  if (it->second->held) return {nullptr, kBusy, TRefusal::kHeld};
  // Read-only matters only when writing; a leftover opened just to be read still takes the hold.
  if (write && it->second->read_only) return {nullptr, kDenied, TRefusal::kReadOnly};
  return {std::make_unique<TMemoryFile>(*this, it->second, true, path), 0};
}

void TMemoryFileSystem::SetOwnership(const std::string& path, const TFileOwnership& ownership) {
  files_.at(path)->ownership = ownership;
}

int TMemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  auto it = files_.find(from);
  if (it == files_.end()) return kNoSuchFile;
  if (!FolderWritable(from) || !FolderWritable(to)) return kDenied;
  // The pointer is copied because erasing invalidates the iterator. An existing file at `to` loses
  // that name, and a hold moves along with the renamed entry.
  std::shared_ptr<TEntry> entry = it->second;
  files_.erase(it);
  files_[to] = entry;
  Record({TDiskOp::kOldNameGone, entry->index, from, to});
  Record({TDiskOp::kNewNameMade, entry->index, from, to});
  return 0;
}

int TMemoryFileSystem::Remove(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return kNoSuchFile;
  if (!FolderWritable(path)) return kDenied;
  files_.erase(it);
  Record({TDiskOp::kRemove, 0, path});
  return 0;
}

int TMemoryFileSystem::FlushFolder(const std::string& path) {
  Record({TDiskOp::kFlushFolder, 0, path});
  return 0;
}

}  // namespace kvt::test
