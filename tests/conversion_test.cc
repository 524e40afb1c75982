// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <numeric>

#include "checksum.h"
#include "checksum_pass.h"
#include "examine.h"
#include "header_block.h"
#include "journal.h"
#include "memory_file_system.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;

TBytes Block(std::uint8_t first) {
  TBytes b(HeaderBlockSize);
  std::iota(b.begin(), b.end(), first);
  return b;
}

TBytes Rewritten(TBytes block) {
  RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(block.data(), HeaderBlockSize));
  return block;
}

TBytes WithChecksum(TBytes bytes) {
  test::TMemoryFileSystem fs;
  fs.Put("x", bytes);
  WriteChecksum(fs, "x");
  return fs.Get("x");
}

TEST(SourceKindTest, ExtensionDecides) {
  struct {
    const char* path;
    std::optional<TSourceKind> kind;
  } cases[] = {
      {"a.img", skImg},
      {"a.imi", skImg},
      {"a.lay", skLay},
      {"dir/a.lay", skLay},
      {"c:\\x\\a.imi", skImg},
      {"a.tar.img", skImg},
      {".img", skImg},
      {"c:a.img", skImg},
      {"a.IMG", std::nullopt},
      {"a.Lay", std::nullopt},
      {"a.img.bak", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"a.im", std::nullopt},
      {"a.imgx", std::nullopt},
      {"data.old/map", std::nullopt},
      {"data.old\\map", std::nullopt},
      {"x.img:stream", std::nullopt},
      {"a.img ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKindOf(c.path), c.kind) << c.path;
}

class ConversionTest : public ::testing::Test {
 protected:
  // Converts and expects the run to complete.
  void Convert(const std::string& source, const std::string& target) {
    ConvertFile(source, target, sink_, fs_);
    EXPECT_TRUE(sink_.notices.empty());
    EXPECT_EQ(fs_.open_count(), 0);
  }
  void ExpectNotice(const std::string& text) {
    ASSERT_EQ(sink_.notices.size(), 1u);
    EXPECT_EQ(sink_.notices[0].first, text);
    EXPECT_EQ(sink_.notices[0].second, "Error");
    EXPECT_TRUE(sink_.progress.empty());
    EXPECT_EQ(fs_.open_count(), 0);
  }

  test::TMemoryFileSystem fs_;
  test::TRecordingSink sink_;
};

TEST_F(ConversionTest, UnknownExtensionIsRefusedBeforeOpening) {
  for (const char* path : {"", "a.IMG", "data.old/map", "a.txt"}) {
    test::TRecordingSink sink;
    fs_.Put(path, Text("MHGO"));
    ConvertFile(path, path, sink, fs_);
    ASSERT_EQ(sink.notices.size(), 1u) << path;
    EXPECT_EQ(sink.notices[0].first, "file extension must be LAY, IMI or IMG") << path;
    EXPECT_EQ(sink.notices[0].second, "Error") << path;
    EXPECT_TRUE(sink.progress.empty()) << path;
    EXPECT_EQ(fs_.Get(path), Text("MHGO")) << path;
  }
}

TEST_F(ConversionTest, SourceThatCannotBeOpened) {
  fs_.Put("ro.img", Text("abcd"), /*read_only=*/true);
  fs_.Put("held.img", Text("abcd"));
  auto holder = fs_.OpenExisting("held.img");
  for (const char* path : {"missing.img", "ro.img", "held.img"}) {
    test::TRecordingSink sink;
    ConvertFile(path, "out.img", sink, fs_);
    ASSERT_EQ(sink.notices.size(), 1u) << path;
    EXPECT_EQ(sink.notices[0].first, std::string("Can not open file ") + path);
    EXPECT_FALSE(fs_.Exists("out.img")) << "the target is not created";
  }
  EXPECT_EQ(fs_.Get("ro.img"), Text("abcd"));
}

TEST_F(ConversionTest, TargetThatCannotBeCreatedClosesTheSource) {
  fs_.Put("a.img", Text("MHGO"));
  fs_.Put("ro.img", Text("keep"), /*read_only=*/true);
  ConvertFile("a.img", "ro.img", sink_, fs_);
  ExpectNotice("Can not open file ro.img");
  EXPECT_EQ(fs_.Get("a.img"), Text("MHGO"));
  EXPECT_EQ(fs_.Get("ro.img"), Text("keep"));
}

TEST_F(ConversionTest, EmptyTargetPathIsCannotOpen) {
  fs_.Put("a.img", Text("abcd"));
  ConvertFile("a.img", "", sink_, fs_);
  ExpectNotice("Can not open file ");
}

TEST_F(ConversionTest, MarkerAtStartOfImgIntoTarget) {
  TBytes rest = test::Noise(40, 1);
  fs_.Put("a.img", Join({Text("MHGO"), Block(1), rest}));
  Convert("a.img", "b.img");
  EXPECT_EQ(fs_.Get("b.img"), WithChecksum(Join({Text("MHGO"), Rewritten(Block(1)), rest})));
  EXPECT_EQ(fs_.Get("a.img"), Join({Text("MHGO"), Block(1), rest})) << "source untouched";
  EXPECT_EQ(sink_.progress.back(), 1);
}

TEST_F(ConversionTest, ExistingTargetIsEmptiedAndOverwritten) {
  fs_.Put("a.lay", Text("abcd"));
  fs_.Put("b.lay", test::Noise(500, 2));
  Convert("a.lay", "b.lay");
  EXPECT_EQ(fs_.Get("b.lay"), Text("abcd"));
}

TEST_F(ConversionTest, NotMarkers) {
  struct {
    const char* name;
    TBytes source;
  } cases[] = {
      // The second "MH" is taken as the marker's second half; the "GO" after it is a plain word.
      {"MH MH GO", Join({Text("MHMHGO"), Block(1), Text("zz")})},
      {"GO alone", Join({Text("GOGO"), Block(1)})},
      {"odd offset", Join({Text("xMHGO"), Block(1), Text("z")})},
      {"block cut short", Join({Text("abMHGO"), TBytes(81, 7)})},
      {"ends with MH", Text("abcdMH")},
      {"ends with MH and a byte", Text("abcdMHG")},
  };
  for (const auto& c : cases) {
    fs_.Put("a.img", c.source);
    ConvertFile("a.img", "a.img", sink_, fs_);
    EXPECT_EQ(fs_.Get("a.img"), WithChecksum(c.source)) << c.name;
    EXPECT_EQ(fs_.open_count(), 0);
  }
  EXPECT_TRUE(sink_.notices.empty());
}

TEST_F(ConversionTest, LayRewritesOnlyAStartingBlock) {
  TBytes later = Join({Text("MHGO"), Block(100)});
  TBytes source = Join({Text("MHGO"), Block(1), later});
  for (const char* target : {"a.lay", "b.lay"}) {
    fs_.Put("a.lay", source);
    Convert("a.lay", target);
    EXPECT_EQ(fs_.Get(target), Join({Text("MHGO"), Rewritten(Block(1)), later})) << target;
  }
  // Not at the start: nothing changes, and a separate target receives the whole file.
  TBytes plain = Join({Text("ab"), source});
  fs_.Put("c.lay", plain);
  Convert("c.lay", "d.lay");
  EXPECT_EQ(fs_.Get("d.lay"), plain);
}

TEST_F(ConversionTest, EmptySource) {
  struct {
    const char* source;
    const char* target;
    TBytes expected;
  } cases[] = {
      {"e.img", "e.img", {0, 0}},
      {"e.imi", "f.imi", {0, 0}},
      {"e.lay", "e.lay", {}},
      {"e.lay", "f.lay", {}},
  };
  for (const auto& c : cases) {
    test::TRecordingSink sink;
    fs_.Put(c.source, {});
    ConvertFile(c.source, c.target, sink, fs_);
    EXPECT_EQ(fs_.Get(c.target), c.expected) << c.target;
    EXPECT_EQ(sink.progress, std::vector<int>{1}) << c.target;
    EXPECT_TRUE(sink.notices.empty());
    EXPECT_EQ(fs_.open_count(), 0);
  }
}

TEST_F(ConversionTest, OneByteImg) {
  fs_.Put("a.img", {0x5A});
  Convert("a.img", "a.img");
  EXPECT_EQ(fs_.Get("a.img"), (TBytes{0, 0}));
  EXPECT_EQ(sink_.progress, (std::vector<int>{100, 1}));
}

// The word-at-a-time reference reports a position after every word; the engine is held to it.
TEST(WordModelTest, ProgressAfterEachWord) {
  auto progress = [](std::size_t size) {
    return test::RunWordModel(TBytes(size, 0x11), skImg, true).progress;
  };
  std::vector<int> p1000 = progress(1000);
  EXPECT_EQ(std::vector<int>(p1000.begin(), p1000.begin() + 3), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(p1000[499], 100);
  EXPECT_EQ(p1000.back(), 1);
  std::vector<int> p400 = progress(400);
  EXPECT_EQ(std::vector<int>(p400.begin(), p400.begin() + 7),
            (std::vector<int>{0, 1, 2, 2, 2, 3, 4}));
  EXPECT_EQ(p400[58], 29) << "after the 59th word";
  EXPECT_EQ(progress(80)[22], 58) << "after the 23rd word";
}

TEST_F(ConversionTest, ProgressAtMostOnceAChunkForLargeFiles) {
  fs_.Put("a.img", TBytes(10 << 20, 0x11));
  ConvertFile("a.img", "b.img", sink_, fs_);
  EXPECT_LE(sink_.progress.size(), 12u);
  EXPECT_TRUE(test::IsThinnedProgress(
      sink_.progress, test::RunWordModel(TBytes(10 << 20, 0x11), skImg, false).progress));
}

// Fails the n-th read of the source with EIO.
class TFailingReads : public TFileSystemWrapper {
 public:
  TFailingReads(TFileSystem& fs, int fail_at) : TFileSystemWrapper(fs), fail_at_(fail_at) {}
  TOpenResult OpenExisting(const std::string& path) override {
    TOpenResult r = target().OpenExisting(path);
    if (r.file) r.file = std::make_unique<TFile>(std::move(r.file), fail_at_);
    return r;
  }

 private:
  class TFile : public TFileWrapper {
   public:
    TFile(std::unique_ptr<kvt::TFile> f, int fail_at)
        : TFileWrapper(std::move(f)), left_(fail_at) {}
    TIoResult Read(void* data, std::size_t size) override {
      if (--left_ == 0) return TIoResult::Failed(5);
      return target().Read(data, size);
    }

   private:
    int left_;
  };
  int fail_at_;
};

TEST_F(ConversionTest, ReadFailureIsAnIoErrorWithBothFilesClosed) {
  TBytes source = Join({Text("MHGO"), Block(1), test::Noise(300, 4)});
  fs_.Put("a.img", source);
  TFailingReads failing(fs_, 3);
  try {
    ConvertFile("a.img", "b.img", sink_, failing, TConvertOptions{.chunk_size = 64});
    FAIL() << "no error";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.code(), 5);
  }
  EXPECT_EQ(fs_.open_count(), 0);
  EXPECT_EQ(fs_.Get("a.img"), source);
  EXPECT_TRUE(sink_.notices.empty());
  for (int position : sink_.progress) EXPECT_LT(position, 100) << "the scan never got that far";
}

// Another program that ignores the run's hold changes the file while it is converted: it grows,
// or another file takes its name. The run must not report such a file converted, and must leave
// it as it found it.
class TChangingFileSystem : public TFileSystemWrapper {
 public:
  enum class TChange { kGrows, kReplaced };
  TChangingFileSystem(TFileSystem& target, TChange change)
      : TFileSystemWrapper(target), change_(change) {}
  TOpenResult OpenExisting(const std::string& path) override {
    return Changing(target().OpenExisting(path));
  }
  TOpenResult OpenSource(const std::string& path) override {
    return Changing(target().OpenSource(path));
  }
  std::optional<TFileIdentity> IdentityOf(const std::string& path) override {
    std::optional<TFileIdentity> identity = target().IdentityOf(path);
    if (opened_ && identity && change_ == TChange::kReplaced) identity->index += 1000;
    return identity;
  }
  std::optional<TFileIdentity> IdentityAndSizeOf(const std::string& path,
                                                 std::optional<std::uint64_t>& size) override {
    size.reset();
    return IdentityOf(path);
  }

 private:
  class TGrowing : public TFileWrapper {
   public:
    using TFileWrapper::TFileWrapper;
    TIoResult CurrentSize() override {
      TIoResult size = target().CurrentSize();
      size.value += 2;
      return size;
    }
  };
  TOpenResult Changing(TOpenResult opened) {
    if (!opened.file || opened_) return opened;
    opened_ = true;
    if (change_ == TChange::kGrows)
      opened.file = std::make_unique<TGrowing>(std::move(opened.file));
    return opened;
  }
  TChange change_;
  bool opened_ = false;
};

// Each file converted is reported once, as converted and on stable storage; a refusal or a failure
// never is. A batch reports each of its files at its own end.
TEST_F(ConversionTest, ConvertedIsReportedOnceAndOnlyForSuccess) {
  const TBytes source = Join({Text("MHGO"), Block(1), test::Noise(30, 4)});
  struct {
    const char* name;
    std::string source, target;
    int converted;
  } cases[] = {
      {"in place", "a.img", "a.img", 1},
      {"into a target", "a.img", "b.img", 1},
      {"refused", "a.txt", "a.txt", 0},
      {"missing", "none.img", "none.img", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put("a.img", source);
    fs.Put("a.txt", source);
    test::TRecordingSink sink;
    ConvertFile(c.source, c.target, sink, fs);
    EXPECT_EQ(sink.converted, c.converted);
  }
  test::TMemoryFileSystem fs;
  fs.Put("d/a.img", source);
  fs.Put("d/b.img", source);
  test::TRecordingSink first, second;
  TBatchItem a{"d/a.img", "d/a.img", &first}, b{"d/b.img", "d/b.img", &second};
  ConvertBatch({&a, 1}, fs);
  EXPECT_EQ(first.converted, 1) << "reported at the end of its own batch";
  EXPECT_FALSE(fs.Exists(JournalPath("d/a.img")));
  ConvertBatch({&b, 1}, fs);
  EXPECT_EQ(first.converted, 1);
  EXPECT_EQ(second.converted, 1);
}

TEST_F(ConversionTest, FileChangedUnderTheRunIsAFailureAndLeftAsItWas) {
  const TBytes source = Join({Text("MHGO"), Block(1), test::Noise(300, 4)});
  using TChange = TChangingFileSystem::TChange;
  struct {
    const char* name;
    TChange change;
    std::string target;
  } cases[] = {
      {"grows, in place", TChange::kGrows, "a.img"},
      {"replaced, in place", TChange::kReplaced, "a.img"},
      {"grows, into a target", TChange::kGrows, "b.img"},
      {"replaced, into a target", TChange::kReplaced, "b.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put("a.img", source);
    TChangingFileSystem changing(fs, c.change);
    test::TRecordingSink sink;
    try {
      ConvertFile("a.img", c.target, sink, changing, TConvertOptions{.read_only_source = true});
      ADD_FAILURE() << "reported converted";
    } catch (const TIoError& e) {
      EXPECT_EQ(e.code(), kFileChanged);
      EXPECT_EQ(e.path(), "a.img");
      EXPECT_FALSE(e.reason().empty());
    }
    EXPECT_EQ(fs.Get("a.img"), source);
    EXPECT_EQ(fs.Names(), std::vector<std::string>{"a.img"}) << "a journal or target was left";
    EXPECT_EQ(fs.open_count(), 0);
  }
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// Journals as a cut-off run leaves them, built byte for byte: the layout of this release, whose
// header is written sealed with its records, and the first layout ("KVTJRNL1"), sealed by a write
// of its own, which a file may still have beside it from an earlier release.
class JournalLayoutTest : public ::testing::Test {
 protected:
  static void Put64(TBytes& bytes, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3;
    return hash;
  }

  // One record: the original bytes of the file's first header block.
  TBytes Records() const {
    TBytes records;
    Put64(records, kBlockAt);
    // Kind 0 (a header block), then the length, as u32.
    records.insert(records.end(),
                   {0, 0, 0, 0, static_cast<std::uint8_t>(HeaderBlockSize), 0, 0, 0});
    records.insert(records.end(), original_.begin() + kBlockAt,
                   original_.begin() + kBlockAt + HeaderBlockSize);
    return records;
  }

  // A sealed journal of the file of index `index`; in this release's layout, as a journal of
  // index `own` written under the name `name`.
  TBytes Journal(bool first_layout, std::uint64_t index, std::uint64_t own,
                 const std::string& name) const {
    const TBytes records = Records();
    TBytes fields;
    Put64(fields, original_.size());
    Put64(fields, index);
    if (!first_layout) {
      Put64(fields, own);
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      Put64(fields, Fnv(0xcbf29ce484222325, reinterpret_cast<const std::uint8_t*>(lower.data()),
                        lower.size()));
    }
    Put64(fields, records.size());
    std::uint64_t hash = Fnv(0xcbf29ce484222325, records.data(), records.size());
    Put64(fields, Fnv(hash, fields.data(), fields.size()));
    return Join({Text(first_layout ? "KVTJRNL1!KVTSEAL" : "KVTJRNL2!KVTSEAL"), fields, records});
  }

  static constexpr std::size_t kBlockAt = 4;
  const TBytes original_ = Join({Text("MHGO"), test::Noise(HeaderBlockSize, 3), Text("tail")});
};

TEST_F(JournalLayoutTest, EachLayoutIsRolledBackDiscardedOrRefused) {
  // The file with its block rewritten, as a run cut off after its first write leaves it.
  TBytes half = original_;
  RewriteHeaderBlock(
      std::span<std::uint8_t, HeaderBlockSize>(half.data() + kBlockAt, HeaderBlockSize));
  ASSERT_NE(half, original_);
  enum TOutcome { kRolledBack, kDiscarded, kRefused };
  const struct {
    const char* what;
    bool first_layout;
    bool file_touched;  // the file is half converted, else still the original
    std::function<void(TBytes&)> damage;
    bool other_file;         // the header gives another file's index
    bool copy;               // a copy of the journal: not its own index
    const char* written_as;  // the name the journal was written under
    TOutcome outcome;
  } cases[] = {
      {"whole, first layout", true, true, nullptr, false, false, "a.img-kvtjournal", kRolledBack},
      {"whole", false, true, nullptr, false, false, "a.img-kvtjournal", kRolledBack},
      {"whole, with bytes of an earlier use after the records", false, true,
       [](TBytes& j) { j.resize(j.size() + 300, 0x77); }, false, false, "a.img-kvtjournal",
       kRolledBack},
      {"whole, written under its name in other case", false, true, nullptr, false, false,
       "A.IMG-kvtjournal", kRolledBack},
      // Sealed with its records, a journal that does not match them was cut off while it was
      // written, before the file was touched; sealed on its own, it is damaged.
      {"a record byte changed", false, false, [](TBytes& j) { j[80] ^= 1; }, false, false,
       "a.img-kvtjournal", kDiscarded},
      {"cut off within its records", false, false, [](TBytes& j) { j.resize(j.size() - 40); },
       false, false, "a.img-kvtjournal", kDiscarded},
      {"a record byte changed, first layout", true, true, [](TBytes& j) { j[70] ^= 1; }, false,
       false, "a.img-kvtjournal", kRefused},
      // Another file's: the very journal, written under another name, is one taken over whose
      // new name or new header did not reach the disk; any other is never applied.
      {"another file's, taken over", false, false, nullptr, true, false, "b.img-kvtjournal",
       kDiscarded},
      {"another file's, written under this name", false, true, nullptr, true, false,
       "a.img-kvtjournal", kRefused},
      {"another file's, under this name in other case", false, true, nullptr, true, false,
       "A.img-kvtjournal", kRefused},
      {"another file's, copied from beside it", false, true, nullptr, true, true,
       "b.img-kvtjournal", kRefused},
      {"another file's, first layout", true, true, nullptr, true, false, "b.img-kvtjournal",
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TMemoryFileSystem fs;
    const TBytes before = c.file_touched ? half : original_;
    fs.Put("a.img", before);
    fs.Put(JournalPath("a.img"), {});
    const std::uint64_t index = fs.IdentityOf("a.img")->index;
    const std::uint64_t own = fs.IdentityOf(JournalPath("a.img"))->index;
    // Put again, the journal gets the next index.
    TBytes journal = Journal(c.first_layout, c.other_file ? index + 10 : index,
                             c.copy ? own + 20 : own + 1, c.written_as);
    if (c.damage) c.damage(journal);
    fs.Put(JournalPath("a.img"), journal);
    ASSERT_EQ(fs.IdentityOf(JournalPath("a.img"))->index, own + 1);
    test::TRecordingSink sink;
    TRecovery recovery = RecoverFile("a.img", sink, fs);
    switch (c.outcome) {
      case kRolledBack:
        EXPECT_EQ(recovery, TRecovery::kRolledBack);
        EXPECT_EQ(fs.Get("a.img"), original_);
        EXPECT_FALSE(fs.Exists(JournalPath("a.img")));
        break;
      case kDiscarded:
        EXPECT_EQ(recovery, TRecovery::kNothing);
        EXPECT_EQ(fs.Get("a.img"), before);
        EXPECT_FALSE(fs.Exists(JournalPath("a.img")));
        break;
      case kRefused:
        EXPECT_EQ(recovery, TRecovery::kRefused);
        EXPECT_EQ(fs.Get("a.img"), before);
        EXPECT_EQ(fs.Get(JournalPath("a.img")), journal);
        break;
    }
  }
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;

// With refuse_converted, a source that holds its checksum already is refused, in place and into a
// target, and nothing changes; any other is converted. The verdict is the one --check reaches
// (ExamineFile), though a conversion takes it from the words it rewrote: files of every size,
// with blocks rewritten at their start, in their middle and over their last word, each once as it
// is and once with its last whole word made to hold the checksum of the words before it.
TEST(LooksConvertedTest, RefusedExactlyWhenTheChecksumHoldsAsCheckSays) {
  std::vector<TBytes> shapes = {
      {},
      {0x5A},
      {0x00, 0x00},
      test::Noise(9, 1),
      Join({Text("MHGO"), test::Noise(HeaderBlockSize, 2)}),  // the block ends the file
      Join({Text("MHGO"), test::Noise(HeaderBlockSize, 3), test::Noise(7, 4)}),
      Join({test::Noise(30, 5), Text("MHGO"), test::Noise(HeaderBlockSize, 6), Text("MHGO"),
            test::Noise(HeaderBlockSize + 10, 7)}),
  };
  for (const TBytes& shape : shapes) {
    for (bool holds : {false, true}) {
      TBytes bytes = shape;
      if (holds && bytes.size() >= 2) {
        const std::size_t at = (bytes.size() / 2 - 1) * 2;
        const std::uint16_t sum = XorWords({bytes.data(), at});
        bytes[at] = static_cast<std::uint8_t>(sum & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>(sum >> 8);
      }
      for (const char* target : {"a.img", "b.img"}) {
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, " +
                     (holds ? "made to hold" : "as is") + ", into " + target);
        test::TMemoryFileSystem fs;
        fs.Put("a.img", bytes);
        TOpenResult opened = fs.OpenForReading("a.img");
        const bool examined = ExamineFile(*opened.file, skImg).checksum_holds;
        opened.file->Close();
        test::TRecordingSink sink;
        TConvertOptions options;
        options.refuse_converted = true;
        ConvertFile("a.img", target, sink, fs, options);
        if (examined) {
          ASSERT_EQ(sink.raw_notices.size(), 1u);
          EXPECT_EQ(sink.raw_notices[0].kind, TNoticeKind::nkLooksConverted);
          EXPECT_EQ(sink.converted, 0);
          EXPECT_EQ(fs.Get("a.img"), bytes);
          EXPECT_EQ(fs.Names(), std::vector<std::string>{"a.img"}) << "a file left beside it";
        } else {
          EXPECT_TRUE(sink.raw_notices.empty());
          EXPECT_EQ(fs.Get(target), test::RunWordModel(bytes, skImg, true).target);
        }
        // Converted, every file holds its checksum, and is refused from then on.
        if (!examined && bytes.size() >= 2) {
          test::TRecordingSink again;
          ConvertFile(target, target, again, fs, options);
          ASSERT_EQ(again.raw_notices.size(), 1u);
          EXPECT_EQ(again.raw_notices[0].kind, TNoticeKind::nkLooksConverted);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvt
