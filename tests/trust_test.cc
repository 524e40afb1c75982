// SPDX-License-Identifier: MIT
// Names found beside a file, planted by another user who may write the folder but not the file:
// the rule that judges them, and what a run does with each kind of leftover it meets. Through the
// in-memory file system, whose files can be given any owner, so that the rule is checked without
// root; tests/hostile_folder_test.cc plays the same against real users.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion.h"
#include "fault_file_system.h"
#include "header_block.h"
#include "journal.h"
#include "journal_pool.h"
#include "memory_file_system.h"
#include "test_files.h"
#include "trust.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::Noise;
using test::TBytes;
using test::Text;

const TFileOwnership kVictim{"1000", 1, true, false};
const TFileOwnership kRunner{"0", 1, true, false};
const TFileOwnership kOther{"2000", 1, true, false};
const std::vector<std::string> kTrusted = {"0"};  // the runner: root

TEST(TrustTest, LeftoverIsTrustedOnlyWhenItsMakerCouldHaveWrittenTheFile) {
  auto with = [](TFileOwnership o, auto change) {
    change(o);
    return o;
  };
  struct {
    const char* name;
    std::optional<TFileOwnership> leftover;
    std::optional<TFileOwnership> file;
    TRefusal expected;
  } cases[] = {
      {"the file's owner made it", kVictim, kVictim, TRefusal::kNone},
      {"the runner made it", kRunner, kVictim, TRefusal::kNone},
      {"beside no file yet, the runner's", kRunner, std::nullopt, TRefusal::kNone},
      {"another user's", kOther, kVictim, TRefusal::kUntrustedOwner},
      {"beside no file yet, another user's", kOther, std::nullopt, TRefusal::kUntrustedOwner},
      {"the owner's, but the group may write it",
       with(kVictim, [](auto& o) { o.others_may_write = true; }), kVictim,
       TRefusal::kUntrustedWritable},
      {"a second name of another file", with(kRunner, [](auto& o) { o.links = 2; }), kVictim,
       TRefusal::kUntrustedLinks},
      {"not a regular file", with(kRunner, [](auto& o) { o.regular = false; }), kVictim,
       TRefusal::kUntrustedType},
      {"ownership not told", std::nullopt, kVictim, TRefusal::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrustOf(c.leftover, c.file, kTrusted), c.expected) << c.name;
  }
}

// A file with two header blocks, of the victim's, in a folder others may write.
TBytes Victim() {
  return Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(10, 2), Text("MHGO"),
               Noise(HeaderBlockSize, 3), Noise(6, 4)});
}

// A sealed journal for `path` as its index and size show, forged with chosen records.
TBytes ForgedJournal(test::TMemoryFileSystem& fs, const std::string& path,
                     const std::vector<TJournalRecord>& records) {
  const std::string name = "forge";
  fs.Put(name, {});
  {
    TOpenResult opened = fs.OpenExisting(name);
    TJournalWriter writer(*opened.file);
    for (const TJournalRecord& r : records) writer.Add(r.offset, r.kind, r.bytes);
    writer.WriteHeader(fs.Get(path).size(), fs.IdentityOf(path)->index, JournalPath(path), 0);
  }
  TBytes bytes = fs.Get(name);
  fs.Remove(name);
  return bytes;
}

TEST(TrustTest, PlantedLeftoversAreNeverAppliedTakenOverOrRemoved) {
  const TJournalRecord chosen{4, TJournalRecordKind::kHeaderBlock, TBytes(HeaderBlockSize, 'X')};
  struct {
    const char* name;
    std::string planted;  // the name planted
    std::optional<TFileOwnership> owner;
    std::string target;  // "" in place
    bool backup = false;
    bool proceeds = false;  // trusted: the run goes on
  } cases[] = {
      {"another user's journal", "a.img-kvtjournal", kOther, ""},
      {"a journal the group may write", "a.img-kvtjournal", TFileOwnership{"1000", 1, true, true},
       ""},
      {"a journal of two names", "a.img-kvtjournal", TFileOwnership{"1000", 2, true, false}, ""},
      {"another user's journal, into a target", "a.img-kvtjournal", kOther, "out/t.img"},
      {"another user's temporary target", "out/t.img-kvtpartial", kOther, "out/t.img"},
      {"another user's temporary backup", "a.img~-kvtpartial", kOther, "", true},
      {"the victim's own journal", "a.img-kvtjournal", kVictim, "", false, true},
      {"the runner's temporary target", "out/t.img-kvtpartial", kRunner, "out/t.img", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.SetTrustedOwners(kTrusted);
    fs.Put("a.img", Victim());
    fs.SetOwnership("a.img", kVictim);
    TBytes planted = c.planted.ends_with("-kvtjournal") ? ForgedJournal(fs, "a.img", {chosen})
                                                        : Text("the other user's bytes");
    fs.Put(c.planted, planted);
    fs.SetOwnership(c.planted, *c.owner);
    TConvertOptions options;
    options.read_only_source = true;
    if (c.backup) options.backup_suffix = "~";
    test::TRecordingSink sink;
    const std::string target = c.target.empty() ? "a.img" : c.target;
    ConvertFile("a.img", target, sink, fs, options);
    if (c.proceeds) {
      // A journal of the file's owner is rolled back first: its maker could write the file.
      TBytes source = Victim();
      if (c.planted.ends_with("-kvtjournal")) {
        std::copy(chosen.bytes.begin(), chosen.bytes.end(), source.begin() + 4);
      }
      const TBytes converted = test::RunWordModel(source, skImg, c.target.empty()).target;
      EXPECT_TRUE(sink.raw_notices.empty());
      EXPECT_EQ(fs.Get(target), converted);
      EXPECT_FALSE(fs.Exists(c.planted)) << "a trusted leftover is removed";
      continue;
    }
    ASSERT_EQ(sink.raw_notices.size(), 1u);
    const TNotice& notice = sink.raw_notices[0];
    EXPECT_EQ(notice.kind, TNoticeKind::nkCannotOpen);
    EXPECT_EQ(notice.leftover, c.planted) << "the refusal names what was planted";
    EXPECT_NE(notice.refusal, TRefusal::kNone);
    EXPECT_EQ(fs.Get("a.img"), Victim()) << "the file was changed";
    EXPECT_EQ(fs.Get(c.planted), planted) << "the planted file was changed";
    if (!c.target.empty() && !c.planted.starts_with(c.target)) {
      EXPECT_FALSE(fs.Exists(c.target)) << "a target was made all the same";
    }
    EXPECT_EQ(fs.open_count(), 0);
  }
}

// A sealed journal of the file's own index and size is applied only where a conversion writes:
// a header block right behind a marker, or the last whole word. Anything else would let whoever
// made the journal write chosen bytes anywhere in the file.
TEST(TrustTest, JournalRecordsMustLieWhereAConversionWrites) {
  const TBytes block(HeaderBlockSize, 'X');
  const std::uint64_t last_word = Victim().size() - 2;
  struct {
    const char* name;
    TJournalRecord record;
    TJournalState expected;
  } cases[] = {
      {"a block behind a marker",
       {4, TJournalRecordKind::kHeaderBlock, block},
       TJournalState::kValid},
      {"the checksum word",
       {last_word, TJournalRecordKind::kChecksumWord, {1, 2}},
       TJournalState::kValid},
      {"a block behind no marker",
       {20, TJournalRecordKind::kHeaderBlock, block},
       TJournalState::kForeign},
      {"a block at an odd offset",
       {5, TJournalRecordKind::kHeaderBlock, block},
       TJournalState::kForeign},
      {"a block cut short",
       {4, TJournalRecordKind::kHeaderBlock, TBytes(40, 'X')},
       TJournalState::kForeign},
      {"the checksum word elsewhere",
       {last_word - 2, TJournalRecordKind::kChecksumWord, {1, 2}},
       TJournalState::kForeign},
      {"an offset that wraps past the end",
       {~std::uint64_t{0} - 40, TJournalRecordKind::kHeaderBlock, block},
       TJournalState::kForeign},
      {"a kind of no conversion",
       {4, static_cast<TJournalRecordKind>(7), block},
       TJournalState::kForeign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put("a.img", Victim());
    fs.Put("j", ForgedJournal(fs, "a.img", {c.record}));
    TOpenResult journal = fs.OpenExisting("j");
    TOpenResult file = fs.OpenExisting("a.img");
    TJournalCheck check =
        CheckJournal(*journal.file, fs.IdentityOf("a.img")->index, Victim().size(), *file.file);
    EXPECT_EQ(check.state, c.expected);
  }
}

// A journal handed on to a file of a later batch that then fails reports the failure under that
// file's journal, not the name the journal had before: the file that failed is the one named.
TEST(TrustTest, FailureOnATakenJournalNamesItsNewFile) {
  const TBytes bytes = Victim();
  // Two batches in one folder: d/b.img takes over the journal of d/a.img.
  auto run = [&](test::TMemoryFileSystem& memory, test::TFaultyFileSystem& fs) {
    memory.Put("d/a.img", bytes);
    memory.Put("d/b.img", bytes);
    test::TRecordingSink sink_a, sink_b;
    TJournalPool pool;
    TBatchItem first{"d/a.img", "d/a.img", &sink_a};
    TBatchItem second{"d/b.img", "d/b.img", &sink_b};
    EXPECT_FALSE(ConvertBatch({&first, 1}, fs, {}, &pool).front());
    return ConvertBatch({&second, 1}, fs, {}, &pool).front();
  };
  // The first write of the second batch is its journal's, into the journal taken over.
  test::TMemoryFileSystem probe_memory;
  test::TFaultyFileSystem probe(probe_memory, {});
  ASSERT_FALSE(run(probe_memory, probe));
  std::size_t batch_two = 0, at = 0;
  for (std::size_t i = 0; i < probe.calls().size(); ++i) {
    if (probe.calls()[i] == test::TFileOp::kOpenExisting) batch_two = i;  // the last: d/b.img
  }
  for (std::size_t i = batch_two; i < probe.calls().size() && at == 0; ++i) {
    if (probe.calls()[i] == test::TFileOp::kWrite) at = i + 1;
  }
  ASSERT_NE(at, 0u);
  test::TMemoryFileSystem memory;
  test::TFaultyFileSystem failing(memory, {at, test::TFault::kError, true});
  std::exception_ptr error = run(memory, failing);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const TIoError& e) {
    EXPECT_EQ(e.path(), JournalPath("d/b.img"));
    EXPECT_EQ(e.operation(), TFileOperation::kWrite);
  }
  EXPECT_EQ(memory.Get("d/b.img"), bytes);
}

// A journal handed on into another folder takes its new name by a rename of its old one. Where
// another user may write the old folder, they can swap a file of theirs in under the old name
// before that rename, or under the new name right after it. Either way the file that took the
// journal fails and is left as it was, and nothing of theirs is moved into a folder it was not in:
// theirs stays under the old name, or its new name goes; the journal is not handed on again.
TEST(TrustTest, JournalNameSwappedAroundItsHandOnMovesNothingOfAnotherUsersAnywhere) {
  const TBytes bytes = Victim();
  const TBytes theirs = Text("planted");
  const std::string old_name = JournalPath("d1/a.img"), new_name = JournalPath("d2/b.img");
  enum class TSwap { kOldNameBefore, kNewNameAfter };
  // Swaps the new name for a file of another user's right after the journal took it.
  class TSwapAfterRename : public TFileSystemWrapper {
   public:
    TSwapAfterRename(test::TMemoryFileSystem& memory, std::string name, TBytes bytes)
        : TFileSystemWrapper(memory), memory_(memory), name_(std::move(name)), bytes_(bytes) {}
    int RenameNoReplace(const std::string& from, const std::string& to) override {
      int renamed = TFileSystemWrapper::RenameNoReplace(from, to);
      if (renamed == 0 && to == name_) {
        EXPECT_EQ(memory_.Rename(to, "d2/aside"), 0);
        memory_.Put(to, bytes_);
      }
      return renamed;
    }

   private:
    test::TMemoryFileSystem& memory_;
    std::string name_;
    TBytes bytes_;
  };
  for (TSwap swap : {TSwap::kOldNameBefore, TSwap::kNewNameAfter}) {
    SCOPED_TRACE(swap == TSwap::kOldNameBefore ? "the old name, before" : "the new name, after");
    test::TMemoryFileSystem memory;
    memory.Put("d1/a.img", bytes);
    memory.Put("d2/b.img", bytes);
    TSwapAfterRename fs(memory, swap == TSwap::kNewNameAfter ? new_name : std::string(), theirs);
    test::TRecordingSink sink_a, sink_b;
    TJournalPool pool;
    TBatchItem first{"d1/a.img", "d1/a.img", &sink_a}, second{"d2/b.img", "d2/b.img", &sink_b};
    ASSERT_FALSE(ConvertBatch({&first, 1}, fs, {}, &pool).front());
    ASSERT_TRUE(memory.Exists(old_name)) << "kept for the next batch";
    if (swap == TSwap::kOldNameBefore) {
      ASSERT_EQ(memory.Rename(old_name, "d1/aside"), 0);
      memory.Put(old_name, theirs);
    }
    EXPECT_TRUE(ConvertBatch({&second, 1}, fs, {}, &pool).front()) << "d2/b.img fails";
    pool.Settle();
    pool.Release();
    EXPECT_EQ(memory.Get("d2/b.img"), bytes);
    EXPECT_EQ(memory.Get("d1/a.img"), test::RunWordModel(bytes, skImg, true).target);
    EXPECT_FALSE(memory.Exists(new_name)) << "a file left under d2/b.img's journal name";
    if (swap == TSwap::kOldNameBefore) {
      EXPECT_EQ(memory.Get(old_name), theirs) << "theirs, where they put it";
    } else {
      EXPECT_FALSE(memory.Exists(old_name)) << "theirs, moved into d1/";
    }
  }
}

// A journal goes on from a file converted to a file of a later batch of the same owner and
// permissions, in any folder, but never to a file of its own last name (d1/map.img to d2/map.img):
// found after a power cut under the new name with the old header, it would pass for that file's
// own and refuse it on every later run. Nothing of the file it served is left in it.
TEST(TrustTest, JournalsGoOnOnlyToFilesOfAnotherName) {
  const TBytes bytes = Victim();
  // Five blocks of bytes of its own: a journal longer than the second file's by whole records.
  TBytes longer;
  for (std::uint32_t i = 0; i < 5; ++i) {
    longer = Join({longer, Text("MHGO"), Noise(HeaderBlockSize, 11 + i)});
  }
  struct {
    const char* name;
    std::string first, second;
    bool taken;
  } cases[] = {
      {"same folder, another name", "d1/a.img", "d1/b.img", true},
      {"another folder, another name", "d1/a.img", "d2/b.img", true},
      {"another folder, the same name", "d1/map.img", "d2/map.img", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put(c.first, longer);
    fs.Put(c.second, bytes);
    test::TRecordingSink first_sink, second_sink;
    TJournalPool pool;
    TBatchItem first{c.first, c.first, &first_sink}, second{c.second, c.second, &second_sink};
    ASSERT_FALSE(ConvertBatch({&first, 1}, fs, {}, &pool).front());
    ASSERT_FALSE(ConvertBatch({&second, 1}, fs, {}, &pool).front());
    EXPECT_EQ(fs.Exists(JournalPath(c.first)), !c.taken);
    ASSERT_TRUE(fs.Exists(JournalPath(c.second)));
    // The journal now beside the second file holds its header and records, and zeros: none of
    // the first file's header blocks.
    const TBytes journal = fs.Get(JournalPath(c.second));
    for (std::size_t at = 4; at < longer.size(); at += 4 + HeaderBlockSize) {
      const TBytes block(longer.begin() + static_cast<std::ptrdiff_t>(at),
                         longer.begin() + static_cast<std::ptrdiff_t>(at + HeaderBlockSize));
      EXPECT_EQ(std::search(journal.begin(), journal.end(), block.begin(), block.end()),
                journal.end())
          << "a header block of the first file at " << at;
    }
    pool.Settle();
    pool.Release();
    EXPECT_EQ(fs.Get(c.second), test::RunWordModel(bytes, skImg, true).target);
  }
}

}  // namespace
}  // namespace kvt
