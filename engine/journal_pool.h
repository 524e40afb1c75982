// SPDX-License-Identifier: MIT
// The journals kept from one batch of a command for the next: the engine's, and the command's
// that converts batch after batch (it owns one per thread and asks it which files became final).
#ifndef KVT_ENGINE_JOURNAL_POOL_H_
#define KVT_ENGINE_JOURNAL_POOL_H_

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion.h"
#include "file_system.h"

namespace kvt {

// Journals kept from one batch of a command for the next. Without it, each file's journal is
// removed once the file is converted. With it, the journal of a file converted in place stays
// sealed, and goes to a file of the next batch in place, which writes its own journal over it and
// renames it to its own journal's name; a journal that no file takes is unsealed. Either way
// the next batch's first flush makes it durable, and only then is the file it was taken from
// final (found after a crash, a journal under another file's name, or unsealed, is discarded: its
// file is whole). Removing a file whose bytes reached the disk costs a discard on disks mounted
// so, and a journal is such a file; this way a command removes only the journals kept at its end
// (Release). For one thread.
//
// A batch's files converted in place are thus reported done (sink->Converted()) during the
// next batch, or by Settle, and TakeFinal says which.
class TJournalPool {
 public:
  TJournalPool() = default;
  TJournalPool(const TJournalPool&) = delete;
  TJournalPool& operator=(const TJournalPool&) = delete;
  ~TJournalPool() { Release(); }

  // A file converted by an earlier batch whose conversion became final: its journal taken over
  // or unsealed, on stable storage. With `error`, that failed or could not be flushed: the file
  // is converted, but the journal beside it may still be sealed on the disk, and is left there
  // for the next run on the file.
  struct TFinal {
    TConversionSink* sink = nullptr;
    std::exception_ptr error;
  };

  // The files that became final since the last call.
  std::vector<TFinal> TakeFinal();

  // Unseals every journal still sealed and flushes it: every file converted is final after it.
  void Settle();

  // Removes every journal kept, sealed or not.
  void Release() noexcept;

  // Where a journal may go: to a file of the same device, owner and permissions as the file it
  // was written for, so that it shows nobody what that file would not.
  struct TPlace {
    std::uint64_t device = 0;
    std::string owner;
    std::optional<std::uint32_t> permissions;
    bool operator==(const TPlace&) const = default;
  };

  // For the engine: keeps the open, unsealed journal `file` at `path`, on `fs`, of a file at
  // `place`, `length` bytes long.
  void Keep(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs, const TPlace& place,
            std::uint64_t length);
  // For the engine: keeps, as Keep, the journal of a file converted and on stable storage whose
  // journal is still sealed; the file is final, and reported to `sink`, once the journal is
  // taken over or unsealed, on stable storage.
  void KeepSealed(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs,
                  const TPlace& place, std::uint64_t length, TConversionSink& sink);
  // For the engine: a journal kept for a file at `place` whose journal is to be `name`, and its
  // path; null when there is none. A journal of the same last name (a file of the same name in
  // another folder) is not taken: found after a crash under its new name, it would pass for that
  // file's own. The caller cuts it, renames it and writes its own journal into it.
  // `length` is set to the journal's length as it was kept (0: not known).
  std::unique_ptr<TFile> Take(const TPlace& place, const std::string& name, std::string& path,
                              std::uint64_t& length);
  // For the engine: a journal that Take gave, at `path`, `length` bytes long, not used after all
  // (its taker had nothing to change, or failed before the journal took the taker's name): it is
  // kept again as it was given, sealed or not, for its own file to become final as before.
  void GiveBack(std::unique_ptr<TFile> file, const std::string& path, TFileSystem& fs,
                const TPlace& place, std::uint64_t length);
  // For the engine: the file reported to `sink` failed after its journal was kept sealed (its
  // source could not be closed): the journal is unsealed all the same, but the file is not made
  // final.
  void Forget(const TConversionSink& sink);
  // For the engine: writes over the seal of every journal kept sealed and not taken; returns for
  // each device how many journals wait for the batch's first flush.
  std::map<std::uint64_t, std::size_t> Unseal();
  // For the engine: once the batch's first stage was flushed (`flushed`: the result of a flush of
  // a whole device, by device), flushes what that did not cover and makes those files final.
  void Unsealed(const std::map<std::uint64_t, int>& flushed);

 private:
  struct TKept {
    std::unique_ptr<TFile> file;  // none once taken
    std::string path;
    TFileSystem* fs;
    TPlace place;
    std::uint64_t length = 0;
    TConversionSink* sink = nullptr;  // sealed journals: the file that becomes final
    std::exception_ptr error;         // sealed journals: why the unsealing failed
  };
  std::vector<TKept> kept_;
  std::vector<TKept> sealed_;  // taken over, or to be unsealed
  std::vector<TFinal> final_;
};

}  // namespace kvt

#endif  // KVT_ENGINE_JOURNAL_POOL_H_
