// kvtconvert's front-end: arguments, messages, exit status. The conversion itself is the engine's
// and is tested there.
#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "header_block.h"
#include "memory_file_system.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;

struct TCliRun {
  int status;
  std::string out;
  std::string err;
};

TCliRun RunKvtconvert(const std::vector<std::string>& args, bool terminal = false,
                      bool escapes = true) {
  std::ostringstream out, err;
  int status = RunCli(args, {out, err, terminal, escapes});
  return {status, out.str(), err.str()};
}

// What a terminal shows after `output`: "\r" returns to the line's start, "\n" starts a new
// line, "\033[K" clears to the end of the line, anything else overwrites where it stands.
// Trailing blanks are left out.
std::vector<std::string> Screen(const std::string& output) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::string& line = lines.back();
    if (output[i] == '\r') {
      column = 0;
    } else if (output[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (output.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = output[i];
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

TCliRun RunKvtconvert(const std::vector<std::string>& args, TFileSystem& fs) {
  std::ostringstream out, err;
  int status = RunCli(args, {out, err, false}, fs);
  return {status, out.str(), err.str()};
}

// The system's words for a missing file (code 2 is ENOENT and ERROR_FILE_NOT_FOUND alike).
const std::string kNotFound = SystemErrorReason(2);

TBytes Sample() { return Join({Text("MHGO"), test::Noise(HeaderBlockSize + 20, 5)}); }

TEST(CliTest, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {},
      {"-x"},
      {"--frobnicate", "a.img"},
      {"-o"},
      {"-o", "b.img"},
      {"-o", "b.img", "a.img", "c.img"},
      {"-o", "b.img", "-o", "c.img", "a.img"},
  };
  for (const auto& args : cases) {
    TCliRun r = RunKvtconvert(args);
    std::string shown = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Try 'kvtconvert --help'"), std::string::npos) << shown;
  }
}

TEST(CliTest, HelpAndVersionGoToStdout) {
  TCliRun help = RunKvtconvert({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kvtconvert", 0), 0u);
  EXPECT_EQ(help.err, "");
  TCliRun version = RunKvtconvert({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kvtconvert ", 0), 0u);
}

class CliFilesTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const TBytes& bytes = Sample()) {
    std::string path = dir_.Path(name);
    test::WriteBytes(path, bytes);
    return path;
  }
  test::TTempDir dir_;
};

TEST_F(CliFilesTest, ConvertsEachFileInPlaceAndGoesOnAfterAFailure) {
  std::string a = Put("a.img"), bad = Put("notes.txt"), c = Put("c.lay");
  std::string missing = dir_.Path("missing.imi");
  TCliRun r = RunKvtconvert({"-q", a, bad, missing, c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kvtconvert: " + bad + ": file extension must be LAY, IMI or IMG\n" +
                       "kvtconvert: " + missing + ": cannot open: " + kNotFound + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::ReadBytes(a), test::RunWordModel(Sample(), skImg, true).target);
  EXPECT_EQ(test::ReadBytes(c), test::RunWordModel(Sample(), skLay, true).target);
  EXPECT_EQ(test::ReadBytes(bad), Sample());
}

TEST_F(CliFilesTest, OutputOptionConvertsIntoTarget) {
  std::string a = Put("a.imi");
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-o", dir_.Path("b.imi"), a},
        std::vector<std::string>{a, "--output", dir_.Path("b.imi")},
        std::vector<std::string>{"--output=" + dir_.Path("b.imi"), a},
        std::vector<std::string>{"-o" + dir_.Path("b.imi"), a}}) {
    Put("b.imi", Text("old contents"));
    TCliRun r = RunKvtconvert(form);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadBytes(dir_.Path("b.imi")),
              test::RunWordModel(Sample(), skImg, false).target);
    EXPECT_EQ(test::ReadBytes(a), Sample());
  }
}

TEST_F(CliFilesTest, DoubleDashEndsOptions) {
  std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  Put("-q.img");
  TCliRun r = RunKvtconvert({"--", "-q.img"});
  std::filesystem::current_path(was);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadBytes(dir_.Path("-q.img")), test::RunWordModel(Sample(), skImg, true).target);
}

TEST_F(CliFilesTest, IoErrorIsReportedWithItsText) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string a = Put("a.img");
  TCliRun r = RunKvtconvert({"-o", "/dev/full", a});
  EXPECT_EQ(r.status, 1);
  // The target failed, not the source: the message names it.
  EXPECT_EQ(r.err, "kvtconvert: /dev/full: write failed: No space left on device\n");
}

TEST_F(CliFilesTest, ProgressBarOnlyOnATerminal) {
  std::string a = Put("a.img");
  EXPECT_EQ(RunKvtconvert({a}).err, "");
  EXPECT_NE(RunKvtconvert({a}, /*terminal=*/true).err.find("100%"), std::string::npos);
  EXPECT_EQ(RunKvtconvert({"--quiet", a}, true).err, "");
}

// The bar is drawn on one line and rubbed out before a message or the end: with the escape that
// clears a line, or, on consoles without escapes, with blanks over the widest line drawn (the
// bar's line shrinks when the run ends at 1%).
TEST_F(CliFilesTest, BarLeavesNothingBehind) {
  std::string a = Put("a-file-with-a-long-name.img");
  std::string message = "kvtconvert: notes.txt: file extension must be LAY, IMI or IMG";
  for (bool escapes : {true, false}) {
    TCliRun r = RunKvtconvert({a, "notes.txt"}, true, escapes);
    EXPECT_NE(r.err.find("] 100% "), std::string::npos) << escapes;
    EXPECT_EQ(r.err.find('\033') != std::string::npos, escapes) << escapes;
    EXPECT_EQ(Screen(r.err), (std::vector<std::string>{message, ""})) << escapes;
    TCliRun alone = RunKvtconvert({a}, true, escapes);
    EXPECT_EQ(Screen(alone.err), std::vector<std::string>{""}) << escapes;
  }
}

// The once-per-file guard tells files apart by identity, and remembers a file only once it was
// converted: a name refused first does not keep the file from being converted under another.
TEST(CliOncePerFileTest, ByIdentityAndOnlyOnceConverted) {
  const std::string twice_text =
      "', which this command converted already (converting it again would rewrite its header "
      "blocks once more)\n";
  test::TMemoryFileSystem fs;
  fs.Put("a.img", Sample());
  fs.Link("b.img", "a.img");
  fs.Link("a.IMG", "a.img");
  fs.Put("c.img", Sample());
  TCliRun r = RunKvtconvert({"a.IMG", "a.img", "b.img", "c.img", "c.img"}, fs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kvtconvert: a.IMG: file extension must be LAY, IMI or IMG\n"
            "kvtconvert: b.img: skipped: the same file as 'a.img" +
                twice_text + "kvtconvert: c.img: skipped: the same file as 'c.img" + twice_text);
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  EXPECT_EQ(fs.Get("a.img"), once);
  EXPECT_EQ(fs.Get("c.img"), once);
}

// Output that cannot be written (a full disk, a closed pipe) ends nothing early: every file is
// still converted, and the exit status says that something went wrong.
TEST(CliOutputTest, WriteErrorsAreReportedAndNeverEndABatch) {
  test::TMemoryFileSystem fs;
  fs.Put("a.img", Sample());
  fs.Put("b.img", Sample());
  std::ostringstream out, err;
  err.setstate(std::ios::badbit);  // standard error is gone
  EXPECT_EQ(RunCli({"x.txt", "a.img", "b.img"}, {out, err, false}, fs), 1);
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  EXPECT_EQ(fs.Get("a.img"), once);
  EXPECT_EQ(fs.Get("b.img"), once);

  std::ostringstream full, err2;
  full.setstate(std::ios::badbit);  // --help > /dev/full
  EXPECT_EQ(RunCli({"--help"}, {full, err2, false}, fs), 1);
  EXPECT_EQ(err2.str().rfind("kvtconvert: standard output: write failed", 0), 0u) << err2.str();
}

// On disk, on every platform: a hard link and another spelling of the same path are the same file
// to the platform's identity (device and inode, or volume and file index).
TEST_F(CliFilesTest, AFileNamedTwiceOnDiskIsConvertedOnce) {
  std::string a = Put("a.img");
  std::string hard = dir_.Path("hard.img");
  std::filesystem::create_hard_link(a, hard);
  std::string again = (dir_.path() / "." / "a.img").string();
  TCliRun r = RunKvtconvert({"-q", a, hard, again});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kvtconvert: " + hard + ": skipped: the same file as '" + a),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kvtconvert: " + again + ": skipped"), std::string::npos) << r.err;
  EXPECT_EQ(test::ReadBytes(a), test::RunWordModel(Sample(), skImg, true).target);
}

TEST_F(CliFilesTest, ProgressBarEndsOnItsFinishedFrame) {
  std::string a = Put("a.img");
  std::string err = RunKvtconvert({a}, /*terminal=*/true).err;
  std::size_t last = err.rfind('%');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(err.substr(last - 3, 4), "100%") << err;
}

}  // namespace
}  // namespace kvt
