// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <gtest/gtest.h>

#include <numeric>

#include "checksum.h"
#include "header_block.h"
#include "memory_file_system.h"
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

}  // namespace
}  // namespace kvt
