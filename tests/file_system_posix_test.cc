// SPDX-License-Identifier: MIT
// The POSIX file layer as a run sees it, on real files: what is refused, what is never touched,
// and how write failures surface.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "checksum.h"
#include "header_block.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;

TBytes Source() {
  return Join({Text("MHGO"), test::Noise(HeaderBlockSize, 1), test::Noise(999, 2)});
}

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Path("a.img");
    test::WriteBytes(source_, Source());
  }

  // Runs and expects exactly one notice with `text`, no progress, the source unchanged.
  void ExpectRefused(const std::string& source, const std::string& target,
                     const std::string& text) {
    test::TRecordingSink sink;
    ConvertFile(source, target, sink);
    ASSERT_EQ(sink.notices.size(), 1u) << target;
    EXPECT_EQ(sink.notices[0].first, text);
    EXPECT_EQ(sink.notices[0].second, "Error");
    EXPECT_TRUE(sink.progress.empty());
    EXPECT_EQ(test::ReadBytes(source_), Source()) << target;
  }

  // Whether the file can be locked now, that is, no run still holds it.
  static bool Lockable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }

  test::TTempDir dir_;
  std::string source_;
};

TEST_F(PosixFileSystemTest, ConvertsInPlaceAndIntoATarget) {
  test::TRecordingSink sink;
  ConvertFile(source_, dir_.Path("b.img"), sink);
  EXPECT_EQ(test::ReadBytes(dir_.Path("b.img")), test::RunWordModel(Source(), skImg, false).target);
  EXPECT_EQ(test::ReadBytes(source_), Source());
  ConvertFile(source_, source_, sink);
  EXPECT_EQ(test::ReadBytes(source_), test::RunWordModel(Source(), skImg, true).target);
  EXPECT_TRUE(sink.notices.empty());
  EXPECT_TRUE(Lockable(source_));
}

TEST_F(PosixFileSystemTest, SourcesThatAreRefused) {
  std::filesystem::create_directory(dir_.Path("folder.img"));
  test::WriteBytes(dir_.Path("ro.img"), Source());
  ::chmod(dir_.Path("ro.img").c_str(), 0444);
  ::mkfifo(dir_.Path("fifo.img").c_str(), 0666);
  for (const std::string& path : {dir_.Path("missing.img"), dir_.Path("folder.img"),
                                  dir_.Path("ro.img"), dir_.Path("fifo.img")}) {
    ExpectRefused(path, dir_.Path("out.img"), "Can not open file " + path);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("out.img"))) << path;
  }
  EXPECT_EQ(test::ReadBytes(dir_.Path("ro.img")), Source()) << "read-only even for root";
}

TEST_F(PosixFileSystemTest, TargetsThatAreRefused) {
  std::filesystem::create_directory(dir_.Path("folder.img"));
  test::WriteBytes(dir_.Path("ro.img"), TBytes{1, 2});
  ::chmod(dir_.Path("ro.img").c_str(), 0444);
  for (const std::string& target : {dir_.Path("no/such/folder/b.img"), dir_.Path("folder.img"),
                                    dir_.Path("ro.img"), std::string()}) {
    ExpectRefused(source_, target, "Can not open file " + target);
  }
  EXPECT_EQ(test::ReadBytes(dir_.Path("ro.img")), (TBytes{1, 2}));
  EXPECT_TRUE(Lockable(source_));
}

TEST_F(PosixFileSystemTest, SourceUnderAnotherNameIsNeverEmptied) {
  std::filesystem::create_symlink(source_, dir_.Path("link.img"));
  std::filesystem::create_hard_link(source_, dir_.Path("hard.img"));
  std::string dotted = (dir_.path() / "." / "a.img").string();
  std::string relative = std::filesystem::relative(source_).string();
  for (const std::string& target :
       {dir_.Path("link.img"), dir_.Path("hard.img"), dotted, relative}) {
    ExpectRefused(source_, target, "Can not open file " + target);
  }
  EXPECT_TRUE(Lockable(source_));
}

TEST_F(PosixFileSystemTest, LockedFilesAreRefused) {
  std::string target = dir_.Path("b.img");
  test::WriteBytes(target, TBytes{9, 9});
  for (const std::string& locked : {source_, target}) {
    int fd = ::open(locked.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ExpectRefused(source_, target, "Can not open file " + locked);
    ::close(fd);
  }
  EXPECT_EQ(test::ReadBytes(target), (TBytes{9, 9})) << "a locked target is not emptied";
}

TEST_F(PosixFileSystemTest, FullDeviceIsAnIoErrorAndNoSuccess) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::TRecordingSink sink;
  try {
    ConvertFile(source_, "/dev/full", sink);
    FAIL() << "no error";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.code(), 28);
    EXPECT_STREQ(e.what(), "I/O error 28");
  }
  EXPECT_TRUE(sink.notices.empty());
  EXPECT_EQ(test::ReadBytes(source_), Source());
  EXPECT_TRUE(Lockable(source_)) << "the source was closed";
}

TEST_F(PosixFileSystemTest, ChecksumOfAMissingFileIsFileNotFound) {
  try {
    WriteChecksum(dir_.Path("gone.img"));
    FAIL() << "no error";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_STREQ(e.what(), "File not found");
  }
}

// Short and interrupted reads and writes, on disk and in memory, are in fault_injection_test.

}  // namespace
}  // namespace kvt
