// SPDX-License-Identifier: MIT
// The POSIX file layer as a run sees it, on real files: what is refused, what is never touched,
// and how write failures surface.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "checksum.h"
#include "checksum_pass.h"
#include "form_design.h"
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

// A symbolic link where the run makes or reads a file of its own beside the file is never
// followed: whoever may write the folder could point it at any file the runner may write.
TEST_F(PosixFileSystemTest, LinksWhereTheRunMakesItsOwnFilesAreRefused) {
  struct {
    const char* name;
    std::string link;    // planted beside the file
    std::string target;  // of the run: the source itself for in place
  } cases[] = {
      {"at the journal", "a.img-kvtjournal", "a.img"},
      {"at the temporary target", "t.img-kvtpartial", "t.img"},
      {"a dangling one at the journal", "a.img-kvtjournal", "a.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir_.Path("victim");
    test::WriteBytes(victim, Text("not to be written"));
    const bool dangling = std::string(c.name).find("dangling") != std::string::npos;
    std::filesystem::create_symlink(dangling ? dir_.Path("nowhere") : victim, dir_.Path(c.link));
    ExpectRefused(source_, dir_.Path(c.target),
                  std::string(ui::kCannotOpenText) + dir_.Path(c.target));
    EXPECT_EQ(test::ReadBytes(victim), Text("not to be written"));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("nowhere")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path(c.link))) << "the link was removed";
    std::filesystem::remove(dir_.Path(c.link));
  }
}

// A new target gets its source's permission bits less the umask, as cp gives them: the copy of a
// private file stays private.
TEST_F(PosixFileSystemTest, NewTargetTakesTheSourcesPermissions) {
  const mode_t mask = ::umask(022);
  for (mode_t mode : {0600, 0640, 0644}) {
    SCOPED_TRACE(mode);
    ::chmod(source_.c_str(), mode);
    const std::string target = dir_.Path("new.img");
    test::TRecordingSink sink;
    ConvertFile(source_, target, sink);
    EXPECT_TRUE(sink.notices.empty());
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & ~mode_t{022});
    std::filesystem::remove(target);
  }
  ::umask(mask);
}

// A journal takes its file's permission bits, less write for group and others (nobody else may
// write a journal that a later run is to trust), and the file's group: whoever may read and write
// the file may also put it back from its journal after a crash.
TEST_F(PosixFileSystemTest, JournalTakesItsFilesPermissions) {
  // Looks at the journal as the run removes its name: its mode then is the one it had throughout.
  class TWatchingRemoval : public TFileSystemWrapper {
   public:
    TWatchingRemoval() : TFileSystemWrapper(DefaultFileSystem()) {}
    int Remove(const std::string& path) override {
      struct stat st;
      if (path.ends_with("-kvtjournal") && ::stat(path.c_str(), &st) == 0) {
        modes.push_back(st.st_mode & 07777);
      }
      return TFileSystemWrapper::Remove(path);
    }
    std::vector<mode_t> modes;
  };
  const mode_t mask = ::umask(077);  // the journal's bits do not come from the umask
  for (mode_t mode : {0600, 0640, 0644, 0664, 0666, 0755}) {
    SCOPED_TRACE(mode);
    test::WriteBytes(source_, Join({Text("MHGO"), test::Noise(HeaderBlockSize + 30, 5)}));
    ::chmod(source_.c_str(), mode);
    TWatchingRemoval fs;
    test::TRecordingSink sink;
    ConvertFile(source_, source_, sink, fs);
    EXPECT_EQ(sink.converted, 1);
    ASSERT_EQ(fs.modes.size(), 1u);
    EXPECT_EQ(fs.modes.front(), mode & ~mode_t{022});
  }
  ::umask(mask);
}

// Another program that ignores the run's hold: one that writes into the file between its scan and
// its rewrite (keeping its size), and one that cuts it short while it is rewritten. Each is
// found, the run reports the file failed with the reason, and the run's own changes are undone:
// no journal is left and the file is not taken for converted.
TEST_F(PosixFileSystemTest, AnotherProgramWritingIntoTheFileIsFound) {
  // Calls `act` on the source, through a descriptor of its own, at the chosen moment.
  class TMeddling : public TFileSystemWrapper {
   public:
    enum TWhen { kAfterTheJournalIsFlushed, kAtTheFirstRewrite };
    TMeddling(std::string path, TWhen when, std::function<void(int fd)> act)
        : TFileSystemWrapper(DefaultFileSystem()), path_(std::move(path)), when_(when), act_(act) {}
    TOpenResult OpenExisting(const std::string& path) override {
      return Wrap(TFileSystemWrapper::OpenExisting(path),
                  path == path_ && when_ == kAtTheFirstRewrite, false);
    }
    TOpenResult CreateScratch(const std::string& path,
                              std::optional<std::uint32_t> permissions) override {
      return Wrap(TFileSystemWrapper::CreateScratch(path, permissions), false,
                  path.ends_with("-kvtjournal") && when_ == kAfterTheJournalIsFlushed);
    }

   private:
    class TFile : public TFileWrapper {
     public:
      TFile(std::unique_ptr<kvt::TFile> file, TMeddling& fs, bool on_write, bool on_flush)
          : TFileWrapper(std::move(file)), fs_(fs), on_write_(on_write), on_flush_(on_flush) {}
      TIoResult Write(const void* data, std::size_t size) override {
        if (on_write_) fs_.Act();
        return TFileWrapper::Write(data, size);
      }
      TIoResult Flush() override {
        TIoResult flushed = TFileWrapper::Flush();
        if (on_flush_) fs_.Act();
        return flushed;
      }

     private:
      TMeddling& fs_;
      bool on_write_, on_flush_;
    };
    TOpenResult Wrap(TOpenResult opened, bool on_write, bool on_flush) {
      if (opened.file && (on_write || on_flush)) {
        opened.file = std::make_unique<TFile>(std::move(opened.file), *this, on_write, on_flush);
      }
      return opened;
    }
    void Act() {
      if (acted_) return;
      acted_ = true;
      // Later than the file's time of last change by more than the clock's step.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int fd = ::open(path_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      act_(fd);
      ::close(fd);
    }
    std::string path_;
    TWhen when_;
    std::function<void(int)> act_;
    bool acted_ = false;
  };
  const TBytes original =
      Join({Text("MHGO"), test::Noise(HeaderBlockSize, 3), test::Noise(64 * 1024, 4)});
  const struct {
    const char* name;
    TMeddling::TWhen when;
    std::function<void(int)> act;
  } cases[] = {
      {"a byte written between the scan and the rewrite", TMeddling::kAfterTheJournalIsFlushed,
       [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 1000), 1); }},
      {"cut short during the rewrite", TMeddling::kAtTheFirstRewrite,
       [](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(source_, original);
    TMeddling fs(source_, c.when, c.act);
    test::TRecordingSink sink;
    try {
      ConvertFile(source_, source_, sink, fs);
      ADD_FAILURE() << "reported converted";
    } catch (const TIoError& e) {
      EXPECT_EQ(e.code(), kFileChanged);
    }
    EXPECT_EQ(sink.converted, 0);
    EXPECT_FALSE(std::filesystem::exists(JournalPath(source_)));
    EXPECT_NE(test::ReadBytes(source_), test::RunWordModel(original, skImg, true).target);
  }
}

// What a walk and -O find where a folder should be: only a real folder is entered or written
// into, and a walk enters only the folder it listed.
TEST_F(PosixFileSystemTest, FoldersFoundByNameAreCheckedBeforeUse) {
  TFileSystem& fs = DefaultFileSystem();
  const std::string real = dir_.Path("real");
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, dir_.Path("link"));
  TRefusal refusal = TRefusal::kNone;
  EXPECT_EQ(fs.CreateFolder(real, refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kNone) << "a folder of the runner's is used as it is";
  EXPECT_EQ(fs.CreateFolder(dir_.Path("link"), refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kUntrustedLink);
  EXPECT_EQ(fs.CreateFolder(source_, refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kUntrustedType);

  std::vector<TFolderEntry> entries;
  ASSERT_EQ(fs.ListFolder(dir_.path().string(), entries), 0);
  TFileIdentity listed;
  for (const TFolderEntry& entry : entries) {
    if (entry.name == "real") listed = entry.identity;
  }
  ASSERT_EQ(listed, fs.IdentityOf(real));
  std::vector<TFolderEntry> inside;
  EXPECT_EQ(fs.ListListedFolder(real, listed, inside, refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kNone);
  // The folder swapped for a link to it, then for another folder, after it was listed.
  std::filesystem::rename(real, dir_.Path("moved"));
  std::filesystem::create_directory_symlink(dir_.Path("moved"), real);
  EXPECT_EQ(fs.ListListedFolder(real, listed, inside, refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kUntrustedLink);
  std::filesystem::remove(real);
  std::filesystem::create_directory(real);
  EXPECT_EQ(fs.ListListedFolder(real, listed, inside, refusal), 0);
  EXPECT_EQ(refusal, TRefusal::kChanged);
}

// A device target takes the bytes as they come, and gets the same bytes a file would, checksum
// word included: the run never seeks in it. Read back through a pseudo-terminal in raw mode.
TEST_F(PosixFileSystemTest, DeviceTargetGetsTheBytesOfAFile) {
  for (std::size_t size : {0, 1, 2, 3, 90, 91, 700}) {
    SCOPED_TRACE(size);
    TBytes bytes = Join({Text("MHGO"), test::Noise(HeaderBlockSize + 300, 5)});
    bytes.resize(size);
    test::WriteBytes(source_, bytes);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    struct termios raw;
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    test::TRecordingSink sink;
    ConvertFile(source_, terminal, sink);
    EXPECT_TRUE(sink.notices.empty());
    // What the run wrote is all in the terminal's buffer, though a read may take it in pieces.
    TBytes got;
    for (struct pollfd ready{master, POLLIN, 0}; ::poll(&ready, 1, 200) > 0;) {
      std::uint8_t piece[4096];
      ssize_t n = ::read(master, piece, sizeof piece);
      if (n <= 0) break;
      got.insert(got.end(), piece, piece + n);
    }
    EXPECT_EQ(got, test::RunWordModel(bytes, skImg, false).target);
    ::close(slave);
    ::close(master);
  }
  // Nothing holds a device: two runs into /dev/null do not refuse each other.
  TOpenResult first = DefaultFileSystem().OpenTarget("/dev/null", std::nullopt);
  TOpenResult second = DefaultFileSystem().OpenTarget("/dev/null", std::nullopt);
  EXPECT_TRUE(first.file && second.file);
}

// A temporary file that an earlier run left beside the source, of the target's name, does not
// make a target of the source's name in another folder look like the source itself.
TEST_F(PosixFileSystemTest, StaleTemporaryBesideTheSourceIsNotTheTarget) {
  test::WriteBytes(TemporaryPath(source_), Text("left by a run into a.img"));
  std::filesystem::create_directory(dir_.Path("out"));
  test::TRecordingSink sink;
  ConvertFile(source_, dir_.Path("out/a.img"), sink);
  EXPECT_TRUE(sink.notices.empty()) << (sink.notices.empty() ? "" : sink.notices[0].first);
  EXPECT_EQ(test::ReadBytes(dir_.Path("out/a.img")),
            test::RunWordModel(Source(), skImg, false).target);
}

// A rename stores two changes in the folder: the temporary name gone, the target's name made.
// A file system that writes them apart (one without a journal of its own) may keep the second
// and not the first through a power cut: the complete target then has its temporary name too.
// The next run into the target holds it, and must not take that second name for a leftover held
// by another run: it goes, and the run completes.
TEST_F(PosixFileSystemTest, TargetLeftUnderItsTemporaryNameTooIsConvertedAgain) {
  const std::string target = dir_.Path("b.img");
  test::WriteBytes(target, test::Noise(300, 3));
  std::filesystem::create_hard_link(target, TemporaryPath(target));
  test::TRecordingSink sink;
  ConvertFile(source_, target, sink);
  EXPECT_TRUE(sink.notices.empty()) << (sink.notices.empty() ? "" : sink.notices[0].first);
  EXPECT_EQ(test::ReadBytes(target), test::RunWordModel(Source(), skImg, false).target);
  EXPECT_FALSE(std::filesystem::exists(TemporaryPath(target)));
}

// The same name planted as a symbolic link to the target by another user who may write the
// folder, the target having a second name elsewhere: it is no name the target was left under, and
// it is refused as any untrusted leftover, not removed.
TEST_F(PosixFileSystemTest, OthersLinkAtTheTemporaryNameIsRefusedNotRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the link another owner";
  const std::string target = dir_.Path("b.img");
  const TBytes before = test::Noise(300, 3);
  test::WriteBytes(target, before);
  std::filesystem::create_hard_link(target, dir_.Path("b-again.img"));
  std::filesystem::create_symlink(target, TemporaryPath(target));
  ASSERT_EQ(::lchown(TemporaryPath(target).c_str(), 2000, 2000), 0);
  test::TRecordingSink sink;
  ConvertFile(source_, target, sink);
  ASSERT_EQ(sink.raw_notices.size(), 1u);
  EXPECT_EQ(sink.raw_notices[0].refusal, TRefusal::kUntrustedLink);
  EXPECT_TRUE(std::filesystem::is_symlink(TemporaryPath(target)));
  EXPECT_EQ(test::ReadBytes(target), before);
}

// Short and interrupted reads and writes, on disk and in memory, are in fault_injection_test.

}  // namespace
}  // namespace kvt
