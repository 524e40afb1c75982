// SPDX-License-Identifier: MIT
// What the runs of the engine share: their refusals, the checks between their stages, and the
// rollback of a journal left by a run that was cut off. Internal to the engine.
#ifndef KVT_ENGINE_RUN_SUPPORT_H_
#define KVT_ENGINE_RUN_SUPPORT_H_

#include <functional>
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
  // The name made is named where it is what failed: a name the file's own is not.
  if (IsDistrust(result.refusal) || IsNameTooLong(result.error)) refused.notice.leftover = made;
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

// The size and time of last change of a file the run holds, as it saw them before it changed
// anything: another program that ignores the run's hold and writes to the file (even bytes that
// keep its size) changes one or the other.
struct TSeen {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // none where the system does not tell

  static TSeen Of(TFile& file, std::uint64_t size) {
    std::optional<TFileTimes> times = file.Times();
    return {size, times ? std::optional<std::int64_t>(times->modified) : std::nullopt};
  }

  // Fails the run on `file`, at `path`, when it is no longer as seen; with `size_only`, when it
  // is shorter than seen (the run's own writes change its time, and a write past the end of a
  // file that another program cut would grow it back).
  void ThrowIfWritten(TFile& file, const std::string& path, bool size_only = false) const {
    TIoResult now;
    do {
      now = file.CurrentSize();
    } while (now.interrupted);
    const char* what = nullptr;
    if (now.error == 0 && (size_only ? now.value < size : now.value != size)) {
      what = "it changed size during the conversion (another program wrote to it)";
    } else if (!size_only && modified) {
      std::optional<TFileTimes> times = file.Times();
      if (times && times->modified != *modified) {
        what = "another program wrote to it during the conversion";
      }
    }
    if (what == nullptr) return;
    throw std::move(
        TIoError(kFileChanged, IoErrorText(kFileChanged), what).At(path, TFileOperation::kRead));
  }
};

// The permission bits a file of the run's own has while it is written: `permissions` without
// write for group and others, so that one left by a crash is still trusted (nobody else could
// have written it). It takes `permissions` just before it is flushed for the last time.
inline std::optional<std::uint32_t> WhileWritten(std::optional<std::uint32_t> permissions) {
  if (!permissions) return std::nullopt;
  return *permissions & ~std::uint32_t{022};
}

// The journal of a file of `permissions`: the file's own bits, less write for group and others
// (WhileWritten), so that whoever may read and write the file may put it back from its journal
// after a crash, and nobody else may write the journal. It holds nothing but bytes of the file.
inline std::optional<std::uint32_t> JournalPermissions(std::optional<std::uint32_t> permissions) {
  return WhileWritten(permissions);
}

// Gives `file`, a file of the run's own, its final permission bits (see WhileWritten).
// Gives `file`, the file at `path`, the times `times`, where they are known. Last of its writes:
// writing sets the time of the last change.
inline void SetTimesOrThrow(TFile& file, const std::optional<TFileTimes>& times,
                            const std::string& path) {
  if (!times) return;
  TIoResult set = file.SetTimes(*times);
  if (!set.ok()) throw std::move(SystemIoError(set.error).At(path, TFileOperation::kWrite));
}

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

// A journal found beside a file, judged as every run judges it: opened only when trusted
// (OpenTrustedLeftover), then checked against the file (CheckJournal).
struct TLeftJournal {
  TFileCloser journal;  // open when one is there and trusted
  TOpenResult opened;   // why none was opened: not found, a refusal, or an error
  TJournalCheck check;  // with `journal`
};

// Judges, into `left`, the journal beside `file`, the file at `path` of kind `kind`, open in this
// run; changes nothing. Raises TIoError when the journal cannot be read.
inline void JudgeLeftJournal(TFileSystem& fs, const std::string& path, TFile& file,
                             TSourceKind kind, TLeftJournal& left) {
  // A journal that another user could have written is never applied nor removed: it could
  // write chosen bytes into a file they cannot write.
  left.opened = OpenTrustedLeftover(fs, JournalPath(path), false, &file);
  if (!left.opened.file) return;
  left.journal.Reset(std::move(left.opened.file));
  std::optional<TFileIdentity> identity = file.Identity();
  if (!identity) throw CannotOpen(path);
  left.check = CheckJournal(*left.journal, identity->index, SizeOrThrow(file), kind, file);
}

// Rolls back what an interrupted in-place run left in `file`, the file at `path` of kind `kind`,
// held by this run.
inline TRecovery RollBackLeftJournal(TFileSystem& fs, const std::string& path, TFile& file,
                                     TSourceKind kind, TConversionSink& sink) {
  std::string journal_path = JournalPath(path);
  TLeftJournal left;
  JudgeLeftJournal(fs, path, file, kind, left);
  if (left.journal.get() == nullptr) {
    // A name too long for a journal: no conversion could have kept one there.
    if (IsNotFound(left.opened.error) || IsNameTooLong(left.opened.error)) {
      return TRecovery::kNothing;
    }
    // A journal that cannot be read may hold what the file needs: nothing is done to either. It
    // is named as what failed (its maker's alone, it may not be readable by this runner).
    TRefused refused = CannotOpen(path, TFileOperation::kOpen, left.opened);
    refused.notice.leftover = journal_path;
    throw refused;
  }
  switch (left.check.state) {
    case TJournalState::kUnsealed:
      // Cut off before the file was touched: nothing to undo. Should removing it fail, the next
      // in-place run takes the name over all the same.
      left.journal.Reset();
      fs.Remove(journal_path);
      return TRecovery::kNothing;
    case TJournalState::kForeign:
      throw TRefused{{TNoticeKind::nkForeignJournal, path}};
    case TJournalState::kValid:
      break;
  }
  RollBack(*left.journal, left.check, file);
  // Closed before it is removed: Windows removes no file that is held open without sharing.
  left.journal.CloseOrThrow();
  ThrowIfError(fs.Remove(journal_path), journal_path, TFileOperation::kRemove);
  ThrowIfError(fs.FlushFolder(journal_path), journal_path, TFileOperation::kFlush);
  sink.RolledBack(path);
  return TRecovery::kRolledBack;
}

// What a stage of a run wrote that must be on stable storage before its next stage starts: files
// to flush, and folders (by a path in each) whose names to flush. All of it lies on the file
// system of the run's anchor, a file the run holds.
//
// `removals`: files the stage is done with, closed and their names removed by the batch, with
// their folders' flush: after their files are flushed where each file is flushed on its own, and
// before the flush of the whole file system where that is flushed at once. Either way what was
// last written to such a file is on stable storage with the removal of its name, also where
// another name kept the file (a hard link), and a removed file's pages need never be written.
struct TDurable {
  std::vector<TFile*> files;
  std::vector<std::string> folders;
  std::vector<std::function<void()>> removals;
};

}  // namespace kvt

#endif  // KVT_ENGINE_RUN_SUPPORT_H_
