// SPDX-License-Identifier: MIT
// Awkward and wrong paths given to kvtconvert: things that are no regular file, links that loop,
// names that a shell or a terminal handles badly, and one file named twice. Each must end in a
// clear message on one line, or in a correct conversion, and leave every other file as it was.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli.h"
#include "header_block.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::Join;
using test::TBytes;
using test::Text;

TBytes Sample() {
  return Join({Text("MHGO"), test::Noise(HeaderBlockSize, 5), Text("xyMHGO"),
               test::Noise(HeaderBlockSize + 9, 6)});
}
TBytes ConvertedInPlace() { return test::RunWordModel(Sample(), skImg, true).target; }
TBytes ConvertedInto() { return test::RunWordModel(Sample(), skImg, false).target; }

// Everything in a folder, links not followed: what each entry is and holds.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().lexically_relative(dir).string();
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::ostringstream what;
    what << std::oct << st.st_mode << " ";
    if (S_ISLNK(st.st_mode)) {
      what << "-> " << fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      TBytes b = test::ReadBytes(e.path().string());
      what << std::string(b.begin(), b.end());
    }
    entries[name] = what.str();
  }
  return entries;
}

// How Snapshot() shows the mode of a file that a run creates.
// A file made new from a source of the permission bits `source`: those, less the umask.
std::string NewFileMode(mode_t source) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  std::ostringstream mode;
  mode << std::oct << (S_IFREG | (source & ~mask)) << " ";
  return mode.str();
}

// The entries in which two snapshots differ, by name.
std::vector<std::string> Differences(const std::map<std::string, std::string>& expected,
                                     const std::map<std::string, std::string>& actual) {
  std::vector<std::string> names;
  for (const auto& [name, what] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      names.push_back(name + " is gone");
    } else if (it->second != what) {
      names.push_back(name + " is not as expected");
    }
  }
  for (const auto& [name, what] : actual) {
    if (expected.count(name) == 0) names.push_back(name + " is new");
  }
  return names;
}

// A name that the file system takes, but not with the suffix of a journal after it.
const std::string kLongName = std::string(246, 'n') + ".img";

class CliPathsTest : public ::testing::Test {
 protected:
  // Runs in the folder, so that the names in the arguments and messages are as a user types them.
  void SetUp() override {
    was_ = fs::current_path();
    fs::current_path(dir_.path());
    for (const char* name : {"a.img", "with space.img", "new\nline.img", "-dash.img",
                             "\xff\xfe.img", "caf\xc3\xa9.img"}) {
      test::WriteBytes(name, Sample());
    }
    test::WriteBytes("ro.img", Sample());
    ::chmod("ro.img", 0444);
    test::WriteBytes(kLongName, Sample());
    fs::create_directory("folder.img");
    ::mkfifo("fifo.img", 0666);
    fs::create_symlink("/dev/zero", "zero.img");  // a device that would never end
    fs::create_symlink("loop2.img", "loop1.img");
    fs::create_symlink("loop1.img", "loop2.img");
    fs::create_symlink("a.img", "link.img");
    fs::create_hard_link("a.img", "hard.img");
    // A file the kernel makes up: writing it would set the process's name, not store bytes.
    fs::create_symlink("/proc/self/comm", "comm.img");
    // A record that is a link: another user of the folder could have made it lead anywhere.
    test::WriteBytes("record.log", {});
    fs::create_symlink("record.log", "link.log");
    // A journal that is a link, beside a file that was never converted.
    test::WriteBytes("planted.img", Sample());
    fs::create_symlink("record.log", "planted.img-kvtjournal");
  }
  void TearDown() override { fs::current_path(was_); }

  test::TTempDir dir_;
  fs::path was_;
};

TEST_F(CliPathsTest, EachEndsInAMessageOrAConversionAndTouchesNothingElse) {
  struct TChange {
    std::string path;
    TBytes bytes;
    mode_t source_mode = 0666;  // a file made new: its source's permission bits
  };
  auto twice = [](const std::string& name, const std::string& earlier) {
    return "kvtconvert: " + name + ": skipped: the same file as '" + earlier +
           "', which this command converted already (converting it again would rewrite its "
           "header blocks once more)\n";
  };
  // The file that failed, what failed and why: one line each.
  auto failed = [](const std::string& path, const std::string& why) {
    return "kvtconvert: " + path + ": " + why + "\n";
  };
  const std::string is_source =
      "cannot create: it is the source itself (to convert a file in place, leave out -o)";
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<TChange> changes;
  } cases[] = {
      {"a folder as the source",
       {"folder.img"},
       1,
       failed("folder.img", "cannot open: Is a directory"),
       {}},
      {"a FIFO as the source",
       {"fifo.img"},
       1,
       failed("fifo.img", "cannot open: not a regular file"),
       {}},
      {"a device as the source",
       {"zero.img"},
       1,
       failed("zero.img", "cannot open: not a regular file"),
       {}},
      {"a read-only source", {"ro.img"}, 1, failed("ro.img", "cannot open: read-only file"), {}},
      // As in a folder that may not be written: converted with the journal kept in memory.
      {"a name too long for its journal",
       {kLongName},
       0,
       "kvtconvert: " + kLongName +
           ": warning: its name is too long for the name of a journal beside it: converting "
           "without protection against a crash or a kill\n",
       {{kLongName, ConvertedInPlace()}}},
      // Into a target, the source is only read.
      {"a read-only source into a target",
       {"-o", "out.img", "ro.img"},
       0,
       "",
       {{"out.img", ConvertedInto(), 0444}}},
      {"a symlink loop as the source",
       {"loop1.img"},
       1,
       failed("loop1.img", "cannot open: Too many levels of symbolic links"),
       {}},
      {"a folder as the target",
       {"-o", "folder.img", "a.img"},
       1,
       failed("folder.img", "cannot create: Is a directory"),
       {}},
      {"a FIFO as the target",
       {"-o", "fifo.img", "a.img"},
       1,
       failed("fifo.img", "cannot create: not a regular file"),
       {}},
      {"a symlink loop as the target",
       {"-o", "loop2.img", "a.img"},
       1,
       failed("loop2.img", "cannot create: Too many levels of symbolic links"),
       {}},
      {"a target in a missing folder",
       {"-o", "missing/b.img", "a.img"},
       1,
       failed("missing/b.img", "cannot create: No such file or directory"),
       {}},
      {"a read-only target",
       {"-o", "ro.img", "a.img"},
       1,
       failed("ro.img", "cannot create: read-only file"),
       {}},
      {"the source as its own target by another name",
       {"-o", "./a.img", "a.img"},
       1,
       failed("./a.img", is_source),
       {}},
      {"the source as its own target by the same name",
       {"-o", "a.img", "a.img"},
       1,
       failed("a.img", is_source),
       {}},
      {"a procfs file as the source",
       {"comm.img"},
       1,
       failed("comm.img",
              "cannot open: not a regular file (a file of the kernel's pseudo file "
              "system)"),
       {}},
      {"a procfs file as the target",
       {"-o", "comm.img", "a.img"},
       1,
       failed("comm.img",
              "cannot create: not a regular file (a file of the kernel's pseudo file "
              "system)"),
       {}},
      {"a record that is a symbolic link",
       {"--record=link.log", "a.img"},
       1,
       failed("link.log",
              "cannot open: it is not trusted: it is a symbolic link; nothing was changed (remove "
              "it if it is yours)"),
       {}},
      {"--check beside a journal that is a symbolic link",
       {"--check", "planted.img"},
       1,
       failed("planted.img",
              "not checked: 'planted.img-kvtjournal' beside it is not trusted: it is a symbolic "
              "link; nothing was changed (remove it if it is yours)"),
       {}},
      {"an empty target",
       {"-o", "", "a.img"},
       2,
       "kvtconvert: option '-o' needs a TARGET\nTry 'kvtconvert --help' for more information.\n",
       {}},
      {"an empty target joined to the option",
       {"--output=", "a.img"},
       2,
       "kvtconvert: option '-o' needs a TARGET\nTry 'kvtconvert --help' for more information.\n",
       {}},
      {"a name with a space", {"with space.img"}, 0, "", {{"with space.img", ConvertedInPlace()}}},
      {"a name with a newline", {"new\nline.img"}, 0, "", {{"new\nline.img", ConvertedInPlace()}}},
      {"a name that is not UTF-8", {"\xff\xfe.img"}, 0, "", {{"\xff\xfe.img", ConvertedInPlace()}}},
      {"a name after --", {"--", "-dash.img"}, 0, "", {{"-dash.img", ConvertedInPlace()}}},
      {"a name behind ./", {"./-dash.img"}, 0, "", {{"-dash.img", ConvertedInPlace()}}},
      {"a target with a newline",
       {"-o", "out\n.img", "with space.img"},
       0,
       "",
       {{"out\n.img", ConvertedInto()}}},
      {"a name taken for an option",
       {"-dash.img"},
       2,
       "kvtconvert: unknown option '-dash.img'; to convert the file of that name, put '--' before "
       "it or write './-dash.img'\nTry 'kvtconvert --help' for more information.\n",
       {}},
      // Messages stay on one line whatever the name holds; UTF-8 is shown as it is.
      {"a missing name with a newline",
       {"gone\n.img"},
       1,
       failed("gone\\n.img", "cannot open: No such file or directory"),
       {}},
      {"a missing name that is not UTF-8",
       {"gone\xff.imi"},
       1,
       failed("gone\\xFF.imi", "cannot open: No such file or directory"),
       {}},
      {"a missing name with a tab and an overlong '/'",
       {"gone\t\xc0\xaf.img"},
       1,
       failed("gone\\t\\xC0\\xAF.img", "cannot open: No such file or directory"),
       {}},
      {"a missing name with C1 controls and a bidirectional override",
       {"gone\xc2\x9b\xe2\x80\xaegmi.img"},
       1,
       failed("gone\\u009B\\u202Egmi.img", "cannot open: No such file or directory"),
       {}},
      // Every name prints as no other: a backslash is doubled, so that a name holding one
      // never reads as a name holding what it would escape.
      {"a missing name with a backslash and an n",
       {"gone\\n.img"},
       1,
       failed("gone\\\\n.img", "cannot open: No such file or directory"),
       {}},
      {"a missing name with a newline that would forge a line",
       {"one\nkvtconvert: two.img"},
       1,
       failed("one\\nkvtconvert: two.img", "cannot open: No such file or directory"),
       {}},
      {"a missing name with characters that show nothing or end a line",
       {"gone\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xef\xbb\xbf\xc2\xa0\xf3\xa0\x81\x81.img"},
       1,
       failed("gone\\u2028\\u2029\\u200B\\uFEFF\\u00A0\\U000E0041.img",
              "cannot open: No such file or directory"),
       {}},
      {"a missing UTF-8 name",
       {"caf\xc3\xa9.lay"},
       1,
       failed("caf\xc3\xa9.lay", "cannot open: No such file or directory"),
       {}},
      {"the same name twice",
       {"a.img", "a.img"},
       1,
       twice("a.img", "a.img"),
       {{"a.img", ConvertedInPlace()}, {"hard.img", ConvertedInPlace()}}},
      {"the same file by another path",
       {"a.img", "./a.img"},
       1,
       twice("./a.img", "a.img"),
       {{"a.img", ConvertedInPlace()}, {"hard.img", ConvertedInPlace()}}},
      {"the same file through a symlink",
       {"link.img", "with space.img", "a.img"},
       1,
       twice("a.img", "link.img"),
       {{"a.img", ConvertedInPlace()},
        {"hard.img", ConvertedInPlace()},
        {"with space.img", ConvertedInPlace()}}},
      {"the same file through a hard link",
       {"hard.img", "a.img"},
       1,
       twice("a.img", "hard.img"),
       {{"a.img", ConvertedInPlace()}, {"hard.img", ConvertedInPlace()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = Snapshot(".");
    std::ostringstream out, err;
    int status = RunCli(c.args, {out, err, false});
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(test::WithoutSummary(err.str()), c.err);
    EXPECT_EQ(out.str(), "");
    std::map<std::string, std::string> expected = before;
    for (const TChange& change : c.changes) {
      std::string& entry = expected[change.path];
      if (entry.empty()) entry = NewFileMode(change.source_mode);
      entry = entry.substr(0, entry.find(' ') + 1) +
              std::string(change.bytes.begin(), change.bytes.end());
    }
    EXPECT_EQ(Differences(expected, Snapshot(".")), std::vector<std::string>{});
    // Back to how the folder was, for the next case.
    for (const TChange& change : c.changes) {
      if (before.count(change.path) == 0) {
        fs::remove(change.path);
      } else {
        test::WriteBytes(change.path, Sample());
      }
    }
  }
}

// No journal can lie beside a file whose name is too long for one: --check and --recover find
// none, rather than a conversion cut off.
TEST_F(CliPathsTest, ANameTooLongForAJournalHasNoneLeft) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCli({"--check", kLongName}, {out, err, false}), 1);
  EXPECT_EQ(out.str(), "img " + std::to_string(Sample().size()) + " 2 no " + kLongName + "\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream recovered, said;
  EXPECT_EQ(RunCli({"--recover", kLongName}, {recovered, said, false}), 0);
  EXPECT_EQ(said.str(), "kvtconvert: " + kLongName + ": no interrupted conversion to roll back\n");
}

// A new target, made by a user who is not of its source's group, cannot take that group: its own
// group then gets no more than everybody else, so that a file everybody may read stays so (as cp
// gives it), and a group-private one gives its bits to no other group. The user running must be
// able to leave the source's group, so the runs are made as a user of their own, which needs root.
TEST(CliModesTest, ANewTargetOutOfItsSourcesGroupGivesItsGroupNoMoreThanOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run kvtconvert as a user of its own";
  const uid_t user = 54321;
  test::TTempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
  const struct {
    mode_t source;
    mode_t umask;
    mode_t target;  // cp's where the group gets no more than others; else that group without
  } cases[] = {
      {0644, 022, 0644}, {0664, 022, 0644}, {0604, 022, 0604}, {0755, 022, 0755},
      {0640, 022, 0600}, {0660, 022, 0600}, {0600, 022, 0600}, {0666, 002, 0644},
      {0664, 002, 0644}, {0640, 002, 0600}, {0754, 002, 0744}, {0644, 077, 0600},
  };
  for (const auto& c : cases) {
    std::ostringstream name;
    name << std::oct << c.source << "-" << c.umask;
    SCOPED_TRACE(name.str());
    const std::string source = dir.Path(name.str() + ".img");
    const std::string target = dir.Path(name.str() + "-out.img");
    test::WriteBytes(source, Sample());
    // The user's own file, in root's group, which the user is not of.
    ASSERT_EQ(::chown(source.c_str(), user, 0), 0);
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0) {
        ::_exit(125);
      }
      ::umask(c.umask);
      // The system's file system reads the umask once, and the parent's may be made already.
      struct TWithUmask : TFileSystemWrapper {
        TWithUmask(mode_t mask) : TFileSystemWrapper(DefaultFileSystem()), mask(mask) {}
        std::uint32_t CreationMask() override { return mask; }
        TOpenResult CreateScratchBeside(const std::string& path,
                                        std::optional<std::uint32_t> permissions,
                                        const std::optional<TFileOwnership>& beside) override {
          return DefaultFileSystem().CreateScratchBeside(path, permissions, beside);
        }
        mode_t mask;
      } fs(c.umask);
      std::ostringstream out, err;
      ::_exit(RunCli({"-q", "-o", target, source}, {out, err, false}, fs));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "cannot run as user " << user << " here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, user);
    EXPECT_EQ(st.st_mode & 07777, c.target) << std::oct << (st.st_mode & 07777);
  }
}

// --manifest writes what sha256sum -c checks: the converted files, and with -b the backups that
// hold the originals. A command cut off and run again adds to it, a line it left cut off gone.
TEST(CliManifestTest, ShaSumChecksWhatAConversionDid) {
  if (std::system("sha256sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sha256sum";
  test::TTempDir dir;
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  const std::vector<std::string> names = {"a.img", "new\nline.img", "back\\slash.imi", "c.lay"};
  for (const std::string& name : names) test::WriteBytes(name, Sample());
  auto sums = [](const std::string& file) {
    return std::system(("sha256sum --quiet --strict -c " + file + " >/dev/null 2>&1").c_str());
  };
  auto lines = [](const std::string& file) {
    TBytes text = test::ReadBytes(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  std::ostringstream out, err;
  EXPECT_EQ(
      RunCli({"-q", "-b", "--record=r.txt", "--manifest=m.sha256", names[0], names[1], names[2]},
             {out, err, false}),
      0)
      << err.str();
  EXPECT_EQ(sums("m.sha256"), 0);
  EXPECT_EQ(sums("m.sha256.originals"), 0);  // the backups
  EXPECT_EQ(lines("m.sha256"), 3);
  // A line cut off by a crash: the next command ends it before it adds its own.
  {
    TBytes text = test::ReadBytes("m.sha256");
    text.insert(text.end(), text.begin(), text.begin() + 20);
    test::WriteBytes("m.sha256", text);
  }
  // The same files again, and one more: those converted are not again, the new one is added.
  EXPECT_EQ(RunCli({"-q", "-b", "--force", "--record=r.txt", "--manifest=m.sha256", names[0],
                    names[1], names[2], names[3]},
                   {out, err, false}),
            0)
      << err.str();
  EXPECT_EQ(lines("m.sha256"), 4);
  EXPECT_EQ(sums("m.sha256"), 0);
  EXPECT_EQ(sums("m.sha256.originals"), 0);
  // Into a target, the originals are the sources, which are only read.
  fs::create_directory("out");
  // (They are converted already: --again converts them once more, into the copies.)
  EXPECT_EQ(
      RunCli({"-q", "--again", "-r", "-O", "out", "--manifest=o.sha256", "."}, {out, err, false}),
      0)
      << err.str();
  EXPECT_EQ(lines("o.sha256"), 4);
  EXPECT_EQ(sums("o.sha256"), 0);
  EXPECT_EQ(sums("o.sha256.originals"), 0);
  // What the manifest holds is what the files hold: a changed file no longer checks.
  test::WriteBytes(names[0], Sample());
  EXPECT_NE(sums("m.sha256"), 0);
  fs::current_path(was);
}

// A record finds a file it recorded under any spelling of its path, by the file's identity: a
// later command over ./archive/a.img, an absolute path or archive//a.img must not convert the
// file a second time.
TEST_F(CliPathsTest, ARecordFindsAFileUnderAnotherSpelling) {
  fs::create_directory("archive");
  const std::string absolute = (dir_.path() / "archive" / "a.img").string();
  struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"behind ./", {"./archive/a.img"}},
      {"an absolute path", {absolute}},
      {"a doubled separator", {"archive//a.img"}},
      {"found by a walk of ./archive", {"-r", "./archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes("archive/a.img", Sample());
    fs::remove("archive.log");
    std::ostringstream out, err;
    ASSERT_EQ(RunCli({"-q", "--record=archive.log", "archive/a.img"}, {out, err, false}), 0)
        << err.str();
    std::vector<std::string> args = {"-q", "--record=archive.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = RunCli(args, {out, err, false});
    EXPECT_TRUE(test::ReadBytes("archive/a.img") == ConvertedInPlace()) << "converted twice";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err.str(), "");
  }
}

// Files converted into a folder (-O) are never converted in place, however the folder is spelled:
// where it is the sources' own folder, each target is the source itself and is refused.
TEST_F(CliPathsTest, IntoTheSourcesOwnFolderEachFileIsRefused) {
  fs::create_directories("d/sub");
  fs::current_path("d");
  const std::string here = fs::current_path().string();
  const std::string is_source =
      ": cannot create: it is the source itself (to convert a file in place, leave out -o)\n";
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a file named, into .", {"-O", ".", "./f.img"}, "kvtconvert: ./f.img" + is_source},
      {"a walk of ., into .",
       {"-r", "-O", ".", "."},
       "kvtconvert: ./f.img" + is_source + "kvtconvert: ./sub/g.img" + is_source},
      {"a walk of ., into ./",
       {"-r", "-O", "./", "."},
       "kvtconvert: .//f.img" + is_source + "kvtconvert: .//sub/g.img" + is_source},
      {"a walk of ., into its absolute path",
       {"-r", "-O", here, "."},
       "kvtconvert: " + here + "/f.img" + is_source + "kvtconvert: " + here + "/sub/g.img" +
           is_source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes("f.img", Sample());
    test::WriteBytes("sub/g.img", Sample());
    std::map<std::string, std::string> before = Snapshot(".");
    std::vector<std::string> args = {"-j1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(args, {out, err, false}), 1);
    EXPECT_EQ(test::WithoutSummary(err.str()), c.err);
    EXPECT_EQ(Differences(before, Snapshot(".")), std::vector<std::string>{});
  }
}

// -O DIR inside the tree walked: the walk does not enter DIR, where it would find the files it
// converted (by an earlier command, or by this one) and convert them into DIR once more. DIR is
// made before the walk, so that the first command already finds it.
TEST_F(CliPathsTest, AWalkDoesNotEnterTheFolderItConvertsInto) {
  fs::create_directories("tree/sub");
  test::WriteBytes("tree/a.img", Sample());
  test::WriteBytes("tree/sub/b.lay", Sample());
  const std::map<std::string, std::string> sources = Snapshot("tree");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::ostringstream out, err;
    EXPECT_EQ(RunCli({"-q", "-r", "-O", "tree/out", "tree"}, {out, err, false}), 0);
    EXPECT_EQ(err.str(), "kvtconvert: tree/out: not walked: the files are converted into it\n");
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator("tree/out")) {
      if (e.is_regular_file()) made.push_back(e.path().lexically_relative("tree/out").string());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"tree/a.img", "tree/sub/b.lay"}));
    EXPECT_TRUE(test::ReadBytes("tree/out/tree/a.img") == ConvertedInto());
    std::map<std::string, std::string> now = Snapshot("tree");
    std::erase_if(now, [](const auto& entry) { return entry.first.rfind("out", 0) == 0; });
    EXPECT_EQ(Differences(sources, now), std::vector<std::string>{}) << "a source changed";
  }
}

}  // namespace
}  // namespace kvt
