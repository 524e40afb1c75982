// SPDX-License-Identifier: MIT
// A target that is the source seen through another mount: a FUSE view of the source's folder
// (bindfs), where the same file shows with other device and inode numbers, and an overlay mount.
// The source's bytes must never be lost: refused where the run can tell, and otherwise the
// source keeps its bytes. Skipped where bindfs or mounting is not available.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "header_block.h"
#include "journal.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::TBytes;

TBytes Sample() { return test::Join({test::Text("MHGO"), test::Noise(HeaderBlockSize + 300, 3)}); }

class MountTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void TearDown() override {
    for (const std::string& point : mounted_) ::umount2(point.c_str(), MNT_DETACH);
  }
  bool Mount(const std::string& command, const std::string& point) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return false;
    mounted_.push_back(point);
    return true;
  }

  test::TTempDir dir_;
  std::vector<std::string> mounted_;
};

TEST_F(MountTest, SourceSeenThroughBindfsIsRefusedAsTarget) {
  std::filesystem::create_directories(Path("real"));
  std::filesystem::create_directories(Path("view"));
  if (!Mount("bindfs '" + Path("real") + "' '" + Path("view") + "'", Path("view"))) {
    GTEST_SKIP() << "bindfs cannot mount here";
  }
  const TBytes original = Sample();
  struct {
    const char* name;
    std::string source, target;
  } cases[] = {
      {"the real file into its view", Path("real/a.img"), Path("view/a.img")},
      {"the view into the real file", Path("view/a.img"), Path("real/a.img")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(Path("real/a.img"), original);
    test::TRecordingSink sink;
    ConvertFile(c.source, c.target, sink);
    ASSERT_EQ(sink.raw_notices.size(), 1u);
    EXPECT_EQ(sink.raw_notices[0].refusal, TRefusal::kSameAsSource);
    EXPECT_EQ(sink.raw_notices[0].path, c.target);
    EXPECT_EQ(test::ReadBytes(Path("real/a.img")), original);
    EXPECT_FALSE(std::filesystem::exists(TemporaryPath(Path("real/a.img"))));
  }
  // Another name in the view is a file of its own and is converted.
  test::TRecordingSink sink;
  ConvertFile(Path("real/a.img"), Path("view/b.img"), sink);
  EXPECT_TRUE(sink.notices.empty());
  EXPECT_EQ(test::ReadBytes(Path("real/b.img")), test::RunWordModel(original, skImg, false).target);
  EXPECT_EQ(test::ReadBytes(Path("real/a.img")), original);
}

// Through an overlay the target may be the source's lower file, which the run cannot tell; the
// source keeps its bytes all the same, since the target is only ever replaced by a rename.
TEST_F(MountTest, SourceUnderAnOverlayKeepsItsBytes) {
  for (const char* d : {"lower", "upper", "work", "merged"}) {
    std::filesystem::create_directories(Path(d));
  }
  const TBytes original = Sample();
  const TBytes converted = test::RunWordModel(original, skImg, false).target;
  test::WriteBytes(Path("lower/a.img"), original);
  std::string options =
      "lowerdir=" + Path("lower") + ",upperdir=" + Path("upper") + ",workdir=" + Path("work");
  if (::mount("overlay", Path("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no overlay mount here (it needs privileges)";
  }
  mounted_.push_back(Path("merged"));

  test::TRecordingSink into_merged;
  ConvertFile(Path("lower/a.img"), Path("merged/a.img"), into_merged);
  EXPECT_EQ(test::ReadBytes(Path("lower/a.img")), original);
  EXPECT_TRUE(into_merged.notices.empty() || test::ReadBytes(Path("merged/a.img")) == original);
  if (into_merged.notices.empty()) {
    EXPECT_EQ(test::ReadBytes(Path("merged/a.img")), converted);
  }
}

}  // namespace
}  // namespace kvt
