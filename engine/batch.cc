// SPDX-License-Identifier: MIT
// A batch of runs, stage by stage, with the flushes shared between them.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "conversion.h"
#include "in_place.h"
#include "into_target.h"
#include "run_support.h"

namespace kvt {
namespace {

// One file of a batch, run stage by stage. Each call of Next does one stage and says what must
// be on stable storage before the next one starts; the batch makes it so between the calls.
class TItemRun {
 public:
  TItemRun(const TBatchItem& item, TSourceKind kind, TFileSystem& fs,
           const TConvertOptions& options)
      : item_(item), kind_(kind), fs_(fs), options_(options) {}

  // Runs the next stage; false once the run is complete.
  bool Next(TDurable& durable) {
    switch (step_) {
      case TStep::kOpen:
        Open();
        if (in_place_) {
          step_ = !in_place_->Prepare(durable) ? TStep::kFinish
                  : in_place_->has_backup()    ? TStep::kNameBackup
                                               : TStep::kRewrite;
        } else {
          step_ = into_->Prepare(durable) ? TStep::kCommit : TStep::kClose;
        }
        return true;
      case TStep::kNameBackup:
        in_place_->NameBackup(durable);
        step_ = TStep::kRewrite;
        return true;
      case TStep::kRewrite:
        in_place_->Rewrite(durable);
        step_ = TStep::kFinish;
        return true;
      case TStep::kFinish:
        in_place_->Finish(durable);
        step_ = TStep::kClose;
        return true;
      case TStep::kCommit:
        into_->Commit(durable);
        step_ = TStep::kClose;
        return true;
      case TStep::kClose:
        complete_ = true;
        if (into_) into_->Close();
        source_.CloseOrThrow();
        step_ = TStep::kDone;
        return false;
      case TStep::kDone:
        break;
    }
    return false;
  }

  // After a failure in any stage: the files as they were, then closed.
  void Abandon() noexcept {
    if (in_place_) in_place_->PutBack();
    if (into_) into_->Discard();
    in_place_.reset();
    into_.reset();
    source_.Reset();
  }

  // A file the run holds on the file system of all it writes.
  TFile* anchor() const { return into_ ? into_->anchor() : source_.get(); }

  // Whether the file is converted and on stable storage: in place, from the end of its journal
  // on; into a target, once the target's new name is. What fails after that (a flush of the
  // journal's end, a close) leaves the file converted.
  bool complete() const { return complete_ || (in_place_ && in_place_->complete()); }

 private:
  enum class TStep { kOpen, kNameBackup, kRewrite, kFinish, kCommit, kClose, kDone };

  void Open() {
    const std::string& source_path = item_.source;
    const std::string& target_path = item_.target;
    TConversionSink& sink = *item_.sink;
    if (item_.into_target && target_path == source_path) {
      throw TRefused{{TNoticeKind::nkCannotOpen, target_path, TFileOperation::kCreate, 0,
                      TRefusal::kSameAsSource}};
    }
    if (options_.read_only_source && target_path != source_path) {
      TOpenResult opened = fs_.OpenSource(source_path);
      if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
      source_.Reset(std::move(opened.file));
      ThrowIfNotExpected();
      // While the source is held so, no run in place can start on it; a journal seen now was
      // left by one that was cut off, and the file must be put back first, which needs it
      // writable: it is opened as a run in place would open it.
      if (!fs_.IdentityOf(JournalPath(source_path))) {
        into_ = std::make_unique<TIntoTarget>(fs_, source_path, *source_, target_path, kind_, sink,
                                              options_);
        return;
      }
      source_.Reset();
    }
    TOpenResult opened = fs_.OpenExisting(source_path);
    if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
    source_.Reset(std::move(opened.file));
    ThrowIfNotExpected();
    RollBackLeftJournal(fs_, source_path, *source_, kind_, sink);
    SeekOrThrow(*source_, 0, TSeekOrigin::kBegin);
    if (target_path == source_path) {
      in_place_ = std::make_unique<TInPlace>(fs_, source_path, *source_, kind_, sink, options_);
    } else {
      into_ = std::make_unique<TIntoTarget>(fs_, source_path, *source_, target_path, kind_, sink,
                                            options_);
    }
  }

  // A source found by a walk must be the file listed: a link or another file put in its place
  // since (by another user of the folder, say) is not converted.
  void ThrowIfNotExpected() {
    if (!item_.expected) return;
    std::optional<TFileIdentity> identity = source_->Identity();
    if (identity && *identity == *item_.expected) return;
    throw TRefused{
        {TNoticeKind::nkCannotOpen, item_.source, TFileOperation::kOpen, 0, TRefusal::kChanged}};
  }

  const TBatchItem& item_;
  TSourceKind kind_;
  TFileSystem& fs_;
  const TConvertOptions& options_;
  TStep step_ = TStep::kOpen;
  bool complete_ = false;
  TFileCloser source_;
  std::unique_ptr<TInPlace> in_place_;
  std::unique_ptr<TIntoTarget> into_;
};

// The files of one batch, run side by side stage by stage.
class TBatch {
 public:
  TBatch(std::span<const TBatchItem> items, TFileSystem& fs, const TConvertOptions& options)
      : items_(items), results_(items.size()), fs_(fs), record_(options.record) {
    runs_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<TSourceKind> kind =
          items[i].kind ? items[i].kind : SourceKindOf(items[i].source);
      if (!kind) {
        items[i].sink->ShowNotice({TNoticeKind::nkBadExtension, items[i].source});
        continue;
      }
      runs_[i] = std::make_unique<TItemRun>(items[i], *kind, fs, options);
    }
  }

  std::vector<std::exception_ptr> Run() {
    bool first_round = true;
    for (;;) {
      std::vector<TDurable> durable(items_.size());
      bool any = false;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!runs_[i]) continue;
        try {
          if (runs_[i]->Next(durable[i])) {
            any = true;
          } else {
            items_[i].sink->SetProgress(1);
            items_[i].sink->Converted();
            runs_[i].reset();
          }
        } catch (...) {
          Fail(i, std::current_exception());
        }
      }
      if (!any) break;
      MakeDurable(durable);
      if (first_round && record_ != nullptr) FlushRecord();
      first_round = false;
    }
    return std::move(results_);
  }

 private:
  // The changes that the runs recorded are made durable before any file changes; should that
  // fail, no file of the batch may change.
  void FlushRecord() {
    try {
      record_->Flush();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i]) Fail(i, error);
      }
    }
  }

  // Ends the run of item `i` with the failure `error`, once its files are put back and closed. A
  // refusal goes to the item's sink. A file converted and on stable storage is not put back: it
  // is reported converted, with what failed after that (TConversionSink::Incomplete).
  void Fail(std::size_t i, std::exception_ptr error) {
    const bool complete = runs_[i]->complete();
    runs_[i]->Abandon();
    runs_[i].reset();
    if (complete) {
      items_[i].sink->SetProgress(1);
      items_[i].sink->Converted();
      items_[i].sink->Incomplete(error);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const TRefused& refused) {
      items_[i].sink->ShowNotice(refused.notice);
    } catch (...) {
      results_[i] = error;
    }
  }

  // Flushes what each run's stage wrote: where more than one run wrote to one file system and the
  // platform can, with one flush of that file system; else each file and folder on its own.
  void MakeDurable(std::vector<TDurable>& durable) {
    std::vector<std::size_t> writers;
    for (std::size_t i = 0; i < durable.size(); ++i) {
      if (runs_[i] && (!durable[i].files.empty() || !durable[i].folders.empty())) {
        writers.push_back(i);
      }
    }
    std::map<std::uint64_t, std::vector<std::size_t>> by_device;
    std::vector<std::size_t> alone;
    for (std::size_t i : writers) {
      // A run without a known file system flushes on its own, as does a run alone.
      std::optional<TFileIdentity> identity;
      TFile* anchor = runs_[i]->anchor();
      if (writers.size() > 1 && anchor != nullptr) identity = anchor->Identity();
      if (identity) {
        by_device[identity->device].push_back(i);
      } else {
        alone.push_back(i);
      }
    }
    for (auto& [device, group] : by_device) {
      if (group.size() < 2 || !runs_[group.front()]->anchor()->CanFlushFileSystem()) {
        alone.insert(alone.end(), group.begin(), group.end());
        continue;
      }
      // What the flush covers is named first: a file listed may be closed by a removal.
      std::vector<std::string> paths;
      std::vector<std::size_t> flushing;
      for (std::size_t i : group) {
        const TDurable& d = durable[i];
        paths.push_back(d.files.empty() ? d.folders.front() : d.files.front()->Path());
        if (Remove(i, d)) flushing.push_back(i);
      }
      if (flushing.empty()) continue;
      // Its anchor said it can: a flush is made.
      const int error = FlushFileSystemOf(*runs_[flushing.front()]->anchor()).value().error;
      if (error == 0) continue;
      for (std::size_t k = 0; k < group.size(); ++k) {
        if (!runs_[group[k]]) continue;
        Fail(group[k], std::make_exception_ptr(
                           std::move(SystemIoError(error).At(paths[k], TFileOperation::kFlush))));
      }
    }
    for (std::size_t i : alone) {
      try {
        for (TFile* file : durable[i].files) FlushOrThrow(*file);
        if (!Remove(i, durable[i])) continue;
        for (const std::string& folder : durable[i].folders) {
          ThrowIfError(fs_.FlushFolder(folder), folder, TFileOperation::kFlush);
        }
      } catch (...) {
        Fail(i, std::current_exception());
      }
    }
  }

  // Carries out the removals that item `i`'s stage left (TDurable::removals); false once the run
  // failed.
  bool Remove(std::size_t i, const TDurable& durable) {
    try {
      for (const std::function<void()>& remove : durable.removals) remove();
      return true;
    } catch (...) {
      Fail(i, std::current_exception());
      return false;
    }
  }

  std::span<const TBatchItem> items_;
  std::vector<std::exception_ptr> results_;
  TFileSystem& fs_;
  TChangeRecord* record_;
  std::vector<std::unique_ptr<TItemRun>> runs_;
};

}  // namespace

std::vector<std::exception_ptr> ConvertBatch(std::span<const TBatchItem> items, TFileSystem& fs,
                                             const TConvertOptions& options) {
  return TBatch(items, fs, options).Run();
}

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options) {
  TBatchItem item{source_path, target_path, &sink};
  std::vector<std::exception_ptr> results = ConvertBatch({&item, 1}, fs, options);
  if (results.front()) std::rethrow_exception(results.front());
}

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink) {
  ConvertFile(source_path, target_path, sink, DefaultFileSystem());
}

TRecovery RecoverFile(const std::string& path, TConversionSink& sink, TFileSystem& fs) {
  try {
    // Only a conversion leaves a journal, and only at the places a conversion of the file's kind
    // writes: a file of no kind has none to roll back.
    std::optional<TSourceKind> kind = SourceKindOf(path);
    if (!kind) throw TRefused{{TNoticeKind::nkBadExtension, path}};
    TOpenResult opened = fs.OpenExisting(path);
    if (!opened.file) throw CannotOpen(path, TFileOperation::kOpen, opened);
    TFileCloser file(std::move(opened.file));
    TRecovery recovery = RollBackLeftJournal(fs, path, *file, *kind, sink);
    file.CloseOrThrow();
    return recovery;
  } catch (const TRefused& refused) {
    sink.ShowNotice(refused.notice);
    return TRecovery::kRefused;
  }
}

TLeftovers InspectLeftovers(const std::string& path, TFile& file, TSourceKind kind,
                            TFileSystem& fs) {
  try {
    TLeftJournal left;
    JudgeLeftJournal(fs, path, file, kind, left);
    if (left.journal.get() == nullptr) {
      if (left.opened.refusal != TRefusal::kNone)
        return {TLeftovers::kNotRead, left.opened.refusal};
      // No journal can have a name too long for the file system: none was left.
      return {IsNotFound(left.opened.error) || IsNameTooLong(left.opened.error)
                  ? TLeftovers::kNone
                  : TLeftovers::kCutOff};
    }
    // A journal that a rollback would discard says the file is whole.
    return {left.check.state == TJournalState::kUnsealed ? TLeftovers::kNone : TLeftovers::kCutOff};
  } catch (const TIoError&) {
    return {TLeftovers::kCutOff};
  } catch (const TRefused&) {
    return {TLeftovers::kCutOff};
  }
}

TRecovery RecoverFile(const std::string& path, TConversionSink& sink) {
  return RecoverFile(path, sink, DefaultFileSystem());
}

}  // namespace kvt
