#include "memory_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace kvt::test {

class TMemoryFile : public TFile {
 public:
  TMemoryFile(TMemoryFileSystem& fs, std::shared_ptr<TMemoryFileSystem::TEntry> entry, bool hold,
              std::string path)
      : fs_(fs), entry_(std::move(entry)), hold_(hold), path_(std::move(path)) {
    ++fs_.open_count_;
    if (hold_) entry_->held = true;
  }
  ~TMemoryFile() override {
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
  TIoResult Write(const void* data, std::size_t size) override {
    TBytes& b = entry_->bytes;
    if (pos_ + size > b.size()) b.resize(pos_ + size);
    std::copy_n(static_cast<const std::uint8_t*>(data), size,
                b.begin() + static_cast<std::ptrdiff_t>(pos_));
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
  const std::string& Path() const override { return path_; }

 private:
  TMemoryFileSystem& fs_;
  std::shared_ptr<TMemoryFileSystem::TEntry> entry_;
  bool hold_;
  std::string path_;
  std::size_t pos_ = 0;
};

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

TOpenResult TMemoryFileSystem::Create(const std::string& path,
                                      std::optional<TFileIdentity> refuse) {
  if (path.empty()) return {nullptr, kNoSuchFile};
  auto it = files_.find(path);
  if (it == files_.end()) {
    Put(path, {});
    it = files_.find(path);
  } else if (refuse && refuse->index == it->second->index) {
    return {nullptr, kBusy, TRefusal::kSameAsSource};
  }
  TOpenResult r = Open(path, it->second, true);
  if (r.file) it->second->bytes.clear();
  return r;
}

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

void TMemoryFileSystem::Link(const std::string& path, const std::string& existing) {
  files_[path] = files_.at(existing);
}

}  // namespace kvt::test
