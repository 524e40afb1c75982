// SPDX-License-Identifier: MIT
// The journals kept from one batch for the next.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "conversion.h"
#include "journal.h"
#include "journal_pool.h"
#include "run_support.h"

namespace kvt {

void TJournalPool::Keep(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs,
                        const TPlace& place, std::uint64_t length) {
  kept_.push_back({std::move(file), std::move(path), &fs, place, length, nullptr, {}});
}

void TJournalPool::KeepSealed(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs,
                              const TPlace& place, std::uint64_t length, TConversionSink& sink) {
  sealed_.push_back({std::move(file), std::move(path), &fs, place, length, &sink, {}});
}

std::unique_ptr<TFile> TJournalPool::Take(const TPlace& place, const std::string& name,
                                          std::string& path, std::uint64_t& length) {
  auto last = [](const std::string& p) {
    return std::string_view(p).substr(p.find_last_of("/\\") + 1);
  };
  // A journal goes only to a file of the same owner and permissions: it shows nobody what the
  // file would not. It is written over and cut before it takes its new name (TInPlace), so that
  // no byte of the file it served is ever seen beside another.
  for (std::size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].place != place || last(kept_[i].path) == last(name)) continue;
    std::unique_ptr<TFile> file = std::move(kept_[i].file);
    path = std::move(kept_[i].path);
    length = kept_[i].length;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    return file;
  }
  // A sealed one stays listed without its file: its own file is final once the taker's first
  // stage is on stable storage, its old name gone with it.
  for (TKept& kept : sealed_) {
    if (!kept.file || kept.place != place || last(kept.path) == last(name)) continue;
    path = kept.path;
    length = kept.length;
    return std::move(kept.file);
  }
  return nullptr;
}

void TJournalPool::GiveBack(std::unique_ptr<TFile> file, const std::string& path, TFileSystem& fs,
                            const TPlace& place, std::uint64_t length) {
  for (TKept& kept : sealed_) {
    if (!kept.file && kept.path == path) {
      kept.file = std::move(file);
      return;
    }
  }
  Keep(std::move(file), path, fs, place, length);
}

void TJournalPool::Forget(const TConversionSink& sink) {
  for (TKept& kept : sealed_) {
    if (kept.sink == &sink) kept.sink = nullptr;
  }
}

std::map<std::uint64_t, std::size_t> TJournalPool::Unseal() {
  std::map<std::uint64_t, std::size_t> devices;
  for (TKept& kept : sealed_) {
    try {
      if (kept.file) kvt::Unseal(*kept.file);
      ++devices[kept.place.device];
    } catch (...) {
      kept.error = std::current_exception();
    }
  }
  return devices;
}

void TJournalPool::Unsealed(const std::map<std::uint64_t, int>& flushed) {
  // What the batch's flush did not cover: each device's journals with one flush of their own
  // where there are several, else each on its own: a journal unsealed, or the folder of one
  // taken over, whose old name went.
  std::map<std::uint64_t, int> results = flushed;
  std::map<std::uint64_t, TFile*> anchors;
  std::map<std::uint64_t, std::size_t> count;
  for (const TKept& kept : sealed_) {
    if (kept.error) continue;
    ++count[kept.place.device];
    if (kept.file) anchors.emplace(kept.place.device, kept.file.get());
  }
  for (TKept& kept : sealed_) {
    if (kept.error) continue;
    auto result = results.find(kept.place.device);
    if (result == results.end() && count[kept.place.device] > 1 &&
        anchors.count(kept.place.device) != 0) {
      if (std::optional<TIoResult> whole = FlushFileSystemOf(*anchors[kept.place.device])) {
        result = results.emplace(kept.place.device, whole->error).first;
      }
    }
    try {
      if (result != results.end()) {
        ThrowIfError(result->second, kept.path, TFileOperation::kFlush);
      } else if (kept.file) {
        FlushOrThrow(*kept.file);
      } else {
        ThrowIfError(kept.fs->FlushFolder(kept.path), kept.path, TFileOperation::kFlush);
      }
    } catch (...) {
      kept.error = std::current_exception();
    }
  }
  for (TKept& kept : sealed_) {
    TConversionSink* sink = kept.sink;
    if (kept.error) {
      // It may still be sealed on the disk: it stays beside its file, converted, where the next
      // run on the file finds it.
      if (kept.file) kept.file->Close();
      if (sink != nullptr) final_.push_back({sink, kept.error});
      continue;
    }
    if (kept.file) {
      kept.sink = nullptr;
      kept_.push_back(std::move(kept));
    }
    if (sink == nullptr) continue;
    final_.push_back({sink, nullptr});
    sink->SetProgress(1);
    sink->Converted();
  }
  sealed_.clear();
}

void TJournalPool::Settle() {
  Unseal();
  Unsealed({});
}

std::vector<TJournalPool::TFinal> TJournalPool::TakeFinal() { return std::exchange(final_, {}); }

void TJournalPool::Release() noexcept {
  // Unsealed, a journal left by a failure here is discarded by the next run on its file. A sealed
  // one belongs to a file converted and on stable storage, which was never reported final.
  for (std::vector<TKept>* journals : {&kept_, &sealed_}) {
    for (TKept& kept : *journals) {
      if (!kept.file) continue;  // taken over
      kept.file->Close();
      kept.fs->Remove(kept.path);
    }
    journals->clear();
  }
}

}  // namespace kvt
