// SPDX-License-Identifier: MIT
#include "fault_file_system.h"

#include "form_design.h"

#include <algorithm>
#include <memory>

namespace kvt::test {

// Counts the calls that a run makes to a file system and to the files opened through it, and
// disturbs those the plan picks. The opens overridden here go through Open, which wraps the
// resulting file in a TFaultyFile, so calls on the file system and on its files meet in the same
// Hit and share one numbering. A call that Hit does not pick goes to the target underneath
// unchanged. The wrappers also keep the count of open files, which TWatchingSink consults, along
// with whether a fault has struck, as reports come in.
const char* FileOpName(TFileOp op) {
  switch (op) {
    case TFileOp::kOpenExisting:
      return "open";
    case TFileOp::kOpenTarget:
      return "open target";
    case TFileOp::kOpenShared:
      return "open shared";
    case TFileOp::kCreateScratch:
      return "create scratch";
    case TFileOp::kRename:
      return "rename";
    case TFileOp::kRemove:
      return "remove";
    case TFileOp::kFlushFolder:
      return "flush folder";
    case TFileOp::kIdentity:
      return "identity";
    case TFileOp::kRead:
      return "read";
    case TFileOp::kWrite:
      return "write";
    case TFileOp::kSeek:
      return "seek";
    case TFileOp::kSize:
      return "size";
    case TFileOp::kClose:
      return "close";
    case TFileOp::kFlush:
      return "flush";
    case TFileOp::kTruncate:
      return "truncate";
    case TFileOp::kPermissions:
      return "permissions";
  }
  // Reached only by a value outside the enumerators: with no default, the switch names each of
  // them.
  return "?";
}

const char* FaultName(TFault fault) {
  switch (fault) {
    case TFault::kError:
      return "error";
    case TFault::kNoProgress:
      return "no progress";
    case TFault::kShort:
      return "short";
    case TFault::kInterrupted:
      return "interrupted";
  }
  return "?";
}

// Hit asks this before disturbing, so a call the fault cannot happen to passes untouched but still
// takes up a number.
bool Applies(TFault fault, TFileOp op) {
  bool transfer = op == TFileOp::kRead || op == TFileOp::kWrite;
  switch (fault) {
    case TFault::kError:
      return true;
    case TFault::kNoProgress:
      return op == TFileOp::kWrite;
    case TFault::kShort:
      return transfer;
    case TFault::kInterrupted:
      return transfer || op == TFileOp::kSeek || op == TFileOp::kSize || op == TFileOp::kClose ||
             op == TFileOp::kFlush || op == TFileOp::kTruncate;
  }
  return false;
}

// Must run exactly once per call, hit or not, since each run of it advances the numbering.
bool TFaultyFileSystem::Hit(TFileOp op) {
  // Recorded before the check, so that the size of the list is this call's own number, counted
  // from 1.
  calls_.push_back(op);
  bool hit = false;
  if (plan_.at != 0 && Applies(plan_.fault, op)) {
    if (calls_.size() == plan_.at) {
      hit = true;
    } else if (plan_.for_good && calls_.size() > plan_.at) {
      // A call repeated after an interruption goes through, or the run would never end.
      hit = !(plan_.fault == TFault::kInterrupted && last_hit_);
    }
  }
  // Stays set for the rest of the run, while last_hit_ speaks only of the latest call. With an
  // interruption for good from call 3 and nothing but reads, call 3 is hit, 4 goes through and 5
  // is hit again.
  if (hit) fired_ = true;
  last_hit_ = hit;
  return hit;
}

// Holds a reference to the file system that made it and updates its counters, so that file system
// must outlive the file.
class TFaultyFileSystem::TFaultyFile : public TFileWrapper {
 public:
  TFaultyFile(TFaultyFileSystem& fs, std::unique_ptr<TFile> file)
      : TFileWrapper(std::move(file)), fs_(fs) {
    ++fs_.open_now_;
  }
  ~TFaultyFile() override {
    // A file dropped without Close is counted out here; closed_ keeps one already closed from
    // being counted twice.
    if (!closed_) --fs_.open_now_;
  }

  TIoResult Read(void* data, std::size_t size) override {
    if (!fs_.Hit(TFileOp::kRead)) return target().Read(data, size);
    return Transfer(size, [&](std::size_t n) { return target().Read(data, n); });
  }
  // Calls are numbered in the order they come, which reads from several threads would not keep:
  // a scan reads one chunk after the other here.
  bool CanReadAt() override { return false; }
  TIoResult Write(const void* data, std::size_t size) override {
    if (!fs_.Hit(TFileOp::kWrite)) return target().Write(data, size);
    // Answered before Transfer, whose default case would turn it into an error.
    if (fs_.plan_.fault == TFault::kNoProgress) return TIoResult::Done(0);
    return Transfer(size, [&](std::size_t n) { return target().Write(data, n); });
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (!fs_.Hit(TFileOp::kSeek)) return target().Seek(offset, origin);
    return Refused();
  }
  TIoResult Size() override {
    if (!fs_.Hit(TFileOp::kSize)) return target().Size();
    return Refused();
  }
  TIoResult Close() override {
    bool hit = fs_.Hit(TFileOp::kClose);
    // Whatever is reported, a closed file is released: a failing close(2) still frees the
    // descriptor.
    TIoResult r = target().Close();
    closed_ = true;
    --fs_.open_now_;
    // On a hit the real result of the close is dropped in favour of the injected one.
    return hit ? Refused() : r;
  }
  std::optional<TFileIdentity> Identity() override {
    // Only kError applies to this call, and with no error code to return it shows as an unknown
    // identity.
    if (fs_.Hit(TFileOp::kIdentity)) return std::nullopt;
    return target().Identity();
  }
  TIoResult Flush() override {
    if (!fs_.Hit(TFileOp::kFlush)) return target().Flush();
    return Refused();
  }
  TIoResult Truncate(std::uint64_t size) override {
    if (!fs_.Hit(TFileOp::kTruncate)) return target().Truncate(size);
    return Refused();
  }
  std::optional<std::uint32_t> Permissions() override {
    if (fs_.Hit(TFileOp::kPermissions)) return std::nullopt;
    return target().Permissions();
  }

 private:
  // Carries out a disturbed read or write; `call` performs the real transfer with the size it is
  // given, and runs only for kShort.
  template <typename TCall>
  TIoResult Transfer(std::size_t size, TCall call) {
    switch (fs_.plan_.fault) {
      case TFault::kShort:
        // A request for 7 bytes becomes 3; a request for 1 stays 1, so a short transfer can still
        // make progress.
        return call(std::max<std::size_t>(size / 2, 1));
      case TFault::kInterrupted:
        return TIoResult::Interrupted();
      default:
        return TIoResult::Failed(kInjectedError);
    }
  }
  // For calls that move no bytes: Applies lets only kError and kInterrupted reach them, so two
  // outcomes are enough.
  TIoResult Refused() const {
    return fs_.plan_.fault == TFault::kInterrupted ? TIoResult::Interrupted()
                                                   : TIoResult::Failed(kInjectedError);
  }

  TFaultyFileSystem& fs_;
  bool closed_ = false;
};

// `open` runs only when the call is not hit, and before this returns, so callers may capture their
// arguments by reference.
template <typename TOpen>
TOpenResult TFaultyFileSystem::Open(TFileOp op, TOpen open) {
  // A failing open never reaches the file system below: no file is created or emptied.
  if (Hit(op)) return {nullptr, kInjectedError};
  TOpenResult r = open();
  // An open that failed below has no file to wrap; its result passes on as it is and the open
  // count stays put.
  if (r.file) r.file = std::make_unique<TFaultyFile>(*this, std::move(r.file));
  return r;
}

TOpenResult TFaultyFileSystem::OpenExisting(const std::string& path) {
  return Open(TFileOp::kOpenExisting, [&] { return target().OpenExisting(path); });
}

TOpenResult TFaultyFileSystem::OpenTarget(const std::string& path,
                                          std::optional<TFileIdentity> refuse) {
  return Open(TFileOp::kOpenTarget, [&] { return target().OpenTarget(path, refuse); });
}

TOpenResult TFaultyFileSystem::CreateScratch(const std::string& path,
                                             std::optional<std::uint32_t> permissions) {
  return Open(TFileOp::kCreateScratch, [&] { return target().CreateScratch(path, permissions); });
}

// A failing rename, removal or folder flush changes nothing below.
int TFaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Hit(TFileOp::kRename)) return kInjectedError;
  return target().Rename(from, to);
}

// Recorded as the same kind as Rename, so calls() does not tell the two apart.
int TFaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Hit(TFileOp::kRename)) return kInjectedError;
  return target().RenameNoReplace(from, to);
}

int TFaultyFileSystem::Remove(const std::string& path) {
  if (Hit(TFileOp::kRemove)) return kInjectedError;
  return target().Remove(path);
}

int TFaultyFileSystem::FlushFolder(const std::string& path) {
  if (Hit(TFileOp::kFlushFolder)) return kInjectedError;
  return target().FlushFolder(path);
}

TOpenResult TFaultyFileSystem::OpenShared(const std::string& path) {
  return Open(TFileOp::kOpenShared, [&] { return target().OpenShared(path); });
}

void TWatchingSink::SetProgress(int position) {
  progress.push_back(position);
  // Since fired() never goes back to false, one position reported at any time after the first hit
  // sets the flag for good.
  if (fs_.fired()) progress_after_fault = true;
}

void TWatchingSink::ShowNotice(const TNotice& notice) {
  notices.emplace_back(ui::NoticeText(notice), ui::kNoticeCaption);
  if (fs_.open_now() != 0) notice_while_open = true;
}

}  // namespace kvt::test
