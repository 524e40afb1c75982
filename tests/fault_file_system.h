// SPDX-License-Identifier: MIT
// A file system that disturbs the calls of a run underneath the engine, as a failing disk, a full
// device or a signal would: one chosen call, or every call from it on. Calls are numbered from 1
// in the order the run makes them, over all the files it opens, so that a test can first record
// an undisturbed run and then disturb each of its calls in turn.
#ifndef KVT_TESTS_FAULT_FILE_SYSTEM_H_
#define KVT_TESTS_FAULT_FILE_SYSTEM_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "file_system.h"
#include "memory_file_system.h"

namespace kvt::test {

// The calls of the file interface.
enum class TFileOp {
  kOpenExisting,
  kOpenTarget,
  kOpenShared,
  kCreateScratch,
  kRename,
  kRemove,
  kFlushFolder,
  kIdentity,
  kRead,
  kWrite,
  kSeek,
  kSize,
  kClose,
  kFlush,
  kTruncate,
  kPermissions,
};
inline constexpr int kFileOpCount = 16;
const char* FileOpName(TFileOp op);

enum class TFault {
  kError,        // the call fails with kInjectedError; an identity or permissions come back
                 // unknown
  kNoProgress,   // a write moves no byte, as on a full device
  kShort,        // a read or write moves half of what was asked, at least one byte
  kInterrupted,  // a read, write, seek, size, flush, truncate or close is cut off by a signal;
                 // a close still releases the file
};
const char* FaultName(TFault fault);

// The system error that kError injects: an I/O error of the device.
#if defined(_WIN32)
inline constexpr int kInjectedError = 1117;  // ERROR_IO_DEVICE; 5 is ERROR_ACCESS_DENIED there
#else
inline constexpr int kInjectedError = 5;
#endif

// Whether `fault` can happen to a call of kind `op`: only reads and writes move bytes, only
// transfers, seeks, sizes and closes are interruptible, and an open either works or fails.
bool Applies(TFault fault, TFileOp op);

struct TFaultPlan {
  std::size_t at = 0;  // the number of the call disturbed; 0 disturbs none
  TFault fault = TFault::kError;
  // Every later call that the fault applies to is disturbed as well; an interrupted call then
  // goes through when it is repeated, so that runs can finish.
  bool for_good = false;
};

class TFaultyFileSystem : public TFileSystemWrapper {
 public:
  TFaultyFileSystem(TFileSystem& target, TFaultPlan plan)
      : TFileSystemWrapper(target), plan_(plan) {}

  TOpenResult OpenExisting(const std::string& path) override;
  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override;
  TOpenResult OpenShared(const std::string& path) override;
  TOpenResult CreateScratch(const std::string& path,
                            std::optional<std::uint32_t> permissions) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int FlushFolder(const std::string& path) override;

  // Every call so far, in order.
  const std::vector<TFileOp>& calls() const { return calls_; }
  // Whether the planned call has been disturbed yet.
  bool fired() const { return fired_; }
  // Files opened through this file system that have not been closed.
  int open_now() const { return open_now_; }

 private:
  class TFaultyFile;

  // Numbers a call and tells whether to disturb it.
  bool Hit(TFileOp op);
  template <typename TOpen>
  TOpenResult Open(TFileOp op, TOpen open);

  TFaultPlan plan_;
  std::vector<TFileOp> calls_;
  bool fired_ = false;
  bool last_hit_ = false;
  int open_now_ = 0;
};

// Records what a run reports, and with each report whether the fault had struck by then and
// whether any file was still open.
class TWatchingSink : public TConversionSink {
 public:
  explicit TWatchingSink(const TFaultyFileSystem& fs) : fs_(fs) {}
  void SetProgress(int position) override;
  void ShowNotice(const TNotice& notice) override;
  void Incomplete(std::exception_ptr) override { ++incomplete; }

  std::vector<int> progress;
  std::vector<std::pair<std::string, std::string>> notices;
  int incomplete = 0;                 // converted, with what failed after that
  bool progress_after_fault = false;  // a position reported although a call had failed
  bool notice_while_open = false;     // a notice shown while a file was still held

 private:
  const TFaultyFileSystem& fs_;
};

// Files whose shared flush (of the whole file system) fails from the n-th call on.
class TFailingSharedFlush : public TFileSystemWrapper {
 public:
  TFailingSharedFlush(TFileSystem& target, int fail_from)
      : TFileSystemWrapper(target), fail_from_(fail_from) {}
  TOpenResult OpenExisting(const std::string& path) override {
    return Wrap(target().OpenExisting(path));
  }
  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override {
    return Wrap(target().OpenTarget(path, refuse));
  }
  TOpenResult CreateScratch(const std::string& path,
                            std::optional<std::uint32_t> permissions) override {
    return Wrap(target().CreateScratch(path, permissions));
  }
  TOpenResult OpenSource(const std::string& path) override {
    return Wrap(target().OpenSource(path));
  }
  int calls = 0;

 private:
  class TFile : public TFileWrapper {
   public:
    TFile(std::unique_ptr<kvt::TFile> file, TFailingSharedFlush& fs)
        : TFileWrapper(std::move(file)), fs_(fs) {}
    std::optional<TIoResult> FlushFileSystem() override {
      if (++fs_.calls >= fs_.fail_from_) return TIoResult::Failed(kBusy);
      return target().FlushFileSystem();
    }

   private:
    TFailingSharedFlush& fs_;
  };
  TOpenResult Wrap(TOpenResult opened) {
    if (opened.file) opened.file = std::make_unique<TFile>(std::move(opened.file), *this);
    return opened;
  }
  int fail_from_;
};

}  // namespace kvt::test

#endif  // KVT_TESTS_FAULT_FILE_SYSTEM_H_
