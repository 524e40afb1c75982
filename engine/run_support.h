// SPDX-License-Identifier: MIT
// What the runs of the engine share: their refusals, the checks between their stages, and the
// rollback of a journal left by a run that was cut off. Internal to the engine.
#ifndef KVT_ENGINE_RUN_SUPPORT_H_
#define KVT_ENGINE_RUN_SUPPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "file_system.h"
#include "journal.h"
#include "trust.h"

namespace kvt {

// A refusal found before anything was written. It is shown once every file of the run is closed,
// so it travels as an exception up to the batch, past the closers of the run's files.
struct TRefused {
  TNotice notice;
};

inline TRefused CannotOpen(const std::string& path,
                           TFileOperation operation = TFileOperation::kOpen,
                           const TOpenResult& result = {}) {
  return {{TNoticeKind::nkCannotOpen, path, operation, result.error, result.refusal}};
}

// Whether a refusal concerns a name found beside the file rather than the file itself.
inline bool IsDistrust(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::kUntrustedLink:
    case TRefusal::kUntrustedType:
    case TRefusal::kUntrustedLinks:
    case TRefusal::kUntrustedOwner:
    case TRefusal::kUntrustedWritable:
      return true;
    default:
      return false;
  }
}

// A file of the run's own at `made` could not be made, or one found there not trusted: the run on
// the file at `path` is refused, naming `made` when it was found there and not trusted.
inline TRefused CannotMake(const std::string& path, const std::string& made,
                           TFileOperation operation, const TOpenResult& result) {
  TRefused refused = CannotOpen(path, operation, result);
  if (IsDistrust(result.refusal)) refused.notice.leftover = made;
  return refused;
}

// Fails the run when the file it holds, `held`, changed under it: its size is not `size`, or its
// name `path` leads to another file (it was replaced by a rename). Another program that ignores
// the run's hold could do either; the run must not report such a file converted.
inline void ThrowIfChanged(TFileSystem& fs, const std::string& path, TFile& file,
                           std::uint64_t size, const TFileIdentity& held) {
  // One look at the name tells both where it can: the file it leads to, and that file's size.
  // A name that cannot be looked up tells nothing: only another file found there does.
  std::optional<std::uint64_t> named_size;
  std::optional<TFileIdentity> named = fs.IdentityAndSizeOf(path, named_size);
  TIoResult now = TIoResult::Done(named_size.value_or(0));
  if (!named || *named != held || !named_size) {
    do {
      now = file.CurrentSize();
    } while (now.interrupted);
  }
  const char* what = nullptr;
  if (now.error == 0 && now.value != size) {
    what = "it changed size during the conversion (another program wrote to it)";
  } else if (named && *named != held) {
    what = "its name no longer leads to the file converted (it was replaced or moved meanwhile)";
  }
  if (what == nullptr) return;
  throw std::move(
      TIoError(kFileChanged, IoErrorText(kFileChanged), what).At(path, TFileOperation::kRead));
}

// The journal of a file of `permissions`: read and written by its owner alone. Writable by
// nobody else, so that a later run can trust it; readable by nobody else, because a command hands
// its journals on from file to file, and a descriptor that another user opened on one beside a
// file they may read would go on reading it beside the next file, in a folder they may not enter.
inline std::optional<std::uint32_t> JournalPermissions(std::optional<std::uint32_t> permissions) {
  if (!permissions) return std::nullopt;
  return 0600;
}

// The permission bits a file of the run's own has while it is written: `permissions` without
// write for group and others, so that one left by a crash is still trusted (nobody else could
// have written it). It takes `permissions` just before it is flushed for the last time.
inline std::optional<std::uint32_t> WhileWritten(std::optional<std::uint32_t> permissions) {
  if (!permissions) return std::nullopt;
  return *permissions & ~std::uint32_t{022};
}

// Gives `file`, a file of the run's own, its final permission bits (see WhileWritten).
inline void SetFinalPermissions(TFile& file, std::optional<std::uint32_t> permissions) {
  if (!permissions || *permissions == *WhileWritten(permissions)) return;
  TIoResult set = file.SetPermissions(*permissions);
  if (!set.ok()) throw std::move(SystemIoError(set.error).At(file.Path(), TFileOperation::kWrite));
}

// The owner of `file` as the file system tells it; empty where it cannot.
inline std::string OwnerOf(TFile& file) {
  std::optional<TFileOwnership> ownership = file.Ownership();
  return ownership ? ownership->owner : std::string();
}

// The folder part of a path, its separator included; empty for a bare name.
inline std::string FolderPart(const std::string& path) {
  std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// A file reached under another name than the one it was opened by: a journal taken over, renamed
// to its new file's journal name, reports its failures under that name.
class TRenamedFile : public TFileWrapper {
 public:
  TRenamedFile(std::unique_ptr<TFile> file, std::string path)
      : TFileWrapper(std::move(file)), path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }

  // `file` under the name `path`: renamed again when it already is a renamed file, so that a
  // journal handed on from file to file is never wrapped more than once.
  static std::unique_ptr<TFile> Of(std::unique_ptr<TFile> file, std::string path) {
    if (auto* renamed = dynamic_cast<TRenamedFile*>(file.get())) {
      renamed->path_ = std::move(path);
      return file;
    }
    return std::make_unique<TRenamedFile>(std::move(file), std::move(path));
  }

 private:
  std::string path_;
};

// The result of a call on a name (rename, remove, flush of a folder) as an I/O error.
inline void ThrowIfError(int error, const std::string& path, TFileOperation operation) {
  if (error != 0) throw std::move(SystemIoError(error).At(path, operation));
}

// One flush of the whole file system that `anchor` lies on, tried again while a signal interrupts
// it; none where the platform has none.
inline std::optional<TIoResult> FlushFileSystemOf(TFile& anchor) {
  std::optional<TIoResult> flushed;
  do {
    flushed = anchor.FlushFileSystem();
  } while (flushed && flushed->interrupted);
  return flushed;
}

// Rolls back what an interrupted in-place run left in `file`, the file at `path`, held by this run.
inline TRecovery RollBackLeftJournal(TFileSystem& fs, const std::string& path, TFile& file,
                                     TConversionSink& sink) {
  std::string journal_path = JournalPath(path);
  // A journal that another user could have written is never applied nor removed: it could
  // write chosen bytes into a file they cannot write.
  TOpenResult opened = OpenTrustedLeftover(fs, journal_path, false, &file);
  if (!opened.file) {
    if (IsNotFound(opened.error)) return TRecovery::kNothing;
    // A journal that cannot be read may hold what the file needs: nothing is done to either. It
    // is named as what failed (its maker's alone, it may not be readable by this runner).
    TRefused refused = CannotOpen(path, TFileOperation::kOpen, opened);
    refused.notice.leftover = journal_path;
    throw refused;
  }
  TFileCloser journal(std::move(opened.file));
  std::optional<TFileIdentity> identity = file.Identity();
  if (!identity) throw CannotOpen(path);
  TJournalCheck check = CheckJournal(*journal, identity->index, SizeOrThrow(file), file);
  switch (check.state) {
    case TJournalState::kUnsealed:
      // Cut off before the file was touched: nothing to undo. Should removing it fail, the next
      // in-place run takes the name over all the same.
      journal.Reset();
      fs.Remove(journal_path);
      return TRecovery::kNothing;
    case TJournalState::kForeign:
      throw TRefused{{TNoticeKind::nkForeignJournal, path}};
    case TJournalState::kValid:
      break;
  }
  RollBack(*journal, check, file);
  // Closed before it is removed: Windows removes no file that is held open without sharing.
  journal.CloseOrThrow();
  ThrowIfError(fs.Remove(journal_path), journal_path, TFileOperation::kRemove);
  ThrowIfError(fs.FlushFolder(journal_path), journal_path, TFileOperation::kFlush);
  sink.RolledBack(path);
  return TRecovery::kRolledBack;
}

// What a stage of a run wrote that must be on stable storage before its next stage starts: files
// to flush, and folders (by a path in each) whose names to flush. All of it lies on the file
// system of the run's anchor, a file the run holds.
struct TDurable {
  std::vector<TFile*> files;
  std::vector<std::string> folders;
};

}  // namespace kvt

#endif  // KVT_ENGINE_RUN_SUPPORT_H_
