// SPDX-License-Identifier: MIT
// kvtconvert as separate processes: two started on the same files at once, and runs killed with
// SIGKILL at random points. A kill leaves no chance to clean up, so what is on disk then is what
// the order of the writes made it: a separate source must be untouched, and an in-place file
// changed nowhere but in header blocks and the checksum word.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "checksum.h"
#include "header_block.h"
#include "journal.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Converted;
using test::TBytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigSize = std::size_t{64} << 20;
constexpr std::size_t kPiece = 4096;

// A file with a marker and its block at the start of every 4 KiB, and no other "M" byte, so that
// the blocks are known without running a conversion: at 4096 k + 4.
struct TBigFile {
  TBytes bytes;
  std::vector<std::size_t> blocks;
};

TBigFile MakeBigFile(std::size_t size, std::uint64_t seed) {
  TBigFile f;
  f.bytes.resize(size);
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;  // xorshift: fast enough for many MiB in a debug build
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&f.bytes[i], &x, std::min<std::size_t>(8, size - i));
  }
  for (auto& b : f.bytes) {
    if (b == 'M') b = 'm';
  }
  for (std::size_t at = 0; at + kPiece <= size; at += kPiece) {
    std::memcpy(&f.bytes[at], "MHGO", 4);
    f.blocks.push_back(at + 4);
  }
  return f;
}

// Starts kvtconvert with `args`, its stderr going to `err_path`. posix_spawn rather than fork:
// copying this process's many MiB of test data into each child would cost more than the runs.
pid_t Spawn(const std::vector<std::string>& args, const std::string& err_path) {
  // A program built for another processor (the 32-bit build) is started through its emulator.
  std::vector<std::string> all = test::CommandLine(KVT_CONVERT_EMULATOR, KVT_CONVERT_PATH, args);
  std::vector<char*> argv = test::Argv(all);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << std::strerror(error);
  return pid;
}

// The exit status, or 128 + the signal that ended the process.
int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadText(const std::string& path) {
  TBytes b = test::ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// Whether process `pid` holds an flock lock on `path`, as /proc/locks lists it. Watching the lock
// from outside, rather than trying to take it, cannot get in the way of the process.
bool HoldsLock(pid_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::string owner = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(owner) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Reads the file at `path` into `bytes`, reusing its memory: the file is read after every kill.
void ReadInto(const std::string& path, TBytes& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  struct stat st;
  ::fstat(fd, &st);
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t r = ::read(fd, bytes.data() + have, bytes.size() - have);
    ASSERT_GT(r, 0) << path;
    have += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

// Writes `bytes` over the file at `path` without truncating it first: freeing and allocating
// 64 MiB of disk blocks after every kill would cost more than the runs.
void Overwrite(const std::string& path, const TBytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    ASSERT_GT(r, 0) << path;
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { big_ = new TBigFile(MakeBigFile(kBigSize, 7)); }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void Put(const std::string& name, const TBytes& bytes) { test::WriteBytes(Path(name), bytes); }
  TBytes Get(const std::string& name) const { return test::ReadBytes(Path(name)); }

  static TBigFile* big_;
  test::TTempDir dir_;
};
TBigFile* ProcessTest::big_ = nullptr;

// The second converter is started while the first holds its files (the first is stopped there,
// so the two overlap however fast the first would be), and must be refused without touching any.
TEST_F(ProcessTest, SecondConverterOnTheSameFilesIsRefused) {
  if (!std::filesystem::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to watch locks";
  // The first run is stopped while it holds its files, so the file need not be large.
  const TBytes source(big_->bytes.begin(), big_->bytes.begin() + (16 << 20));
  const std::vector<std::size_t> blocks(big_->blocks.begin(),
                                        big_->blocks.begin() + (16 << 20) / kPiece);
  const TBytes once = Converted(source, blocks);
  const TBytes other = test::Noise(1000, 3);
  struct {
    const char* name;
    std::vector<std::string> first, second;
    // The file whose lock shows that the first run holds everything: into a target, the
    // temporary file the target is written as.
    std::string watched;
    std::string refused;  // the file the second run names in its message
    std::string second_source;
    std::vector<std::pair<std::string, TBytes>> after;
  } cases[] = {
      {"both in place", {"f.img"}, {"f.img"}, "f.img", "f.img", "f.img", {{"f.img", once}}},
      {"in place, then into a target",
       {"f.img"},
       {"-o", "t.img", "f.img"},
       "f.img",
       "f.img",
       "f.img",
       {{"f.img", once}}},
      {"into a target, then in place",
       {"-o", "t.img", "f.img"},
       {"f.img"},
       TemporaryPath("t.img"),
       "f.img",
       "f.img",
       {{"f.img", source}, {"t.img", once}}},
      {"two sources into one target",
       {"-o", "t.img", "f.img"},
       {"-o", "t.img", "g.img"},
       TemporaryPath("t.img"),
       "t.img",
       "g.img",
       {{"f.img", source}, {"g.img", other}, {"t.img", once}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool overlapped = false;
    for (int attempt = 0; attempt < 20 && !overlapped; ++attempt) {
      Put("f.img", source);
      Put("g.img", other);
      std::filesystem::remove(Path("t.img"));
      std::vector<std::string> first, second;
      for (const std::string& a : c.first) first.push_back(a[0] == '-' ? a : Path(a));
      for (const std::string& a : c.second) second.push_back(a[0] == '-' ? a : Path(a));

      pid_t a = Spawn(first, Path("first.err"));
      while (!HoldsLock(a, Path(c.watched))) {
        int status;
        if (::waitpid(a, &status, WNOHANG) == a) break;  // finished before it could be caught
      }
      if (::kill(a, SIGSTOP) != 0 || !HoldsLock(a, Path(c.watched))) {
        ::kill(a, SIGCONT);
        Wait(a);
        continue;
      }
      overlapped = true;
      int second_status = Wait(Spawn(second, Path("second.err")));
      ::kill(a, SIGCONT);
      EXPECT_EQ(Wait(a), 0) << ReadText(Path("first.err"));
      EXPECT_EQ(second_status, 1);
      std::string what = c.refused == c.second_source ? "cannot open" : "cannot create";
      EXPECT_EQ(ReadText(Path("second.err")), "kvtconvert: " + Path(c.refused) + ": " + what +
                                                  ": in use by another run or program\n");
      for (const auto& [name, bytes] : c.after) {
        EXPECT_TRUE(Get(name) == bytes) << name << " is not as expected";
      }
    }
    EXPECT_TRUE(overlapped) << "the first run was never caught holding its files";
  }
}

// Started together with no orchestration, two in-place runs on one file either overlap (one is
// refused) or follow each other (both convert); the file is never anything in between.
TEST_F(ProcessTest, TwoConvertersStartedTogether) {
  const TBytes source(big_->bytes.begin(), big_->bytes.begin() + (16 << 20));
  const std::vector<std::size_t> blocks(big_->blocks.begin(),
                                        big_->blocks.begin() + (16 << 20) / kPiece);
  const TBytes once = Converted(source, blocks);
  const TBytes twice = Converted(once, blocks);
  int overlapping = 0;
  for (int round = 0; round < 4; ++round) {
    Put("f.img", source);
    pid_t a = Spawn({Path("f.img")}, Path("a.err"));
    pid_t b = Spawn({Path("f.img")}, Path("b.err"));
    int sa = Wait(a), sb = Wait(b);
    TBytes result = Get("f.img");
    if (sa == 0 && sb == 0) {
      EXPECT_TRUE(result == twice) << "round " << round << ": two runs, not converted twice";
    } else {
      ++overlapping;
      EXPECT_EQ(sa + sb, 1) << "round " << round << ": exactly one refused";
      EXPECT_TRUE(result == once) << "round " << round << ": not converted exactly once";
      std::string refused = ReadText(Path(sa == 0 ? "b.err" : "a.err"));
      EXPECT_EQ(refused, "kvtconvert: " + Path("f.img") +
                             ": cannot open: in use by another run or program\n");
    }
  }
  std::cout << "[ together ] " << overlapping << " of 4 rounds overlapped\n";
}

// Two runs into one target from different sources, started together with no orchestration, for
// a number of rounds: the target is always exactly one source's conversion, checksum word
// included, and any run not refused completed.
TEST_F(ProcessTest, TwoRunsIntoOneTargetStartedTogether) {
  const TBytes f(big_->bytes.begin(), big_->bytes.begin() + (64 << 10));
  const std::vector<std::size_t> blocks(big_->blocks.begin(),
                                        big_->blocks.begin() + (64 << 10) / kPiece);
  const TBytes g = test::Noise(64 << 10, 5);
  const TBytes from_f = Converted(f, blocks), from_g = Converted(g, {});
  Put("f.img", f);
  Put("g.img", g);
  int refused = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(Path("t.img"));
    pid_t a = Spawn({"-o", Path("t.img"), Path("f.img")}, Path("a.err"));
    pid_t b = Spawn({"-o", Path("t.img"), Path("g.img")}, Path("b.err"));
    int sa = Wait(a), sb = Wait(b);
    ASSERT_TRUE(sa == 0 || sb == 0) << ReadText(Path("a.err")) << ReadText(Path("b.err"));
    if (sa != 0 || sb != 0) ++refused;
    TBytes t = Get("t.img");
    ASSERT_TRUE(t == from_f || t == from_g) << "round " << round << ": a mixed target";
    EXPECT_FALSE(std::filesystem::exists(TemporaryPath(Path("t.img"))));
  }
  std::cout << "[ together ] into one target: " << refused << " of " << kRounds
            << " rounds had one run refused\n";
}

// The moment where runs used to let go of their files and open the target again by name, to stamp
// the checksum word: a second converter started exactly then is refused, in place and into a
// target. The first run is this process's own, stopped at the flush that follows its checksum
// word; the second is a real kvtconvert.
TEST_F(ProcessTest, NoGapBeforeTheChecksumWord) {
  class TSecondRunAtFlush : public TFileSystemWrapper {
   public:
    TSecondRunAtFlush(std::string watched, std::function<void()> second)
        : TFileSystemWrapper(DefaultFileSystem()),
          watched_(std::move(watched)),
          second_(std::move(second)) {}
    TOpenResult OpenExisting(const std::string& path) override {
      return Watch(path, target().OpenExisting(path));
    }
    TOpenResult CreateScratch(const std::string& path,
                              std::optional<std::uint32_t> permissions) override {
      return Watch(path, target().CreateScratch(path, permissions));
    }
    bool fired = false;

   private:
    class TFile : public TFileWrapper {
     public:
      TFile(std::unique_ptr<kvt::TFile> file, TSecondRunAtFlush& fs)
          : TFileWrapper(std::move(file)), fs_(fs) {}
      TIoResult Flush() override {
        if (!fs_.fired) {
          fs_.fired = true;
          fs_.second_();
        }
        return target().Flush();
      }

     private:
      TSecondRunAtFlush& fs_;
    };
    TOpenResult Watch(const std::string& path, TOpenResult opened) {
      if (path == watched_ && opened.file) {
        opened.file = std::make_unique<TFile>(std::move(opened.file), *this);
      }
      return opened;
    }
    std::string watched_;
    std::function<void()> second_;
  };

  const TBytes source(big_->bytes.begin(), big_->bytes.begin() + (1 << 20));
  const std::vector<std::size_t> blocks(big_->blocks.begin(),
                                        big_->blocks.begin() + (1 << 20) / kPiece);
  const TBytes once = Converted(source, blocks);
  const TBytes other = test::Noise(1000, 3);
  struct {
    const char* name;
    std::string target;   // of the first run
    std::string watched;  // the file whose flush follows the checksum word
    std::vector<std::string> second;
    std::string refused;  // the file the second run names
  } cases[] = {
      {"both in place", "f.img", "f.img", {"f.img"}, "f.img: cannot open"},
      {"in place, then into a target",
       "f.img",
       "f.img",
       {"-o", "t.img", "f.img"},
       "f.img: cannot open"},
      {"two sources into one target",
       "t.img",
       TemporaryPath("t.img"),
       {"-o", "t.img", "g.img"},
       "t.img: cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("f.img", source);
    Put("g.img", other);
    Put("t.img", other);
    std::vector<std::string> second;
    for (const std::string& a : c.second) second.push_back(a[0] == '-' ? a : Path(a));
    int second_status = -1;
    TSecondRunAtFlush fs(Path(c.watched),
                         [&] { second_status = Wait(Spawn(second, Path("second.err"))); });
    test::TRecordingSink sink;
    ConvertFile(Path("f.img"), Path(c.target), sink, fs);
    ASSERT_TRUE(fs.fired);
    EXPECT_TRUE(sink.notices.empty());
    EXPECT_EQ(second_status, 1);
    std::string err = ReadText(Path("second.err"));
    EXPECT_NE(err.find(c.refused), std::string::npos) << err;
    EXPECT_NE(err.find("in use by another run or program"), std::string::npos) << err;
    EXPECT_TRUE(Get(c.target) == once);
    if (c.target != "f.img") {
      EXPECT_TRUE(Get("f.img") == source);
    }
    EXPECT_TRUE(Get("g.img") == other);
  }
}

// SIGINT, SIGTERM and SIGHUP at moments spread over a run: a run that they stop puts its files
// back, says so, and ends with 128 + the signal.
TEST_F(ProcessTest, SignalsStopARunAndPutTheFilesBack) {
  const TBytes& source = big_->bytes;
  const TBytes converted = Converted(source, big_->blocks);
  Put("f.img", source);
  auto t0 = Clock::now();
  ASSERT_EQ(Wait(Spawn({"-q", Path("f.img")}, Path("run.err"))), 0);
  auto whole = Clock::now() - t0;
  // How long the program takes to start (and end) with nothing to do: the signals fall within
  // the run, after its handlers are in place, also where an emulator makes starting slow.
  t0 = Clock::now();
  ASSERT_EQ(Wait(Spawn({"--version"}, Path("run.err"))), 0);
  auto start = std::min(Clock::now() - t0, whole);
  int stopped = 0;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int k = 0; k < 6; ++k) {
    const int signal = signals[k % 3];
    const bool in_place = k < 3;
    SCOPED_TRACE(std::string(in_place ? "in place" : "into a target") + ", signal " +
                 std::to_string(signal));
    Put("f.img", source);
    std::filesystem::remove(Path("t.img"));
    std::vector<std::string> args = {"-q", Path("f.img")};
    if (!in_place) args = {"-q", "-o", Path("t.img"), Path("f.img")};
    pid_t pid = Spawn(args, Path("run.err"));
    // Once the run has made its journal or temporary file, its handlers are in place, however
    // slowly an emulator started it; the signal then comes at a point spread over the rest.
    const std::string scratch =
        in_place ? JournalPath(Path("f.img")) : TemporaryPath(Path("t.img"));
    auto begun = Clock::now();
    while (!std::filesystem::exists(scratch) && Clock::now() - begun < whole * 4) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for((whole - start) * (k % 3) / 5);
    ::kill(pid, signal);
    int status = Wait(pid);
    std::string said = ReadText(Path("run.err"));
    if (status == 0) {
      // It had finished, perhaps only just: the signal then stops nothing.
      EXPECT_TRUE(Get("f.img") == (in_place ? converted : source));
      continue;
    }
    ++stopped;
    EXPECT_EQ(status, 128 + signal) << said;
    EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
    EXPECT_TRUE(Get("f.img") == source) << "not put back";
    EXPECT_FALSE(std::filesystem::exists(JournalPath(Path("f.img"))));
    EXPECT_FALSE(std::filesystem::exists(Path("t.img")));
    EXPECT_FALSE(std::filesystem::exists(TemporaryPath(Path("t.img"))));
  }
  std::cout << "[ signals  ] " << stopped << " of 6 runs stopped by their signal\n";
}

// A file size limit (ulimit -f) that a run's writes run into: SIGXFSZ is ignored, so the write
// fails, is reported, and the files are as they were.
TEST_F(ProcessTest, FileSizeLimitFailsTheWriteAndRollsBack) {
  const TBytes& source = big_->bytes;
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string grown;
  } cases[] = {
      // In place the journal grows past the limit; into a target the temporary file does. The
      // line names the file converted, and that file of the program's own in its reason.
      {"in place", {Path("f.img")}, JournalPath(Path("f.img"))},
      {"into a target", {"-o", Path("t.img"), Path("f.img")}, TemporaryPath(Path("t.img"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("f.img", source);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 1 << 20;  // inherited by the child spawned next
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    int status = Wait(Spawn(c.args, Path("run.err")));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::string said = ReadText(Path("run.err"));
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("kvtconvert: " + Path("f.img") + ": write failed '" + c.grown +
                        "': File too large\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(Get("f.img") == source);
    EXPECT_FALSE(std::filesystem::exists(JournalPath(Path("f.img"))));
    EXPECT_FALSE(std::filesystem::exists(Path("t.img")));
    EXPECT_FALSE(std::filesystem::exists(TemporaryPath(Path("t.img"))));
  }
}

// Under a real pseudo-terminal (script(1)) of 60 columns, a command over some hundreds of files:
// its status line is drawn, every frame narrower than the terminal, and what the screen holds at
// the end is the message of the file that failed, whole, and the summary below it.
TEST_F(ProcessTest, StatusLineUnderARealTerminal) {
  if (std::system("script -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
  const TBytes sample(big_->bytes.begin(), big_->bytes.begin() + 3 * kPiece);
  std::filesystem::create_directories(Path("tree/sub"));
  for (int i = 0; i < 300; ++i) {
    Put(std::string("tree/") + (i % 2 == 0 ? "sub/" : "") + "f" + std::to_string(i) + ".img",
        sample);
  }
  Put("tree/ro.img", sample);
  std::filesystem::permissions(Path("tree/ro.img"), std::filesystem::perms::owner_read);
  // Relative names keep the message within the terminal's width.
  std::string command = "cd '" + dir_.path().string() + "' && stty cols 60 rows 40 && ";
  if (std::string emulator = KVT_CONVERT_EMULATOR; !emulator.empty()) command += emulator + " ";
  command += std::string(KVT_CONVERT_PATH) + " -r tree";
  std::string script =
      "script -qfec \"" + command + "\" /dev/null < /dev/null > '" + Path("screen.txt") + "' 2>&1";
  int status = std::system(script.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << script;
  EXPECT_EQ(WEXITSTATUS(status), 1) << script;
  const std::string shown = ReadText(Path("screen.txt"));

  EXPECT_NE(shown.find("\rkvtconvert: finding files: "), std::string::npos) << shown;
  // Each frame, from the carriage return that starts it to the next control character.
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    std::size_t end = at + 1;
    while (end < shown.size() && static_cast<unsigned char>(shown[end]) >= 0x20) ++end;
    EXPECT_LT(end - at - 1, 60u) << shown.substr(at + 1, end - at - 1);
  }
  std::vector<std::string> screen = test::Screen(shown, 60);
  ASSERT_EQ(screen.size(), 3u) << shown;
  EXPECT_EQ(screen[0], "kvtconvert: tree/ro.img: cannot open: read-only file");
  EXPECT_TRUE(std::regex_match(
      screen[1], std::regex("kvtconvert: 300 converted, 1 failed, 0 skipped, in [0-9.]+ s")))
      << screen[1];
  EXPECT_EQ(screen[2], "");
}

// -j N where the system lets the user start fewer threads (RLIMIT_NPROC counts a user's threads):
// the threads that could be started, and at least the calling one, convert every file, exactly
// once, with one line that says so, and no journal is left. The limit does not hold for root, so
// the run is made as a user of its own, which needs root; the test is skipped otherwise.
TEST_F(ProcessTest, ThreadsThatCannotBeStartedLeaveTheirShareToTheOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run kvtconvert as a user of its own";
  if (!std::string(KVT_CONVERT_EMULATOR).empty()) {
    GTEST_SKIP() << "the emulator needs threads of its own";
  }
  // A user that runs no process, so that the limit counts kvtconvert's threads alone.
  const uid_t user = 54321;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 &&
        std::isdigit(entry.path().filename().c_str()[0]) && st.st_uid == user) {
      GTEST_SKIP() << "user " << user << " runs processes";
    }
  }
  const TBytes source = test::Join({test::Text("MHGO"), test::Noise(HeaderBlockSize + 30, 4)});
  const TBytes once = test::RunWordModel(source, skImg, true).target;
  ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  struct {
    const char* name;
    rlim_t threads;  // that the user may have, the main one included
  } cases[] = {{"no thread besides the main one", 1}, {"one thread besides the main one", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {KVT_CONVERT_PATH, "-q", "-j", "4"};
    for (int i = 0; i < 12; ++i) {
      std::string name = Path("f" + std::to_string(i) + ".img");
      test::WriteBytes(name, source);
      ASSERT_EQ(::chown(name.c_str(), user, user), 0);
      args.push_back(name);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Under the address sanitizer, its leak check starts a thread at the exit, which the limit
    // would refuse.
    std::vector<std::string> env_text;
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
        sanitizer = std::string(*e) + ":detect_leaks=0";
      } else {
        env_text.push_back(*e);
      }
    }
    env_text.push_back(sanitizer);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string err_path = Path("run.err");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(125);
      struct rlimit limit = {c.threads, c.threads};
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        ::_exit(125);
      }
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(126);
    }
    int status = Wait(pid);
    if (status == 125 || status == 126) {
      GTEST_SKIP() << "kvtconvert could not be run as user " << user << " here";
    }
    std::string said = ReadText(err_path);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.rfind("kvtconvert: warning: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    for (int i = 0; i < 12; ++i) {
      std::string name = "f" + std::to_string(i) + ".img";
      EXPECT_TRUE(Get(name) == once) << name << " not converted exactly once";
      EXPECT_FALSE(std::filesystem::exists(JournalPath(Path(name)))) << name;
    }
  }
}

// SIGKILL at random moments of runs on a 64 MiB file, in place and into a target; after each,
// `kvtconvert --recover` puts an in-place file back.
TEST_F(ProcessTest, KilledAtRandomPoints) {
  const TBytes& source = big_->bytes;
  const TBytes converted = Converted(source, big_->blocks);
  constexpr int kKills = 8;
  std::mt19937 gen(2024);
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "into a target");
    std::vector<std::string> args =
        in_place ? std::vector<std::string>{Path("f.img")}
                 : std::vector<std::string>{"-o", Path("t.img"), Path("f.img")};
    // An undisturbed run first: its result, and how long a run takes.
    Put("f.img", source);
    auto t0 = Clock::now();
    ASSERT_EQ(Wait(Spawn(args, Path("run.err"))), 0) << ReadText(Path("run.err"));
    auto whole = Clock::now() - t0;
    ASSERT_TRUE(Get(in_place ? "f.img" : "t.img") == converted);
    Put("f.img", source);

    std::map<std::string, int> outcomes;
    TBytes result;
    for (int k = 0; k < kKills; ++k) {
      // One kill in each eighth of a run's time, at a random point within it.
      auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
          whole * (k + std::uniform_real_distribution<double>(0, 1)(gen)) / kKills);
      if (!in_place) std::filesystem::remove(Path("t.img"));
      pid_t pid = Spawn(args, Path("run.err"));
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      int status = Wait(pid);
      bool safe;
      if (in_place) {
        int recovered = Wait(Spawn({"--recover", Path("f.img")}, Path("recover.err")));
        std::string said = ReadText(Path("recover.err"));
        EXPECT_EQ(recovered, 0) << said;
        EXPECT_FALSE(std::filesystem::exists(JournalPath(Path("f.img"))));
        ReadInto(Path("f.img"), result);
        safe = result == source || result == converted;
        EXPECT_TRUE(safe) << "neither original nor converted; killed after " << delay.count()
                          << " us";
        outcomes[said.find("rolled back") != std::string::npos ? "rolled back"
                 : result == source                            ? "untouched"
                                                               : "complete"]++;
      } else {
        ReadInto(Path("f.img"), result);
        safe = result == source;
        EXPECT_TRUE(safe) << "the source changed; killed after " << delay.count() << " us";
        if (std::filesystem::exists(Path("t.img"))) {
          EXPECT_TRUE(Get("t.img") == converted) << "a target that is not complete";
        }
        outcomes[status == 0 ? "complete" : "killed"]++;
      }
      // Back to the source for the next kill (a kill cannot change the file's length).
      if (in_place || !safe) Overwrite(Path("f.img"), source);
    }
    std::cout << "[ killed   ] " << (in_place ? "in place" : "into a target") << ", a run takes "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms:";
    for (const auto& [what, count] : outcomes) std::cout << " " << what << " " << count;
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace kvt
