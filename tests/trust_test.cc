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
    TJournalCheck check = CheckJournal(*journal.file, fs.IdentityOf("a.img")->index,
                                       Victim().size(), skImg, *file.file);
    EXPECT_EQ(check.state, c.expected);
  }
}

// Where the kernel lets a user make hard links to files they do not own, another user of the
// folder may keep a second name for a journal while the run writes it, and put it back at the
// journal's name once the file is converted. The journal is dead before its name goes: its seal
// is written over first, so what they kept puts nothing back, alone or in a batch.
TEST(TrustTest, SecondNameKeptForAJournalNeverPutsAConvertedFileBack) {
  class TLinkingFileSystem : public TFileSystemWrapper {
   public:
    explicit TLinkingFileSystem(test::TMemoryFileSystem& memory)
        : TFileSystemWrapper(memory), memory_(memory) {}
    TOpenResult CreateScratch(const std::string& path,
                              std::optional<std::uint32_t> permissions) override {
      TOpenResult created = TFileSystemWrapper::CreateScratch(path, permissions);
      if (created.file && path.ends_with("-kvtjournal")) memory_.Link(path + ".kept", path);
      return created;
    }

   private:
    test::TMemoryFileSystem& memory_;
  };
  const TBytes bytes = Victim();
  const TBytes converted = test::RunWordModel(bytes, skImg, true).target;
  for (std::size_t files : {1u, 3u}) {
    SCOPED_TRACE(files == 1 ? "alone" : "in a batch");
    test::TMemoryFileSystem memory;
    TLinkingFileSystem fs(memory);
    std::vector<std::string> paths;
    std::vector<TBatchItem> items;
    std::vector<test::TRecordingSink> sinks(files);
    for (std::size_t i = 0; i < files; ++i) {
      paths.push_back("d/" + std::to_string(i) + ".img");
      memory.Put(paths.back(), bytes);
    }
    for (std::size_t i = 0; i < files; ++i) items.push_back({paths[i], paths[i], &sinks[i]});
    for (const std::exception_ptr& error : ConvertBatch(items, fs)) EXPECT_FALSE(error);
    for (const std::string& path : paths) {
      const std::string journal = JournalPath(path);
      EXPECT_FALSE(memory.Exists(journal));
      ASSERT_TRUE(memory.Exists(journal + ".kept"));
      const TBytes kept = memory.Get(journal + ".kept");
      ASSERT_GE(kept.size(), 16u);
      EXPECT_TRUE(std::all_of(kept.begin() + 8, kept.begin() + 16, [](auto b) { return b == 0; }))
          << "still sealed under the name kept";
      // Put back at the journal's name, with one name as the trust rule asks.
      ASSERT_EQ(memory.Rename(journal + ".kept", journal), 0);
      test::TRecordingSink sink;
      EXPECT_EQ(RecoverFile(path, sink, memory), TRecovery::kNothing);
      EXPECT_EQ(memory.Get(path), converted);
    }
  }
}

}  // namespace
}  // namespace kvt
