// SPDX-License-Identifier: MIT
// Workflows as a user runs them, with the real kvtconvert on a real disk: each row a sequence of
// commands, kills and changes, after which every file of the archive is judged against the
// word-at-a-time model: converted exactly once, or as it was (where a row allows it). A converted
// file cannot be turned back, so "exactly once" is the promise these hold.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_kinds.h"
#include "file_names.h"
#include "header_block.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;
namespace fs = std::filesystem;

struct TRun {
  int status = 0;  // the exit status, or 128 + the signal that ended it
  std::string err;
};

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts kvtconvert in `cwd` with `args`, its standard error going to `err_path`.
pid_t Start(const std::string& cwd, const std::vector<std::string>& args,
            const std::string& err_path) {
  std::vector<std::string> line = test::CommandLine(KVT_CONVERT_EMULATOR, KVT_CONVERT_PATH, args);
  std::vector<char*> argv = test::Argv(line);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // posix_spawn has no change of folder before Linux's addchdir: the folder is the test's, and
  // relative names are made relative to it by the rows.
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  fs::current_path(before);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << std::strerror(error);
  return pid;
}

std::string ReadText(const std::string& path) {
  TBytes b = test::ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// Where each file of the archive carries its number: right after its first header block, a
// stretch no conversion changes.
constexpr std::size_t kIdAt = 4 + HeaderBlockSize;

// The archive: files of every kind in nested folders, each "MH" "GO" and a block at its start,
// then its number, then bytes with a few more markers.
struct TArchive {
  struct TFile {
    std::string relative;  // where it was made
    TSourceKind kind;
    TBytes original;
    TBytes once;
    TBytes twice;
  };
  std::vector<TFile> files;
};

TArchive MakeArchive(const std::string& root, std::size_t count, bool with_lay = true) {
  TArchive archive;
  std::mt19937 random(20270103);
  for (std::size_t i = 0; i < count; ++i) {
    const char* extension = with_lay ? (i % 3 == 0   ? ".img"
                                        : i % 3 == 1 ? ".imi"
                                                     : ".lay")
                                     : (i % 2 == 0 ? ".img" : ".imi");
    std::string folder = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3);
    std::string relative = folder + "/f" + std::to_string(i) + extension;
    TBytes id(8);
    for (int b = 0; b < 8; ++b)
      id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    std::size_t tail = 200 + random() % 6000;
    TBytes bytes = Join({Text("MHGO"), test::Noise(HeaderBlockSize, static_cast<std::uint32_t>(i)),
                         id, test::Noise(tail, static_cast<std::uint32_t>(i + 7)), Text("MHGO"),
                         test::Noise(HeaderBlockSize + 11, static_cast<std::uint32_t>(i + 9))});
    for (std::size_t k = kIdAt + 8; k < bytes.size() - HeaderBlockSize - 15; ++k) {
      if (bytes[k] == 'M') bytes[k] = 'm';
    }
    TSourceKind kind = *SourceKindOf(relative);
    fs::create_directories(fs::path(root) / folder);
    test::WriteBytes((fs::path(root) / relative).string(), bytes);
    TBytes once = test::RunWordModel(bytes, kind, true).target;
    TBytes twice = test::RunWordModel(once, kind, true).target;
    archive.files.push_back({relative, kind, bytes, once, twice});
  }
  return archive;
}

// What became of each file of the archive, found by its number wherever it is below `root`.
struct TJudged {
  std::map<std::size_t, std::vector<std::string>> where;  // number: the paths holding it
  std::map<std::size_t, std::string> state;  // number: "original", "once", "twice" or "other"
  std::vector<std::string> leftovers;        // the program's own files left below root
};

TJudged Judge(const TArchive& archive, const std::string& root) {
  TJudged judged;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.ends_with(JournalPath("")) || path.ends_with(TemporaryPath(""))) {
      judged.leftovers.push_back(path);
      continue;
    }
    if (!SourceKindOf(path)) continue;  // backups, records
    TBytes bytes = test::ReadBytes(path);
    if (bytes.size() < kIdAt + 8) continue;
    std::size_t number = 0;
    for (int b = 7; b >= 0; --b)
      number = (number << 8) | bytes[kIdAt + static_cast<std::size_t>(b)];
    if (number >= archive.files.size()) continue;
    const TArchive::TFile& file = archive.files[number];
    judged.where[number].push_back(path);
    judged.state[number] = bytes == file.original ? "original"
                           : bytes == file.once   ? "once"
                           : bytes == file.twice  ? "twice"
                                                  : "other";
  }
  return judged;
}

// Every file of the archive once below `root`, and in a state `allowed` allows.
void ExpectEach(const TArchive& archive, const std::string& root,
                const std::function<bool(const std::string&)>& allowed, const std::string& what) {
  TJudged judged = Judge(archive, root);
  std::map<std::string, int> count;
  for (std::size_t n = 0; n < archive.files.size(); ++n) {
    auto it = judged.where.find(n);
    if (it == judged.where.end()) {
      ADD_FAILURE() << what << ": " << archive.files[n].relative << " is gone";
      continue;
    }
    EXPECT_EQ(it->second.size(), 1u) << what << ": " << archive.files[n].relative << " twice";
    const std::string& state = judged.state[n];
    ++count[state];
    EXPECT_TRUE(allowed(state)) << what << ": " << it->second.front() << " is " << state;
  }
  EXPECT_TRUE(judged.leftovers.empty()) << what << ": " << judged.leftovers.front() << " left";
}

bool Once(const std::string& state) { return state == "once"; }
bool OnceOrOriginal(const std::string& state) { return state == "once" || state == "original"; }

class WorkflowTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  TRun Run(const std::vector<std::string>& args) {
    const std::string err = Path("err.txt");
    pid_t pid = Start(dir_.path().string(), args, err);
    TRun run;
    run.status = Wait(pid);
    run.err = ReadText(err);
    return run;
  }

  // Runs `args`, killed (SIGKILL) after `after`, or as soon as `now` says so; returns the exit
  // status.
  int RunKilled(const std::vector<std::string>& args, std::chrono::microseconds after,
                const std::function<bool()>& now = nullptr) {
    pid_t pid = Start(dir_.path().string(), args, Path("killed.txt"));
    const auto until = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < until && !(now && now())) {
      if (now) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_until(until);
      }
    }
    ::kill(pid, SIGKILL);
    return Wait(pid);
  }

  test::TTempDir dir_;
};

// The same command twice: the second finds every .img and .imi file holding its checksum and
// leaves it, saying so; with a record, every kind, the .lay files too, is known converted.
TEST_F(WorkflowTest, TheSameCommandTwice) {
  const TArchive archive = MakeArchive(Path("arch"), 60, /*with_lay=*/false);
  ASSERT_EQ(Run({"-q", "-r", "arch"}).status, 0);
  TRun again = Run({"-r", "arch"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("0 converted, 0 failed, 0 skipped, 60 looked converted"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find(": not converted: it looks converted already (its checksum holds); "
                           "--again converts it anyway"),
            std::string::npos);
  ExpectEach(archive, Path("arch"), Once, "run twice");

  fs::remove_all(Path("arch"));
  const TArchive all = MakeArchive(Path("arch"), 60);
  ASSERT_EQ(Run({"-q", "-r", "--record=r.log", "arch"}).status, 0);
  TRun recorded = Run({"-r", "--record=r.log", "arch"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.err.find("0 converted, 0 failed, 0 skipped, 60 converted before"),
            std::string::npos)
      << recorded.err;
  ExpectEach(all, Path("arch"), Once, "run twice with its record");
}

// The README's archive command, killed at points spread over its run, then run again as it was:
// every file converted exactly once, none refused for what the cut-off run left, each backup the
// original, nothing of the program's own left. The same for -O DIR, whose sources stay as they
// were. With one job and with four, whose batches end at other moments; and once killed right
// after the first backup, or target, took its name, while its batch goes on.
TEST_F(WorkflowTest, KilledAndRunAgainEndsWithEveryFileConvertedOnce) {
  const TArchive archive = MakeArchive(Path("master"), 600);
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool into_dir;
  } commands[] = {
      {"-r -b --record", {"-r", "-b", "--record=archive.log", "arch"}, false},
      {"-r -O DIR", {"-r", "-O", "out", "arch"}, true},
  };
  // The first file the walk takes: its backup's name, or its target's.
  const std::string first = "d0/e0/f0.img";
  const std::string named[] = {Path("arch/" + first + "~"), Path("out/arch/" + first)};
  auto fresh = [&] {
    fs::remove_all(Path("arch"));
    fs::remove_all(Path("out"));
    fs::remove(Path("archive.log"));
    fs::copy(Path("master"), Path("arch"), fs::copy_options::recursive);
  };
  for (const auto& c : commands) {
    for (const char* jobs : {"1", "4"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), {"-j", jobs});
      std::vector<std::string> quiet = args;
      quiet.insert(quiet.begin(), "-q");
      SCOPED_TRACE(std::string(c.name) + " -j " + jobs);
      fresh();
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(Run(quiet).status, 0);
      const auto whole = std::chrono::steady_clock::now() - start;
      for (int point = 0; point <= 5; ++point) {
        SCOPED_TRACE(point == 0 ? "killed once " + first + "'s backup or target has its name"
                                : "killed at " + std::to_string(point) + "/6 of a run");
        fresh();
        const std::string& watched = named[c.into_dir ? 1 : 0];
        if (point == 0) {
          RunKilled(args, std::chrono::seconds(30), [&] { return fs::exists(watched); });
        } else {
          RunKilled(args, std::chrono::duration_cast<std::chrono::microseconds>(whole * point / 6));
        }
        TRun again = Run(args);
        EXPECT_EQ(again.status, 0) << again.err;
        if (point == 0 && c.into_dir) {
          // The target the cut-off run completed is counted, not written again.
          EXPECT_NE(again.err.find(" converted before, "), std::string::npos) << again.err;
        }
        if (c.into_dir) {
          ExpectEach(
              archive, Path("arch"), [](const std::string& s) { return s == "original"; },
              "sources");
          ExpectEach(archive, Path("out"), Once, "targets");
          continue;
        }
        ExpectEach(archive, Path("arch"), Once, "in place");
        for (const TArchive::TFile& file : archive.files) {
          const std::string backup = Path("arch/" + file.relative + "~");
          ASSERT_TRUE(fs::exists(backup)) << backup;
          EXPECT_EQ(test::ReadBytes(backup), file.original) << backup;
          EXPECT_FALSE(fs::exists(TemporaryPath(backup))) << backup;
        }
        if (HasFailure()) return;
      }
    }
  }
}

// After a conversion with a record, a file whose converted block was changed since: under every
// spelling of the tree the record finds it (by path or by identity), and it is refused as changed,
// never converted a second time.
TEST_F(WorkflowTest, AChangedFileIsRefusedUnderEverySpelling) {
  const TArchive archive = MakeArchive(Path("arch"), 12);
  ASSERT_EQ(Run({"-q", "-r", "--record=r.log", "arch"}).status, 0);
  const std::string changed = Path("arch/" + archive.files[0].relative);
  TBytes bytes = test::ReadBytes(changed);
  bytes[10] ^= 0xFF;  // within its first header block, as converted
  test::WriteBytes(changed, bytes);
  for (const std::string& spelling :
       {std::string("arch"), std::string("./arch"), std::string("arch/"), Path("arch")}) {
    SCOPED_TRACE(spelling);
    TRun run = Run({"-r", "--record=r.log", spelling});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("not converted: it changed since r.log recorded its conversion"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("0 converted, 1 failed, 0 skipped, 11 converted before"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::ReadBytes(changed), bytes);
  }
}

// --record naming a file to convert, as `kvtconvert -b --record *.img` does with the first .img
// the shell gives: a usage error, and nothing changes.
TEST_F(WorkflowTest, ARecordNamingADataFileIsAUsageError) {
  const TArchive archive = MakeArchive(Path("arch"), 6);
  const std::string first = "arch/" + archive.files[0].relative;
  const std::string second = "arch/" + archive.files[1].relative;
  fs::create_hard_link(Path(first), Path("link.log"));
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"--record FILE.img FILE.img", {"-b", "--record", first, second}},
      {"--record=FILE.img -r", {"--record=" + first, "-r", "arch"}},
      {"a record that is a file named, by another name", {"--record=link.log", first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run = Run(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("invalid record"), std::string::npos) << run.err;
    ExpectEach(
        archive, Path("arch"), [](const std::string& s) { return s == "original"; }, c.name);
  }
}

// Files moved from a folder walked already into one not walked yet while -r goes, by another
// program (another member of a shared folder may do so): with any number of jobs, each file is
// converted once, or, where a move came between the walk and its conversion, left as it was;
// never twice.
TEST_F(WorkflowTest, FilesMovedDuringTheWalkAreConvertedOnce) {
  for (const char* jobs : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all(Path("arch"));
    const TArchive archive = MakeArchive(Path("arch"), 3000);
    fs::create_directories(Path("arch/z9"));
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      // From the first folders to the last, which the walk reaches last.
      std::mt19937 random(7);
      while (!stop) {
        const TArchive::TFile& file = archive.files[random() % archive.files.size()];
        std::error_code error;
        fs::rename(Path("arch/" + file.relative),
                   Path("arch/z9/" + fs::path(file.relative).filename().string()), error);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    TRun run = Run({"-q", "-r", "-j", jobs, "arch"});
    stop = true;
    mover.join();
    EXPECT_LE(run.status, 1) << run.err;
    ExpectEach(archive, Path("arch"), OnceOrOriginal, std::string("-j ") + jobs);
  }
}

}  // namespace
}  // namespace kvt
