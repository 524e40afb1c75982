// SPDX-License-Identifier: MIT
// kvtconvert's front-end: arguments, messages, exit status. The conversion itself is the engine's
// and is tested there.
#include "cli.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "fault_file_system.h"
#include "header_block.h"
#include "journal.h"
#include "memory_file_system.h"
#include "sha256.h"
#include "sink.h"
#include "status_line.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::Screen;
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

TCliRun RunKvtconvert(const std::vector<std::string>& args, TFileSystem& fs) {
  std::ostringstream out, err;
  int status = RunCli(args, {out, err, false}, fs);
  return {status, out.str(), err.str()};
}

// The system's words for a missing file (code 2 is ENOENT and ERROR_FILE_NOT_FOUND alike).
const std::string kNotFound = SystemErrorReason(2);

TBytes Sample() { return Join({Text("MHGO"), test::Noise(HeaderBlockSize + 20, 5)}); }

TEST(CliTest, UsageErrors) {
  // The message is checked where it is given.
  struct TCase {
    std::vector<std::string> args;
    std::string message = "";
  };
  const TCase cases[] = {
      {{}},
      {{"-x"}},
      {{"--frobnicate", "a.img"}},
      {{"-o"}},
      {{"-o", "b.img"}},
      {{"-o", "b.img", "a.img", "c.img"}},
      {{"-o", "b.img", "-o", "c.img", "a.img"}},
      {{"-j", "0", "a.img"}},
      {{"-jx", "a.img"}},
      {{"--jobs=-1", "a.img"}},
      {{"-j"}},
      {{"-r", "-o", "b.img", "a.img"}},
      {{"-O", "", "a.img"}},
      {{"--check", "-O", "out", "a.img"}},
      // A backup beside a file converted in place only, under a name that is no known kind and
      // lies in the same folder.
      {{"-b", "-o", "b.img", "a.img"}},
      {{"-b", "-r", "-O", "out", "a.img"}},
      {{"--check", "-b", "a.img"}},
      {{"--backup=", "a.img"}},
      {{"--backup=x/y", "a.img"}},
      {{"--backup=.img", "a.img"}},
      {{"--backup=.lay", "a.img"}},
      // Nor the name of a file the program makes beside a file: a journal, a temporary target.
      {{"--backup=-kvtjournal", "--force", "a.img"}},
      {{"--backup=.old-kvtjournal", "a.img"}},
      {{"--backup=-kvtpartial", "a.img"}},
      {{"--backup=~-kvtpartial", "--force", "a.img"}},
      {{"--force", "a.img"}},
      // The words other tools read as a kind of backup are no suffix here.
      {{"--backup=numbered", "a.img"},
       "invalid backup suffix 'numbered': it names a kind of backup in other tools; this one "
       "keeps one backup, FILE followed by SUFFIX (--backup=.numbered for that name)"},
      {{"--backup=existing", "a.img"}},
      {{"--backup=simple", "a.img"}},
      {{"--backup=none", "a.img"}},
      {{"--backup=off", "a.img"}},
      {{"--backup=t", "a.img"}},
      {{"--backup=nil", "a.img"}},
      {{"--backup=never", "a.img"}},
      // Standard output is no target: '-' makes no file of that name either.
      {{"-o", "-", "a.img"},
       "option '-o' takes no '-': standard output is not a TARGET (for a file named '-', write "
       "'./-')"},
      {{"--output=-", "a.img"}},
      // A record of changes in place only.
      {{"--record=", "a.img"}},
      {{"--record=r.txt", "-o", "b.img", "a.img"}},
      {{"--record=r.txt", "-r", "-O", "out", "a.img"}},
      {{"--record=r.txt", "--check", "a.img"}},
      // Short options bundled: each letter is an option, until one that takes an argument.
      {{"-qx", "a.img"}, "unknown option '-x' in '-qx'"},
      {{"-qj"}, "option '-j' needs a number"},
      {{"-qjx", "a.img"}, "invalid number of jobs 'x' (1 to 1024)"},
      {{"-qO", "", "a.img"}, "option '-O' needs a DIR"},
      {{"-rqo"}, "option '-o' needs a TARGET"},
      {{"--record"}, "option '--record' needs a FILE"},
      {{"--check=yes", "a.img"}, "option '--check' takes no argument"},
      // Each command takes only its own options: one it would ignore is refused by name.
      // Which go together is the table's, and a message names each option as it was typed.
      {{"--recover", "-r", "a.img"},
       "option '-r' goes with converting in place, -O or --check only, not with --recover"},
      {{"--recover", "--recursive", "a.img"},
       "option '--recursive' goes with converting in place, -O or --check only, not with "
       "--recover"},
      {{"--output=b.img", "--recursive", "a.img"},
       "option '--recursive' goes with converting in place, -O or --check only, not with "
       "--output"},
      {{"-b", "--output-dir=out", "a.img"},
       "option '-b' goes with converting in place only, not with --output-dir"},
      {{"--record=r.txt", "--check", "a.img"},
       "option '--record' goes with converting in place only, not with --check"},
      {{"--recover", "-O", "out", "a.img"}, "option '-O' cannot be combined with '--recover'"},
      {{"-o", "b.img", "--output-dir", "out", "a.img"},
       "option '--output-dir' cannot be combined with '-o'"},
      {{"--recover", "-qj2", "a.img"}, "option '-j' goes with converting only, not with --recover"},
      {{"--check", "-j", "2", "a.img"}, "option '-j' goes with converting only, not with --check"},
      {{"--check", "--recover", "a.img"}, "option '--check' cannot be combined with '--recover'"},
  };
  for (const TCase& c : cases) {
    TCliRun r = RunKvtconvert(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Try 'kvtconvert --help'"), std::string::npos) << shown;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err,
                "kvtconvert: " + c.message + "\nTry 'kvtconvert --help' for more information.\n")
          << shown;
    }
  }
}

// Where names hold no control characters (Windows), a backslash separates folders and is doubled
// only where it would read as an escape a name there can need; every name still prints as no
// other.
TEST(CliTest, EscapesWithoutEveryBackslashStayDistinct) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"C:\\Users\\new\\tmp\\a.img", "C:\\Users\\new\\tmp\\a.img"},
      {"C:\\x\\u\\a.img", "C:\\x\\u\\a.img"},
      {"dir\\u2028.img", "dir\\\\u2028.img"},     // a folder named u2028.img
      {"dir\xe2\x80\xa8.img", "dir\\u2028.img"},  // a line separator
      {"dir\\xAB.img", "dir\\\\xAB.img"},
      {"dir\\U000E0041", "dir\\\\U000E0041"},
      {"a\\\\b", "a\\\\\\b"},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_detail::Escaped(c.text, false), c.shown) << c.text;
  }
}

// --manifest's SHA-256 is the system's (Nettle, BCrypt): the standard's test vectors, given in
// pieces of every size.
TEST(CliTest, Sha256GivesTheStandardsDigests) {
  const struct {
    std::string text;
    std::size_t repeat;
    const char* digest;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    cli_detail::TSha256 hash;
    std::string all;
    for (std::size_t i = 0; i < c.repeat; ++i) all += c.text;
    for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece * 3 + 1) {
      piece = std::min(piece, all.size() - at);
      hash.Update(reinterpret_cast<const std::uint8_t*>(all.data() + at), piece);
    }
    EXPECT_EQ(hash.HexDigest(), c.digest) << c.text.substr(0, 8) << " x" << c.repeat;
  }
}

TEST(CliTest, HelpAndVersionGoToStdout) {
  // The short forms say the same.
  EXPECT_EQ(RunKvtconvert({"-h"}).out, RunKvtconvert({"--help"}).out);
  EXPECT_EQ(RunKvtconvert({"-V"}).out, RunKvtconvert({"--version"}).out);
  TCliRun help = RunKvtconvert({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kvtconvert", 0), 0u);
  EXPECT_EQ(help.err, "");
  // Descriptions start in one column; an option too long for it has its description below.
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    std::size_t gap = line.find("  ", 2);
    if (gap != std::string::npos) {
      EXPECT_EQ(line.find_first_not_of(' ', gap), 23u) << line;
    }
  }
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

// Short options bundled mean what they mean apart; one that takes an argument takes the rest of
// the bundle, or else the next argument. A long one takes it after '=' or as the next argument.
TEST_F(CliFilesTest, BundledShortOptionsMeanWhatTheyMeanApart) {
  std::filesystem::create_directories(dir_.Path("sub"));
  const std::vector<std::string> spellings[] = {
      {"-q", "-r", "-j", "1"}, {"-qr", "-j1"},
      {"-rq", "-j", "1"},      {"-qrj1"},
      {"-qrj", "1"},           {"--quiet", "--recursive", "--jobs", "1"},
  };
  const TBytes converted = test::RunWordModel(Sample(), skImg, true).target;
  for (const auto& spelling : spellings) {
    std::string shown = ::testing::PrintToString(spelling);
    Put("a.img");
    Put("sub/b.img");
    std::vector<std::string> args = spelling;
    args.push_back(dir_.Path(""));
    TCliRun r = RunKvtconvert(args);
    // -r: the file in the folder below is converted; -q: no summary of the two files.
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(test::ReadBytes(dir_.Path("a.img")), converted) << shown;
    EXPECT_EQ(test::ReadBytes(dir_.Path("sub/b.img")), converted) << shown;
  }
}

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

// -p keeps the times a file had, in place and in its target; without it a file converted has
// the time of its conversion.
TEST_F(CliFilesTest, PreserveKeepsTheTimesOfEachFileConverted) {
  namespace fs = std::filesystem;
  const std::string out = dir_.Path("out");
  const struct {
    const char* name;
    std::vector<std::string> args;  // the source is added
    std::string converted;          // the file whose times are looked at
    bool kept;
  } cases[] = {
      {"in place", {"-p"}, dir_.Path("a.img"), true},
      {"in place, the long form", {"--preserve"}, dir_.Path("a.img"), true},
      {"in place, with a backup", {"-p", "-b", "--force"}, dir_.Path("a.img"), true},
      {"into a target", {"-p", "-o", dir_.Path("t.img")}, dir_.Path("t.img"), true},
      {"into a folder",
       {"--preserve=timestamps", "-O", out},
       (fs::path(out) / "a.img").string(),
       true},
      {"without -p", {}, dir_.Path("a.img"), false},
  };
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Put("a.img");
    fs::last_write_time(a, then);
    const auto had = fs::last_write_time(a);  // as the file system keeps it
#if !defined(_WIN32)
    // A time of access of its own, a day after the modification.
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    const struct timespec times[2] = {{st.st_mtim.tv_sec + 86400, 123}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
#endif
    std::vector<std::string> args = c.args;
    args.push_back(a);
    TCliRun r = RunKvtconvert(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::last_write_time(c.converted) == had, c.kept)
        << (fs::last_write_time(c.converted) - had).count() << " ticks off";
#if !defined(_WIN32)
    struct stat now;
    ASSERT_EQ(::stat(c.converted.c_str(), &now), 0);
    if (c.kept) {
      EXPECT_EQ(now.st_atim.tv_sec, times[0].tv_sec);
      EXPECT_EQ(now.st_atim.tv_nsec, times[0].tv_nsec);
    }
#endif
    // Looked at before it is read, which may move its time of access.
    EXPECT_NE(test::ReadBytes(c.converted), Sample());
  }
  EXPECT_EQ(RunKvtconvert({"--preserve=mode", Put("a.img")}).err,
            "kvtconvert: invalid argument 'mode' for '--preserve' (only 'timestamps')\n"
            "Try 'kvtconvert --help' for more information.\n");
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

// (The same files converted again and again: --again.)
TEST_F(CliFilesTest, ProgressBarOnlyOnATerminal) {
  std::string a = Put("a.img");
  std::string b = Put("b.img");
  EXPECT_EQ(RunKvtconvert({a}).err, "");
  EXPECT_NE(RunKvtconvert({"--again", a}, /*terminal=*/true).err.find("100%"), std::string::npos);
  EXPECT_EQ(RunKvtconvert({"--again", "--quiet", a}, true).err, "");
  // Nor the status line of a command over more files.
  EXPECT_EQ(test::WithoutSummary(RunKvtconvert({"--again", a, b}).err), "");
  EXPECT_EQ(RunKvtconvert({"--again", "-q", a, b}, true).err, "");
  EXPECT_EQ(RunKvtconvert({"-q", "--check", a, b}, true).err, "");
}

// The bar, or the status line, is drawn on one line and rubbed out before a message or the end:
// with the escape that clears a line, or, on consoles without escapes, with blanks over the
// widest line drawn.
TEST_F(CliFilesTest, BarLeavesNothingBehind) {
  std::string a = Put("a-file-with-a-long-name.img");
  std::string message = "kvtconvert: notes.txt: file extension must be LAY, IMI or IMG";
  for (bool escapes : {true, false}) {
    // Two files, even one at a time: one status line for the command, and no bar for a file.
    TCliRun r = RunKvtconvert({"--again", "-j", "1", a, "notes.txt"}, true, escapes);
    EXPECT_NE(r.err.find("\rkvtconvert: finding files: 0 found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("] 100% "), std::string::npos) << escapes;
    EXPECT_EQ(r.err.find('\033') != std::string::npos, escapes) << escapes;
    std::vector<std::string> screen = Screen(r.err);
    ASSERT_EQ(screen.size(), 3u) << escapes << "\n" << r.err;  // message, summary, empty
    EXPECT_EQ(screen[0], message) << escapes;
    EXPECT_EQ(screen[1].rfind("kvtconvert: 1 converted, 1 failed", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2], "") << escapes;

    TCliRun alone = RunKvtconvert({"--again", a}, true, escapes);
    EXPECT_NE(alone.err.find("] 100% "), std::string::npos) << escapes;
    EXPECT_EQ(Screen(alone.err), std::vector<std::string>{""}) << escapes;
  }
}

// The status line at chosen moments, through the output as a terminal of the test's width shows
// it, by a clock of the test's own. Each moment's frame is read on a line of its own: one line, so
// never wrapped, and nothing when the line was drawn less than a tenth of a second before.
TEST(CliStatusLineTest, ShowsTheWholeCommandAtEachMoment) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  for (bool escapes : {true, false}) {
    std::ostringstream out, err;
    std::size_t columns = 80;
    TCliStreams streams{out, err, true, escapes};
    TCliOutput output(streams);
    cli_detail::TStatusClock::time_point now{};
    cli_detail::TStatusLine line(
        output, [&] { return columns; }, [&] { return now; });
    const std::string message = "kvtconvert: x.img: cannot open: read-only file\n";
    struct {
      const char* what;
      cli_detail::TStatusClock::duration at;  // since the command started
      std::size_t columns;
      std::function<void()> before;  // what happens before the moment
      std::string drawn;             // what is written then, on a line of its own
    } moments[] = {
        {"the start", {}, 80, [] {}, "kvtconvert: finding files: 0 found"},
        {"too soon to draw again", milliseconds(50), 80,
         [&] {
           for (int i = 0; i < 3; ++i) line.Found(1'500'000);
         },
         ""},
        {"a tenth of a second on", milliseconds(100), 80, [] {},
         "kvtconvert: finding files: 3 found"},
        // Files are converted as they are found.
        {"a file done while the walk goes", seconds(1), 80, [&] { line.Done(1, 1'500'000); },
         "kvtconvert: finding files: 3 found, 1 done, 1.5 MB, 0:01 elapsed"},
        {"the walk ended", seconds(2), 80,
         [&] {
           line.Found(1'500'000);
           line.Walked();
         },
         "kvtconvert: 1 of 4 files, 1.5 of 6.0 MB, 750.0 kB/s, 0:02 elapsed, 0:06 left"},
        {"a second on", seconds(3), 80, [&] { line.Advance(900'000); },
         "kvtconvert: 1 of 4 files, 2.4 of 6.0 MB, 800.0 kB/s, 0:03 elapsed, 0:04 left"},
        {"a message rubs the line out", milliseconds(3050), 80,
         [&] {
           line.Done(1, 600'000);
           output.Err(message);
         },
         message},
        {"a narrower terminal", seconds(4), 40, [] {}, "2 of 4 files, 3.0 of 6.0 MB, 0:04 left"},
        {"narrower than the count", seconds(5), 12, [] {}, "2 of 4 file"},
        {"all done, an hour on", seconds(3725), 80, [&] { line.Done(2, 3'000'000); },
         "kvtconvert: 4 of 4 files, 6.0 of 6.0 MB, 1.6 kB/s, 1:02:05 elapsed"},
    };
    for (const auto& m : moments) {
      now = cli_detail::TStatusClock::time_point{} + m.at;
      columns = m.columns;
      std::size_t from = err.str().size();
      m.before();
      line.Tick();
      std::vector<std::string> screen = Screen(err.str().substr(from), m.columns);
      std::string drawn;
      for (std::size_t i = 0; i < screen.size(); ++i) drawn += (i > 0 ? "\n" : "") + screen[i];
      EXPECT_EQ(drawn, m.drawn) << m.what << (escapes ? " with escapes" : " with blanks");
    }
    line.End();
    // Blanks rub out the line as wide as drawn since the terminal was narrowed; the escape, all
    // of it.
    if (escapes) {
      EXPECT_EQ(Screen(err.str()).back(), "") << "the line is left at the end";
    }
  }
}

// What a file's run tells its sink moves the status line: the bytes as its progress goes, the
// file once its pass is through or its run ended, each only once.
TEST(CliStatusLineTest, AFileCountsOnceWithAllItsBytes) {
  struct {
    const char* name;
    std::vector<int> positions;
    bool ended;  // the run ended (TCliSink::Finish)
    std::uint64_t files_done, bytes_done;
  } cases[] = {
      {"halfway", {1, 50}, false, 0, 617},
      {"through, and the 1 that ends a run", {1, 50, 100, 1}, false, 1, 1234},
      {"through, then ended", {1, 100}, true, 1, 1234},
      {"failed halfway, then ended", {1, 40, 40}, true, 1, 1234},
      {"a position past the end", {120}, false, 1, 1234},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    TCliStreams streams{out, err, false};
    TCliOutput output(streams);
    cli_detail::TStatusLine line(output, nullptr);
    {
      cli_detail::TCliSink sink(output, "a.img", false);
      sink.status = &line;
      sink.size = 1234;
      for (int position : c.positions) sink.SetProgress(position);
      if (c.ended) sink.Finish();
    }
    cli_detail::TStatusCounts counts = line.Counts();
    EXPECT_EQ(counts.files_done, c.files_done) << c.name;
    EXPECT_EQ(counts.bytes_done, c.bytes_done) << c.name;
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
  TCliRun r = RunKvtconvert({"-j1", "a.IMG", "a.img", "b.img", "c.img", "c.img"}, fs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::WithoutSummary(r.err),
            "kvtconvert: a.IMG: not converted: the extension '.IMG' is not in lower case (rename "
            "the file, or give --ignore-case)\n"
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
  EXPECT_EQ(RunCli({"-j1", "x.txt", "a.img", "b.img"}, {out, err, false}, fs), 1);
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

// A small archive: nested folders, the three kinds, an upper-case extension, a hard link, an
// empty folder, a file that cannot be opened, and (where links can be made) a link to a folder.
class CliTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = dir_.Path("archive");
    fs::create_directories(root_ + "/sub/deep");
    fs::create_directories(root_ + "/empty");
    Put("a.img", Sample());
    Put("sub/b.imi", Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize, 8)}));
    Put("sub/deep/c.lay", Sample());
    Put("UP.IMG", Sample());
    Put("notes.txt", Sample());
    Put("ro.img", Sample());
    fs::permissions(Path("ro.img"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::create_hard_link(Path("a.img"), Path("sub/deep/hard.img"));
#if !defined(_WIN32)
    fs::create_directory_symlink("sub", Path("link"));
#endif
  }

  void Put(const std::string& name, const TBytes& bytes) {
    test::WriteBytes(Path(name), bytes);
    original_[name] = bytes;
  }
  std::string Path(const std::string& name) const {
    return (std::filesystem::path(root_) / name).make_preferred().string();
  }
  // What the file `name` must hold after one conversion in place.
  TBytes Converted(const std::string& name) {
    return test::RunWordModel(original_[name], *SourceKindOf(name), true).target;
  }

  test::TTempDir dir_;
  std::string root_;
  std::map<std::string, TBytes> original_;
};

// Lines of a text, sorted: files converted side by side report in any order.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class CliTreeJobsTest : public CliTreeTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // What converting the tree says, in any order.
  std::vector<std::string> Messages() const {
    return SortedLines("kvtconvert: " + Path("ro.img") + ": cannot open: read-only file\n" +
                       "kvtconvert: " + Path("sub/deep/hard.img") +
                       ": skipped: the same file as '" + Path("a.img") +
                       "', which this command converted already (converting it again would "
                       "rewrite its header blocks once more)\n" +
                       "kvtconvert: " + Path("UP.IMG") +
                       ": not converted: the extension '.IMG' is not in lower case (rename the "
                       "file, or give --ignore-case)\n");
  }
};

TEST_P(CliTreeJobsTest, ConvertsEveryFileBelowAFolderOnce) {
  TCliRun r = RunKvtconvert({"-q", "-r", "-j", GetParam(), root_});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* name : {"a.img", "sub/b.imi", "sub/deep/c.lay"}) {
    EXPECT_EQ(test::ReadBytes(Path(name)), Converted(name)) << name;
  }
  for (const char* name : {"UP.IMG", "notes.txt", "ro.img"}) {
    EXPECT_EQ(test::ReadBytes(Path(name)), original_[name]) << name;
  }
  EXPECT_EQ(SortedLines(r.err), Messages());
  // Without -r a folder is no file to convert.
  EXPECT_EQ(RunKvtconvert({"-q", root_}).status, 1);
}

// On a terminal, whatever the jobs, the status line is drawn, and what stays on the screen is the
// messages, whole, and the summary below them. (Run again with --again, the files are converted
// once more, and the same is said.)
TEST_P(CliTreeJobsTest, StatusLineLeavesTheMessagesWholeAndTheSummary) {
  for (bool escapes : {true, false}) {
    SCOPED_TRACE(escapes ? "with escapes" : "with blanks");
    TCliRun r = RunKvtconvert({"-r", "--again", "-j", GetParam(), root_}, true, escapes);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\rkvtconvert: finding files: 0 found"), std::string::npos) << r.err;
    std::vector<std::string> screen = Screen(r.err);
    ASSERT_EQ(screen.size(), 5u) << r.err;  // three messages, the summary, empty
    EXPECT_EQ(screen[3].rfind("kvtconvert: 3 converted, 1 failed, 2 skipped, in ", 0), 0u)
        << screen[3];
    EXPECT_EQ(screen[4], "");
    screen.resize(3);
    std::sort(screen.begin(), screen.end());
    EXPECT_EQ(screen, Messages());
  }
}

// Arguments that overlap: a folder inside another one named, a file named that a folder named
// holds too. The walk reads folders as it goes and remembers only some files, so each way round
// must still convert every file once.
TEST_P(CliTreeJobsTest, OverlappingArgumentsConvertEachFileOnce) {
  const std::string twice =
      "', which this command converted already (converting it again would rewrite its header "
      "blocks once more)\n";
  struct {
    std::vector<std::string> args;
    std::string line;  // the line that says what was not taken twice
  } cases[] = {
      {{root_, Path("sub")},
       "kvtconvert: " + Path("sub") + ": skipped: a folder this command walked already\n"},
      {{Path("sub"), root_},
       "kvtconvert: " + Path("sub") + ": skipped: a folder this command walked already\n"},
      {{Path("sub/b.imi"), root_},
       "kvtconvert: " + Path("sub/b.imi") + ": skipped: the same file as '" + Path("sub/b.imi") +
           twice},
      {{root_, Path("sub/deep/c.lay")},
       "kvtconvert: " + Path("sub/deep/c.lay") + ": skipped: the same file as '" +
           Path("sub/deep/c.lay") + twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    for (const auto& [name, bytes] : original_) test::WriteBytes(Path(name), bytes);
    std::vector<std::string> args = {"-q", "-r", "-j", GetParam()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TCliRun r = RunKvtconvert(args);
    EXPECT_EQ(r.status, 1);
    for (const char* name : {"a.img", "sub/b.imi", "sub/deep/c.lay"}) {
      EXPECT_EQ(test::ReadBytes(Path(name)), Converted(name)) << name;
    }
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

// One after another, and side by side: the same files come out, byte for byte.
INSTANTIATE_TEST_SUITE_P(Jobs, CliTreeJobsTest, ::testing::Values("1", "8"));

#if !defined(_WIN32)
// Files of several names spread over many batches: a name found while another worker's batch
// holds its file waits for that batch, and is skipped once the file is converted, or tried when
// it was not. With few open files allowed, batches are of a file or two, so that names of one
// file meet in batches of different workers. Side by side, the same files and the same messages
// must come out as one after another.
TEST(CliLinksTest, NamesOfOneFileInManyBatchesComeOutAsWithOneJob) {
  namespace fs = std::filesystem;
  test::TTempDir dir;
  auto make = [&](const std::string& root) {
    fs::create_directories(root + "/x");
    fs::create_directories(root + "/y");
    for (int i = 0; i < 60; ++i) {
      std::string name = root + "/x/f" + std::to_string(100 + i) + ".img";
      test::WriteBytes(name, Join({Sample(), test::Noise(i, 9)}));
      if (i % 3 == 0) fs::create_hard_link(name, root + "/y/h" + std::to_string(100 + i) + ".img");
    }
    // Refused under each of its names: every name is tried.
    fs::permissions(root + "/x/f103.img",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  };
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  std::map<std::string, std::vector<std::string>> lines;
  for (const char* jobs : {"1", "8"}) {
    std::string root = dir.Path(std::string("j") + jobs);
    make(root);
    struct rlimit few = was;
    few.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    TCliRun r = RunKvtconvert({"-q", "-r", "-j", jobs, root + "/x", root + "/y", root});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(r.status, 1) << jobs;
    std::string err = r.err;
    for (std::size_t at; (at = err.find(root)) != std::string::npos;)
      err.replace(at, root.size(), "R");
    lines[jobs] = SortedLines(err);
  }
  EXPECT_EQ(lines["1"], lines["8"]);
  // 20 second names, 19 of them skipped; f103's two names refused; x and y not walked twice.
  EXPECT_EQ(lines["1"].size(), 19u + 2 + 2) << ::testing::PrintToString(lines["1"]);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.Path("j1"))) {
    if (!entry.is_regular_file()) continue;
    std::string name = fs::relative(entry.path(), dir.Path("j1")).string();
    EXPECT_EQ(test::ReadBytes(entry.path().string()),
              test::ReadBytes((fs::path(dir.Path("j8")) / name).string()))
        << name;
  }
}

// A known extension in another case (archives from older systems have SURVEY.IMG) is refused
// with words that say what to do; with --ignore-case it is taken for its kind, named, walked and
// checked alike. On Windows the names come the same way from wildcards, which match them.
TEST(CliCaseTest, AnExtensionInAnotherCaseIsTakenOnlyWithIgnoreCase) {
  const TBytes img = test::RunWordModel(Sample(), skImg, true).target;
  const TBytes into = test::RunWordModel(Sample(), skImg, false).target;
  const TBytes lay = test::RunWordModel(Sample(), skLay, true).target;
  const std::string wrong_case =
      ": the extension '.IMG' is not in lower case (rename the file, or give --ignore-case)\n";
  const std::string size = std::to_string(Sample().size());
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::map<std::string, TBytes> after;  // files that differ from Sample()
  } cases[] = {
      {"named", {"SURVEY.IMG"}, 1, "", "kvtconvert: SURVEY.IMG: not converted" + wrong_case, {}},
      {"named, with --ignore-case",
       {"--ignore-case", "SURVEY.IMG"},
       0,
       "",
       "",
       {{"SURVEY.IMG", img}}},
      {"walked",
       {"-q", "-r", "arc"},
       1,
       "",
       "kvtconvert: arc/MAP.IMG: not converted" + wrong_case +
           "kvtconvert: arc/Plan.Lay: not converted: the extension '.Lay' is not in lower case "
           "(rename the file, or give --ignore-case)\n",
       {{"arc/a.img", img}}},
      {"walked, with --ignore-case",
       {"-q", "-r", "--ignore-case", "arc"},
       0,
       "",
       "",
       {{"arc/a.img", img}, {"arc/MAP.IMG", img}, {"arc/Plan.Lay", lay}}},
      {"into a target",
       {"--ignore-case", "-o", "t.img", "SURVEY.IMG"},
       0,
       "",
       "",
       {{"t.img", into}}},
      {"checked",
       {"--check", "SURVEY.IMG"},
       1,
       "",
       "kvtconvert: SURVEY.IMG: not checked" + wrong_case,
       {}},
      {"checked, with --ignore-case",
       {"--check", "--ignore-case", "SURVEY.IMG", "arc/Plan.Lay"},
       1,
       "img " + size + " 1 no SURVEY.IMG\nlay " + size + " 1 - arc/Plan.Lay\n",
       "",
       {}},
      // Only known extensions: any other is refused as before.
      {"another extension",
       {"--ignore-case", "notes.TXT"},
       1,
       "",
       "kvtconvert: notes.TXT: file extension must be LAY, IMI or IMG\n",
       {}},
      {"with --recover",
       {"--recover", "--ignore-case", "SURVEY.IMG"},
       2,
       "",
       "kvtconvert: option '--ignore-case' goes with converting or --check only, not with "
       "--recover\nTry 'kvtconvert --help' for more information.\n",
       {}},
      // A backup named as a known kind in any case would be converted by a walk.
      {"a backup suffix in another case",
       {"--backup=.IMG", "a.img"},
       2,
       "",
       "kvtconvert: invalid backup suffix '.IMG': a backup's name must not end in .img, .imi or "
       ".lay\nTry 'kvtconvert --help' for more information.\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    for (const char* name :
         {"SURVEY.IMG", "notes.TXT", "a.img", "arc/a.img", "arc/MAP.IMG", "arc/Plan.Lay"}) {
      fs.Put(name, Sample());
    }
    TCliRun r = RunKvtconvert(c.args, fs);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(test::WithoutSummary(r.err), c.err);
    for (const char* name : {"SURVEY.IMG", "notes.TXT", "a.img", "arc/a.img", "arc/MAP.IMG",
                             "arc/Plan.Lay", "t.img"}) {
      auto it = c.after.find(name);
      if (it != c.after.end()) {
        EXPECT_EQ(fs.Get(name), it->second) << name;
      } else if (std::string(name) != "t.img") {
        EXPECT_EQ(fs.Get(name), Sample()) << name;
      }
    }
  }
}

// --json gives one object a line for each name, whatever became of it, and the summary last;
// the messages stay on standard error. (tests/json_output_test.py reads the names back.)
TEST(CliJsonTest, EachNameHasItsOutcome) {
  test::TMemoryFileSystem fs;
  for (const char* name : {"a.img", "c.lay", "SURVEY.IMG"}) fs.Put(name, Sample());
  fs.Link("b.img", "a.img");
  auto without_seconds = [](std::string out) {
    return std::regex_replace(out, std::regex(",\"seconds\":[0-9.e-]+"), "");
  };
  const std::string twice =
      "skipped: the same file as 'a.img', which this command converted already (converting it "
      "again would rewrite its header blocks once more)";
  const std::string size = std::to_string(Sample().size());
  TCliRun first = RunKvtconvert(
      {"-q", "-j1", "--json", "--record=r.txt", "a.img", "b.img", "gone.img", "SURVEY.IMG"}, fs);
  EXPECT_EQ(first.status, 1);
  // In the order the files are done: the later names of a file once it is. A conversion says
  // what it read and rewrote; a file not run, its kind alone.
  EXPECT_EQ(without_seconds(first.out),
            "{\"blocks\":1,\"kind\":\"img\",\"outcome\":\"converted\",\"path\":\"a.img\","
            "\"size\":" +
                size +
                "}\n"
                "{\"kind\":\"img\",\"message\":\"cannot open: " +
                kNotFound +
                "\",\"outcome\":\"failed\",\"path\":\"gone.img\"}\n"
                "{\"kind\":\"img\",\"message\":\"not converted: the extension '.IMG' is not in "
                "lower case (rename "
                "the file, or give --ignore-case)\",\"outcome\":\"failed\",\"path\":\"SURVEY."
                "IMG\"}\n{\"message\":\"" +
                twice +
                "\",\"outcome\":\"skipped\",\"path\":\"b.img\"}\n"
                "{\"summary\":{\"converted\":1,\"converted_before\":0,\"failed\":2,\"looked_"
                "converted\":0,\"put_back\":0,\"skipped\":1}}"
                "\n");
  EXPECT_NE(first.err.find("kvtconvert: gone.img: cannot open"), std::string::npos);
  TCliRun again = RunKvtconvert({"-j1", "--json", "--record=r.txt", "a.img", "c.lay"}, fs);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(without_seconds(again.out),
            "{\"outcome\":\"converted before\",\"path\":\"a.img\"}\n"
            "{\"blocks\":1,\"kind\":\"lay\",\"outcome\":\"converted\",\"path\":\"c.lay\","
            "\"size\":" +
                size +
                "}\n"
                "{\"summary\":{\"converted\":1,\"converted_before\":1,\"failed\":0,\"looked_"
                "converted\":0,\"put_back\":0,\"skipped\":0}}\n");
  TCliRun checked = RunKvtconvert({"--json", "--check", "a.img", "c.lay", "gone.img"}, fs);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(
      without_seconds(checked.out),
      "{\"blocks\":1,\"checksum\":\"holds\",\"kind\":\"img\",\"outcome\":\"checked\","
      "\"path\":\"a.img\",\"size\":" +
          size +
          "}\n"
          "{\"blocks\":1,\"checksum\":null,\"kind\":\"lay\",\"outcome\":\"checked\","
          "\"path\":\"c.lay\",\"size\":" +
          size +
          "}\n"
          "{\"message\":\"cannot open: " +
          kNotFound +
          "\",\"outcome\":\"not checked\",\"path\":\"gone.img\"}\n"
          "{\"summary\":{\"holding\":1,\"not_checked\":1,\"not_holding\":0,\"without\":1}}\n");
}

// A file system on which the folders below "locked" cannot be listed, with `error`.
class TLockedFileSystem : public TFileSystemWrapper {
 public:
  TLockedFileSystem(TFileSystem& target, int error) : TFileSystemWrapper(target), error_(error) {}
  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    if (path.rfind("locked", 0) == 0) return error_;
    return TFileSystemWrapper::ListFolder(path, entries);
  }

 private:
  int error_;
};

TEST(CliWalkTest, AFolderThatCannotBeListedSaysWhy) {
#if defined(_WIN32)
  const int kDenied = 5, kBroken = 1117;  // ERROR_ACCESS_DENIED, ERROR_IO_DEVICE
#else
  const int kDenied = EACCES, kBroken = EIO;
#endif
  test::TMemoryFileSystem memory;
  memory.Put("locked/sub/a.img", Sample());
  memory.Put("locked/b.img", Sample());
  const struct {
    const char* name;
    std::vector<std::string> args;
    int error;
    int status;
    std::string err;
  } cases[] = {
      {"a folder it may not read",
       {"-r", "locked"},
       kDenied,
       1,
       "kvtconvert: locked: cannot read the folder: " + SystemErrorReason(kDenied) + "\n"},
      {"a folder below one it may not read",
       {"-r", "locked/sub"},
       kDenied,
       1,
       "kvtconvert: locked/sub: cannot read the folder: " + SystemErrorReason(kDenied) + "\n"},
      {"a folder that fails to be read",
       {"-r", "locked"},
       kBroken,
       1,
       "kvtconvert: locked: cannot read the folder: " + SystemErrorReason(kBroken) + "\n"},
      // A name of a known kind is a file still, reached or not.
      {"a file in it", {"-r", "locked/b.img"}, kDenied, 0, ""},
      // A name that is not there is no folder: refused for its extension, as without -r.
      {"a name that is not there",
       {"-r", "gone"},
       kDenied,
       1,
       "kvtconvert: gone: file extension must be LAY, IMI or IMG\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLockedFileSystem fs(memory, c.error);
    TCliRun r = RunKvtconvert(c.args, fs);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// Another program moves a file that the command converted already into a folder not walked yet:
// reached there a second time, it must not be converted again.
class TMovingFileSystem : public TFileSystemWrapper {
 public:
  TMovingFileSystem(std::string from, std::string to, std::string when)
      : TFileSystemWrapper(DefaultFileSystem()),
        from_(std::move(from)),
        to_(std::move(to)),
        when_(std::move(when)) {}
  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    if (path == when_) std::filesystem::rename(from_, to_);
    return TFileSystemWrapper::ListFolder(path, entries);
  }
  int ListListedFolder(const std::string& path, const TFileIdentity& expected,
                       std::vector<TFolderEntry>& entries, TRefusal& refusal) override {
    if (path == when_) std::filesystem::rename(from_, to_);
    return TFileSystemWrapper::ListListedFolder(path, expected, entries, refusal);
  }

 private:
  std::string from_, to_, when_;
};

TEST(CliLinksTest, AFileMovedIntoAFolderNotWalkedYetIsNotConvertedAgain) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path("a"));
  std::filesystem::create_directories(dir.Path("b"));
  std::map<std::string, TBytes> original;
  for (int i = 0; i < 30; ++i) {
    std::string name = "a/f" + std::to_string(100 + i) + ".img";
    original[name] = Join({Sample(), test::Noise(i, 4)});
    test::WriteBytes(dir.Path(name), original[name]);
  }
  // Few open files allowed: batches of a dozen files, so that the first is converted before
  // the walk reaches b.
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  few.rlim_cur = 100;
  TMovingFileSystem fs(dir.Path("a/f100.img"), dir.Path("b/moved.img"), dir.Path("b"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  TCliRun r = RunKvtconvert({"-q", "-r", "-j", "1", dir.Path("")}, fs);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kvtconvert: " + dir.Path("b/moved.img") +
                       ": skipped: this command converted the file already, under another name "
                       "(it was moved while the command ran)\n");
  EXPECT_EQ(test::ReadBytes(dir.Path("b/moved.img")),
            test::RunWordModel(original["a/f100.img"], skImg, true).target);
}

// Another user who may write a folder of the tree puts a link, or another file or folder, in
// place of a name between the listing of its folder and the walk's step onto it (here: just
// after the tree's top folder was listed). What was put there is neither walked nor converted,
// and the file outside the tree that it leads to stays as it was.
class TSwappingFileSystem : public TFileSystemWrapper {
 public:
  TSwappingFileSystem(std::string when, std::function<void()> swap)
      : TFileSystemWrapper(DefaultFileSystem()), when_(std::move(when)), swap_(std::move(swap)) {}
  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    int error = TFileSystemWrapper::ListFolder(path, entries);
    if (path == when_ && swap_) std::exchange(swap_, nullptr)();
    return error;
  }

 private:
  std::string when_;
  std::function<void()> swap_;
};

TEST(CliLinksTest, WhatIsPutInPlaceOfANameListedIsNeitherWalkedNorConverted) {
  namespace fs = std::filesystem;
  const std::string changed =
      "it changed since it was listed (another file, or a link, was put in its place)\n";
  struct {
    const char* name;
    std::function<void(const std::string& tree, const std::string& outside)> swap;
    std::string err;  // "T" stands for the tree
  } cases[] = {
      {"a folder replaced by a link to a folder outside",
       [](const std::string& tree, const std::string& outside) {
         fs::rename(tree + "/sub", tree + "/sub.old");
         fs::create_directory_symlink(outside, tree + "/sub");
       },
       "kvtconvert: T/sub: not walked: it is not trusted: it is a symbolic link; nothing was "
       "changed (remove it if it is yours)\n"},
      {"a folder replaced by another folder",
       [](const std::string& tree, const std::string& outside) {
         fs::rename(tree + "/sub", tree + "/sub.old");
         fs::create_directory(tree + "/sub");
         fs::create_hard_link(outside + "/v.img", tree + "/sub/v.img");
       },
       "kvtconvert: T/sub: not walked: " + changed},
      {"a file replaced by a link to a file outside",
       [](const std::string& tree, const std::string& outside) {
         fs::rename(tree + "/a.img", tree + "/a.old");
         fs::create_symlink(outside + "/v.img", tree + "/a.img");
       },
       "kvtconvert: T/a.img: cannot open: " + changed},
      {"a file replaced by another name of a file outside",
       [](const std::string& tree, const std::string& outside) {
         fs::rename(tree + "/a.img", tree + "/a.old");
         fs::create_hard_link(outside + "/v.img", tree + "/a.img");
       },
       "kvtconvert: T/a.img: cannot open: " + changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    const std::string tree = dir.Path("tree"), outside = dir.Path("outside");
    fs::create_directories(tree + "/sub");
    fs::create_directories(outside);
    test::WriteBytes(tree + "/a.img", Sample());
    test::WriteBytes(tree + "/sub/s.img", Sample());
    test::WriteBytes(outside + "/v.img", Sample());
    TSwappingFileSystem swapping(tree, [&] { c.swap(tree, outside); });
    TCliRun r = RunKvtconvert({"-q", "-r", "-j", "1", tree}, swapping);
    EXPECT_EQ(r.status, 1);
    std::string err = r.err;
    for (std::size_t at; (at = err.find(tree)) != std::string::npos;)
      err.replace(at, tree.size(), "T");
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(test::ReadBytes(outside + "/v.img") == Sample()) << "a file outside converted";
  }
}
#endif

// --check on a terminal that standard output shares: the status line is rubbed out before each
// line printed, so that the screen ends as it would without it.
TEST_F(CliTreeTest, CheckOnATerminalLeavesItsLinesWhole) {
  std::ostringstream plain, shown;
  int status = RunCli({"--check", "-r", root_}, {plain, plain, false});
  EXPECT_EQ(RunCli({"--check", "-r", root_}, {shown, shown, true, true, true}), status);
  EXPECT_NE(shown.str().find("\rkvtconvert: finding files: 0 found"), std::string::npos);
  // The two runs take their own time, which the summary says.
  auto timeless = [](const std::string& text) {
    return Screen(std::regex_replace(text, std::regex(" in [0-9.]+ s"), " in T s"));
  };
  EXPECT_EQ(timeless(shown.str()), timeless(plain.str())) << shown.str();
}

// Into a separate tree: the sources are only read (a read-only one included) and stay as they
// were; each file lands at its place below DIR, and --check then finds the copy complete.
TEST_F(CliTreeTest, ConvertsIntoASeparateTree) {
  const std::string out = dir_.Path("out");
  TCliRun r = RunKvtconvert({"-q", "-r", "-O", out, root_});
  EXPECT_EQ(r.status, 1) << r.err;  // the hard link's second name and UP.IMG are skipped
  for (const auto& [name, bytes] : original_) {
    EXPECT_EQ(test::ReadBytes(Path(name)), bytes) << name << " changed";
  }
  auto below = [&](const std::string& name) {
    return (std::filesystem::path(out) / "archive" / name).make_preferred().string();
  };
  for (const char* name : {"a.img", "ro.img", "sub/b.imi", "sub/deep/c.lay"}) {
    TBytes source = original_[name];
    EXPECT_EQ(test::ReadBytes(below(name)),
              test::RunWordModel(source, *SourceKindOf(name), false).target)
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(below("sub/deep/hard.img")));
  EXPECT_FALSE(std::filesystem::exists(below("UP.IMG")));

  TCliRun check = RunKvtconvert({"--check", "-r", out});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(test::WithoutSummary(check.err), "");
}

TEST_F(CliTreeTest, CheckTellsConvertedFilesAndChangesNothing) {
  auto line = [&](const std::string& name, const TBytes& bytes, std::size_t blocks,
                  const char* checksum) {
    return name.substr(name.size() - 3) + " " + std::to_string(bytes.size()) + " " +
           std::to_string(blocks) + " " + checksum + " " + Path(name) + "\n";
  };
  TCliRun before = RunKvtconvert({"--check", "-r", root_});
  EXPECT_EQ(before.status, 1);
  // A read-only file can be looked at; a name the engine would refuse is said to be left out.
  EXPECT_EQ(test::WithoutSummary(before.err),
            "kvtconvert: " + Path("UP.IMG") +
                ": not checked: the extension '.IMG' is not in lower case (rename the file, or "
                "give --ignore-case)\n");
  // Over more than one file, a summary ends it, as it ends a conversion.
  EXPECT_NE(before.err.find("\nkvtconvert: 0 holding their checksum, 4 not holding it, 1 without "
                            "one (.lay), 1 not checked, in "),
            std::string::npos)
      << before.err;
  EXPECT_EQ(before.out, line("a.img", Sample(), 1, "no") + line("ro.img", Sample(), 1, "no") +
                            line("sub/b.imi", original_["sub/b.imi"], 2, "no") +
                            line("sub/deep/c.lay", Sample(), 1, "-") +
                            line("sub/deep/hard.img", Sample(), 1, "no"));
  for (const auto& [name, bytes] : original_) {
    EXPECT_EQ(test::ReadBytes(Path(name)), bytes) << name << " changed by --check";
  }

  ASSERT_EQ(RunKvtconvert({"-q", Path("sub/b.imi"), Path("a.img")}).status, 0);
  TCliRun after =
      RunKvtconvert({"--check", Path("a.img"), Path("sub/b.imi"), Path("sub/deep/c.lay")});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.err.find("kvtconvert: 2 holding their checksum, 0 not holding it, 1 without one "
                           "(.lay), 0 not checked, in "),
            std::string::npos)
      << after.err;
  EXPECT_EQ(RunKvtconvert({"--check", "-q", Path("a.img"), Path("sub/b.imi")}).err, "");
  // A converted file still has its markers: a second conversion would rewrite the blocks again.
  EXPECT_EQ(after.out, line("a.img", Sample(), 1, "holds") +
                           line("sub/b.imi", original_["sub/b.imi"], 2, "holds") +
                           line("sub/deep/c.lay", Sample(), 1, "-"));
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// Owners of a file found beside others, for the rules on what is trusted: "1000" is the user
// whose files they are (and who runs, where the test says so), "0" root, "2000" another user.
const TFileOwnership kUserOwns{"1000", 1, true, false};
const TFileOwnership kRootOwns{"0", 1, true, false};
const TFileOwnership kOtherOwns{"2000", 1, true, false};
const TFileOwnership kGroupMayWrite{"1000", 1, true, true};
const TFileOwnership kTwoNames{"1000", 2, true, false};
const TFileOwnership kNotRegular{"1000", 1, false, false};

// A file left half converted with its journal, as by a run that died between its writes: the
// run's writes to the file fail for good from the second one on, so that neither the conversion
// nor its rollback can finish.
void LeaveHalfConverted(test::TMemoryFileSystem& memory, const std::string& path) {
  test::TFaultyFileSystem probe(memory, {});
  test::TRecordingSink sink;
  TBytes original = memory.Get(path);
  ConvertFile(path, path, sink, probe);
  memory.Put(path, original);
  // The file's writes are the ones after the journal's flush.
  std::size_t flushes = 0, at = 0;
  for (std::size_t i = 0; i < probe.calls().size() && at == 0; ++i) {
    if (probe.calls()[i] == test::TFileOp::kFlush) ++flushes;
    if (flushes == 1 && probe.calls()[i] == test::TFileOp::kWrite) at = i + 2;
  }
  ASSERT_NE(at, 0u);
  test::TFaultyFileSystem dying(memory, {at, test::TFault::kError, true});
  EXPECT_THROW(ConvertFile(path, path, sink, dying), TIoError);
  ASSERT_TRUE(memory.Exists(JournalPath(path)));
  ASSERT_NE(memory.Get(path), original);
}

TEST(CliRecoverTest, RollsBackThenSaysThereIsNothingLeft) {
  test::TMemoryFileSystem fs;
  const TBytes original = Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)});
  fs.Put("a.img", original);
  LeaveHalfConverted(fs, "a.img");

  TCliRun first = RunKvtconvert({"--recover", "a.img"}, fs);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err,
            "kvtconvert: a.img: rolled back an interrupted conversion: the file is as it was "
            "before it\n");
  EXPECT_EQ(fs.Get("a.img"), original);
  EXPECT_FALSE(fs.Exists(JournalPath("a.img")));

  TCliRun second = RunKvtconvert({"--recover", "a.img"}, fs);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "kvtconvert: a.img: no interrupted conversion to roll back\n");

  TCliRun missing = RunKvtconvert({"--recover", "gone.img"}, fs);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(RunKvtconvert({"--recover", "-o", "b.img", "a.img"}, fs).status, 2);
}

TEST(CliRecoverTest, ConversionRollsBackFirstThenConverts) {
  test::TMemoryFileSystem fs;
  const TBytes original = Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)});
  fs.Put("a.img", original);
  LeaveHalfConverted(fs, "a.img");
  TCliRun r = RunKvtconvert({"a.img"}, fs);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "kvtconvert: a.img: rolled back an interrupted conversion: the file is as it was "
            "before it\n");
  EXPECT_EQ(fs.Get("a.img"), test::RunWordModel(original, skImg, true).target);
  EXPECT_FALSE(fs.Exists(JournalPath("a.img")));
}

// --check changes nothing, so it does not roll back: it says that the file needs it.
TEST(CliRecoverTest, CheckSaysThatAConversionWasCutOff) {
  test::TMemoryFileSystem fs;
  const TBytes original = Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)});
  fs.Put("a.img", original);
  LeaveHalfConverted(fs, "a.img");
  const TBytes half = fs.Get("a.img");
  TCliRun r = RunKvtconvert({"--check", "a.img"}, fs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kvtconvert: a.img: not checked: a conversion of it was cut off; 'kvtconvert "
            "--recover' puts it back as it was\n");
  EXPECT_EQ(fs.Get("a.img"), half);
  EXPECT_TRUE(fs.Exists(JournalPath("a.img")));

  // A journal that is not sealed puts nothing back (a run cut off before the file changed, or a
  // journal kept for the next file after this one was converted): the file is checked.
  ASSERT_EQ(RunKvtconvert({"-q", "--recover", "a.img"}, fs).status, 0);
  ASSERT_EQ(RunKvtconvert({"-q", "a.img"}, fs).status, 0);
  fs.Put(JournalPath("a.img"), test::Noise(100, 7));
  TCliRun unsealed = RunKvtconvert({"--check", "a.img"}, fs);
  EXPECT_EQ(unsealed.status, 0) << unsealed.err;
  EXPECT_EQ(unsealed.out, "img " + std::to_string(original.size()) + " 2 holds a.img\n");

  // Sealed, but the very journal of another file, found under this file's name: a take-over cut
  // off by a power cut, which --recover discards. --check says the same: the file is whole.
  fs.Put(JournalPath("a.img"), {});
  {
    TOpenResult journal = fs.OpenExisting(JournalPath("a.img"));
    TJournalWriter writer(*journal.file);
    writer.Add(4, TJournalRecordKind::kHeaderBlock, TBytes(HeaderBlockSize, 'X'));
    writer.WriteHeader(original.size(), 999, JournalPath("b.img"), journal.file->Identity()->index);
  }
  TCliRun taken = RunKvtconvert({"--check", "a.img"}, fs);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(taken.out, "img " + std::to_string(original.size()) + " 2 holds a.img\n");
  EXPECT_EQ(RunKvtconvert({"--recover", "a.img"}, fs).err,
            "kvtconvert: a.img: no interrupted conversion to roll back\n");
}

// --check judges a journal beside a file as a conversion would: one that another user who may
// write the folder could have put there is not read, and the file is not said to be whole or cut
// off. A journal of the file's owner, the runner or root tells as before.
TEST(CliRecoverTest, CheckReadsOnlyATrustedJournal) {
  const std::string distrusted =
      "kvtconvert: a.img: not checked: 'a.img-kvtjournal' beside it is not trusted: ";
  const std::string nothing = "; nothing was changed (remove it if it is yours)\n";
  const std::string cut_off =
      "kvtconvert: a.img: not checked: a conversion of it was cut off; 'kvtconvert --recover' "
      "puts it back as it was\n";
  struct {
    const char* name;
    TFileOwnership owner;
    std::string err;
  } cases[] = {
      {"the file owner's", kUserOwns, cut_off},
      {"root's", kRootOwns, cut_off},
      {"another user's", kOtherOwns, distrusted + "it belongs to another user" + nothing},
      {"one the group may write", kGroupMayWrite,
       distrusted + "others than its owner may write it" + nothing},
      {"a hard link", kTwoNames, distrusted + "it has more than one name (a hard link)" + nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put("a.img", Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)}));
    LeaveHalfConverted(fs, "a.img");
    fs.SetTrustedOwners({"0"});
    fs.SetOwnership("a.img", kUserOwns);
    fs.SetOwnership(JournalPath("a.img"), c.owner);
    TCliRun r = RunKvtconvert({"--check", "a.img"}, fs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs.Exists(JournalPath("a.img")));
  }
}

// A journal left by a crash that the runner may not read (it is its maker's alone): nothing is
// done to the file or the journal, and the message names the journal, not the file, as what could
// not be opened. --check cannot tell either, and says that a conversion was cut off.
TEST(CliRecoverTest, JournalThatCannotBeReadIsNamed) {
  class TUnreadableJournal : public TFileSystemWrapper {
   public:
    using TFileSystemWrapper::TFileSystemWrapper;
    TOpenResult OpenLeftover(const std::string& path, bool write) override {
      if (path == JournalPath("a.img")) return {nullptr, EACCES};
      return TFileSystemWrapper::OpenLeftover(path, write);
    }
  };
  test::TMemoryFileSystem memory;
  memory.Put("a.img", Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)}));
  LeaveHalfConverted(memory, "a.img");
  const TBytes left = memory.Get("a.img");
  const TBytes journal = memory.Get(JournalPath("a.img"));
  TUnreadableJournal fs(memory);
  const std::string refused =
      "kvtconvert: a.img: cannot open: 'a.img-kvtjournal' beside it: " + SystemErrorReason(EACCES) +
      "; nothing was changed\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a.img"}, refused},
      {{"--recover", "a.img"}, refused},
      {{"--check", "a.img"},
       "kvtconvert: a.img: not checked: a conversion of it was cut off; 'kvtconvert --recover' "
       "puts it back as it was\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TCliRun r = RunKvtconvert(c.args, fs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(memory.Get("a.img"), left);
    EXPECT_EQ(memory.Get(JournalPath("a.img")), journal);
  }
}

// A journal that belongs to another file (here: another file's, copied beside this one) is never
// applied, by a conversion or by --recover: both files stay as they are.
TEST(CliRecoverTest, ForeignJournalIsRefused) {
  test::TMemoryFileSystem fs;
  const TBytes original = Join({Sample(), Text("MHGO"), test::Noise(HeaderBlockSize + 8, 6)});
  fs.Put("a.img", original);
  LeaveHalfConverted(fs, "a.img");
  const TBytes other = Sample();
  fs.Put("b.img", other);
  fs.Put(JournalPath("b.img"), fs.Get(JournalPath("a.img")));
  const std::string refused =
      "kvtconvert: b.img: cannot roll back an interrupted conversion: the journal "
      "b.img-kvtjournal does not belong to this file (another file, size, or damage); neither "
      "was changed\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"b.img"}, std::vector<std::string>{"--recover", "b.img"},
        std::vector<std::string>{"-o", "c.img", "b.img"}}) {
    TCliRun r = RunKvtconvert(args, fs);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, refused) << ::testing::PrintToString(args);
    EXPECT_EQ(fs.Get("b.img"), other);
    EXPECT_TRUE(fs.Exists(JournalPath("b.img")));
    EXPECT_FALSE(fs.Exists("c.img"));
  }
}

// In a folder that may not be written no journal can be kept: the file is converted all the same,
// and the command line says that it was not protected.
TEST(CliRecoverTest, FolderThatMayNotBeWrittenIsSaid) {
  test::TMemoryFileSystem fs;
  fs.Put("ro/a.img", Sample());
  fs.SetFolderReadOnly("ro");
  TCliRun r = RunKvtconvert({"ro/a.img"}, fs);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "kvtconvert: ro/a.img: warning: its folder may not be written, so no journal or "
            "temporary file can be kept there: converting without protection against a crash "
            "or a kill\n");
  EXPECT_EQ(fs.Get("ro/a.img"), test::RunWordModel(Sample(), skImg, true).target);
  EXPECT_EQ(fs.Names(), std::vector<std::string>{"ro/a.img"});
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// -b keeps each file's original bytes beside it, with its mode and times, before the file is
// converted in place; a backup that exists is not replaced without --force.
class CliBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Path("a.img");
    test::WriteBytes(file_, Sample());
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read);
    std::filesystem::last_write_time(file_, kTime);
  }
  TBytes Converted() const { return test::RunWordModel(Sample(), skImg, true).target; }
  static auto Seconds(std::filesystem::file_time_type time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  }

  const std::filesystem::file_time_type kTime =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  test::TTempDir dir_;
  std::string file_;
};

TEST_F(CliBackupTest, KeepsTheOriginalBesideTheFile) {
  for (const char* suffix : {"~", ".orig"}) {
    SCOPED_TRACE(suffix);
    SetUp();
    const std::string backup = file_ + suffix;
    std::vector<std::string> args = {"-q"};
    args.push_back(std::string(suffix) == "~" ? "-b" : std::string("--backup=") + suffix);
    args.push_back(file_);
    TCliRun r = RunKvtconvert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadBytes(file_), Converted());
    EXPECT_EQ(test::ReadBytes(backup), Sample());
    EXPECT_EQ(std::filesystem::status(backup).permissions(),
              std::filesystem::status(file_).permissions());
    // To the second: the C++ library of MinGW reads file times in whole seconds.
    EXPECT_EQ(Seconds(std::filesystem::last_write_time(backup)), Seconds(kTime));
    EXPECT_FALSE(std::filesystem::exists(TemporaryPath(backup)));
    EXPECT_FALSE(std::filesystem::exists(JournalPath(file_)));
    std::filesystem::remove(backup);
  }
}

TEST_F(CliBackupTest, AnExistingBackupIsReplacedOnlyWithForce) {
  const std::string backup = file_ + "~";
  const TBytes older = test::Noise(40, 3);
  test::WriteBytes(backup, older);
  TCliRun refused = RunKvtconvert({"-q", "-b", file_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kvtconvert: " + backup +
                             ": cannot create: a file of that name exists (--force replaces it)\n");
  EXPECT_EQ(test::ReadBytes(file_), Sample());
  EXPECT_EQ(test::ReadBytes(backup), older);

  TCliRun forced = RunKvtconvert({"-q", "-b", "--force", file_});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(test::ReadBytes(file_), Converted());
  EXPECT_EQ(test::ReadBytes(backup), Sample());
}

// A backup's name is no known kind: a later -r over the folder converts the files, never their
// backups.
TEST_F(CliBackupTest, RecursiveRunsLeaveBackupsAlone) {
  ASSERT_EQ(RunKvtconvert({"-q", "-r", "-b", dir_.Path("")}).status, 0);
  ASSERT_EQ(RunKvtconvert({"-q", "-r", "--again", dir_.Path("")}).status, 0);
  EXPECT_EQ(test::ReadBytes(file_ + "~"), Sample());
  EXPECT_EQ(test::ReadBytes(file_), test::RunWordModel(Converted(), skImg, true).target);
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// More files than one batch holds: each batch ends its own journals, and none is left at the end.
TEST(CliBatchesTest, ManyFilesLeaveNoJournalBehind) {
  test::TMemoryFileSystem fs;
  std::vector<std::string> args = {"-q", "-j1"};
  for (int i = 0; i < 700; ++i) {
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "f" + std::string.
    std::string name = "f";
    name += std::to_string(i);
    name += ".img";
    fs.Put(name, Sample());
    args.push_back(name);
  }
  TCliRun r = RunKvtconvert(args, fs);
  EXPECT_EQ(r.status, 0) << r.err;
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  for (const std::string& name : fs.Names()) {
    ASSERT_EQ(name.find("-kvt"), std::string::npos) << name << " left behind";
    ASSERT_EQ(fs.Get(name), once) << name;
  }
}

// The manifest's lines of a file are flushed before the file is told converted; where that
// flush fails, the file is converted all the same, and told so with a warning, never as failed.
TEST(CliBatchesTest, FilesWhoseManifestLinesCannotBeFlushedAreSaidConvertedWithAWarning) {
  class TFailingManifest : public TFileSystemWrapper {
   public:
    explicit TFailingManifest(TFileSystem& target) : TFileSystemWrapper(target) {}
    TOpenResult OpenLeftover(const std::string& path, bool write) override {
      return Wrap(path, TFileSystemWrapper::OpenLeftover(path, write));
    }
    TOpenResult CreateScratch(const std::string& path,
                              std::optional<std::uint32_t> permissions) override {
      return Wrap(path, TFileSystemWrapper::CreateScratch(path, permissions));
    }

   private:
    class TFile : public TFileWrapper {
     public:
      using TFileWrapper::TFileWrapper;
      TIoResult Flush() override { return TIoResult::Failed(test::kBusy); }
    };
    static TOpenResult Wrap(const std::string& path, TOpenResult opened) {
      if (opened.file && path.starts_with("m.sha256")) {
        opened.file = std::make_unique<TFile>(std::move(opened.file));
      }
      return opened;
    }
  };
  test::TMemoryFileSystem memory;
  memory.Put("a.img", Sample());
  TFailingManifest fs(memory);
  TCliRun r = RunKvtconvert({"--manifest=m.sha256", "a.img"}, fs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("kvtconvert: a.img: warning: converted, but ", 0), 0u) << r.err;
  EXPECT_EQ(memory.Get("a.img"), test::RunWordModel(Sample(), skImg, true).target);
}

// A batch's files converted in place are said converted at the end of their batch. When the last
// flush, of their journals' end, fails, each file is converted all the same: it is said so, with
// a warning naming the error, and counted converted, never failed (converting it again, as a
// failure would invite, would convert it twice).
TEST(CliBatchesTest, FilesWhoseJournalsEndCouldNotBeFlushedAreSaidConvertedWithAWarning) {
  test::TMemoryFileSystem memory;
  const std::vector<std::string> names = {"a.img", "b.imi", "c.img"};
  for (const std::string& name : names) memory.Put(name, Sample());
  // The shared flushes: journals written; files rewritten; journals unsealed and removed.
  test::TFailingSharedFlush fs(memory, 3);
  std::vector<std::string> args = {"-j1"};
  args.insert(args.end(), names.begin(), names.end());
  TCliRun r = RunKvtconvert(args, fs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs.calls, 3);
  // One line for each file, with the system's text for the error (it differs on Windows), then
  // the summary.
  std::istringstream lines(r.err);
  std::string line;
  for (const std::string& name : names) {
    ASSERT_TRUE(std::getline(lines, line));
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "..." + std::string.
    std::string said = "kvtconvert: ";
    said += name;
    said += ": warning: converted, but flush to disk failed: ";
    EXPECT_EQ(line.substr(0, said.size()), said);
    std::string journal = "(";
    journal += JournalPath(name);
    journal += ")";
    EXPECT_NE(line.find(journal), std::string::npos) << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.substr(0, 42), "kvtconvert: 3 converted, 0 failed, 0 skipp");
  EXPECT_FALSE(std::getline(lines, line));
  for (const std::string& name : names) {
    EXPECT_EQ(memory.Get(name), test::RunWordModel(Sample(), skImg, true).target) << name;
    EXPECT_FALSE(memory.Exists(JournalPath(name))) << name;
  }
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// --record: a file that the record shows converted is not converted again; one that changed
// since is not converted and is said; a line cut off at the end of the record is left out.
TEST(CliRecordTest, SkipsWhatItShowsConvertedAndSaysWhatChanged) {
  test::TMemoryFileSystem fs;
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  fs.Put("a.img", Sample());
  fs.Put("b.img", Sample());
  TCliRun first = RunKvtconvert({"-q", "--record=r.txt", "a.img"}, fs);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(fs.Get("a.img"), once);

  // As after a crash: b.img recorded but not converted, and a line cut off.
  TCliRun both = RunKvtconvert({"-q", "--record=r.txt", "b.img"}, fs);
  ASSERT_EQ(both.status, 0) << both.err;
  fs.Put("b.img", Sample());
  TBytes text = fs.Get("r.txt");
  for (char c : std::string("12 14 4 00ff")) text.push_back(static_cast<std::uint8_t>(c));
  fs.Put("r.txt", text);

  TCliRun again = RunKvtconvert({"--record=r.txt", "a.img", "b.img"}, fs);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fs.Get("a.img"), once) << "converted twice";
  EXPECT_EQ(fs.Get("b.img"), once);
  EXPECT_NE(again.err.find(" 1 converted, 0 failed, 0 skipped, 1 converted before, "),
            std::string::npos)
      << again.err;

  fs.Put("a.img", test::Noise(Sample().size(), 9));
  TCliRun changed = RunKvtconvert({"-q", "--record=r.txt", "a.img"}, fs);
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err,
            "kvtconvert: a.img: not converted: it changed since r.txt recorded its conversion\n");
  EXPECT_EQ(fs.Get("a.img"), test::Noise(Sample().size(), 9));
}

// Each kind of file the record must tell converted afterwards: the stretch it keeps must be the
// one the conversion leaves, also where the checksum word lies inside the header block (a marker
// and one block: 86 bytes) and where only the size or the checksum word changes.
TEST(CliRecordTest, ASecondRunFindsEachKindOfFileConverted) {
  struct {
    const char* name;
    std::string file;
    TBytes bytes;
  } cases[] = {
      {"an .img with its blocks", "a.img", Sample()},
      {"an .img of a marker and one block", "a.img",
       Join({Text("MHGO"), test::Noise(HeaderBlockSize, 3)})},
      {"an .img without a marker", "a.img", test::Noise(40, 4)},
      {"an .img of one byte", "a.img", Text("x")},
      {"a .lay file", "a.lay", Sample()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put(c.file, c.bytes);
    const TBytes once = test::RunWordModel(c.bytes, *SourceKindOf(c.file), true).target;
    TCliRun first = RunKvtconvert({"--record=r.txt", c.file}, fs);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(fs.Get(c.file), once);
    TCliRun again = RunKvtconvert({"--record=r.txt", c.file}, fs);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(fs.Get(c.file), once) << "converted twice";
  }
}

// A crash while a line was written leaves the record without its last line break. The next
// command must end that line before its own, or its first line would be lost in the cut-off one,
// and its file converted a second time by the command after it.
TEST(CliRecordTest, ALineCutOffDoesNotSwallowTheNextOne) {
  test::TMemoryFileSystem fs;
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  fs.Put("a.img", Sample());
  fs.Put("b.img", Sample());
  ASSERT_EQ(RunKvtconvert({"--record=r.txt", "a.img"}, fs).status, 0);
  TBytes text = fs.Get("r.txt");
  ASSERT_FALSE(text.empty());
  // The start of a line for another file, as far as it got.
  text.insert(text.end(), text.begin(),
              text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
  fs.Put("r.txt", text);

  TCliRun second = RunKvtconvert({"--record=r.txt", "b.img"}, fs);
  ASSERT_EQ(second.status, 0) << second.err;
  TCliRun third = RunKvtconvert({"--record=r.txt", "a.img", "b.img"}, fs);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find(" 0 converted, 0 failed, 0 skipped, 2 converted before, "),
            std::string::npos)
      << third.err;
  EXPECT_EQ(fs.Get("a.img"), once);
  EXPECT_EQ(fs.Get("b.img"), once);
}

// The same command run again with its record: every one of `names` counted converted before, and
// converted once.
void ExpectEveryNameConvertedBefore(const std::vector<std::string>& args,
                                    const std::vector<std::string>& names,
                                    test::TMemoryFileSystem& fs) {
  TCliRun again = RunKvtconvert(args, fs);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(" 0 converted, 0 failed, 0 skipped, " + std::to_string(names.size()) +
                           " converted before, "),
            std::string::npos)
      << again.err;
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  for (const std::string& name : names) EXPECT_EQ(fs.Get(name), once) << name;
}

// Only where each line lies is held of a record; the lines are read back from it when a file
// asks. Lines of other files of every length around them put its lines across the pieces the
// record is read in, and a path that a line of another file shares the key of is no help.
TEST(CliRecordTest, LinesAreFoundWhereverTheyLieInALargeRecord) {
  test::TMemoryFileSystem fs;
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    std::ostringstream name;
    name << "f" << i << ".img";
    names.push_back(name.str());
    fs.Put(names.back(), Sample());
  }
  std::vector<std::string> args = {"-q", "--record=r.txt"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(RunKvtconvert(args, fs).status, 0);
  const TBytes lines = fs.Get("r.txt");
  std::string text;
  std::size_t start = 0;
  for (int i = 0; start < lines.size(); ++i) {
    // A line of a file that is not there, its path of a length that moves the next line.
    text += "i=0 20 20 2 00 01 gone/" + std::string(1000 + 977 * i % 5000, 'x') + ".img\n";
    std::size_t end =
        std::find(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end(), '\n') -
        lines.begin();
    text.append(lines.begin() + static_cast<std::ptrdiff_t>(start),
                lines.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    start = end + 1;
  }
  fs.Put("r.txt", TBytes(text.begin(), text.end()));
  args[0] = "-j1";
  ExpectEveryNameConvertedBefore(args, names, fs);
}

// Names with a line break, a carriage return, a tab, a backslash, an escape sequence or DEL: each
// stays on its one line of the record (no byte below 0x20 but the line's end, no 0x7F), and the
// next command reads each back exactly, so that it finds every file converted.
TEST(CliRecordTest, NamesOfAnyBytesStayOnTheirLine) {
  const std::vector<std::string> names = {
      "new\nline.img",
      "carriage\rreturn.img",
      "tab\t.img",
      "back\\slash.img",
      "\x1b[2J.img",
      "del\x7f.img",
      "a\\x41.img",
      "a\\n.img",
      // Characters that show nothing or end a line, and what reads like their escapes.
      "ls\xe2\x80\xa8.img",
      "ls\\u2028.img",
      "zw\xe2\x80\x8b.img",
      "bom\xef\xbb\xbf.img",
      "csi\xc2\x9b.img",
      "raw\x9b.img",
      "rlo\xe2\x80\xae.img",
      "tag\xf3\xa0\x81\x81.img",
      "tag\\U000E0041.img",
  };
  test::TMemoryFileSystem fs;
  for (const std::string& name : names) fs.Put(name, Sample());
  std::vector<std::string> args = {"-q", "--record=r.txt"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(RunKvtconvert(args, fs).status, 0);

  const TBytes text = fs.Get("r.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(names.size()));
  // None of the names has a character that would show itself: the record is ASCII.
  for (std::uint8_t b : text) {
    EXPECT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << "a raw byte " << int{b};
  }
  args[0] = "-j1";
  ExpectEveryNameConvertedBefore(args, names, fs);
}

// A record written by the previous release: lines keyed by path alone, with only "\\" and "\n"
// escaped (a tab written as it is). It is still read, and lines added to it are read with it.
TEST(CliRecordTest, ReadsTheRecordsOfThePreviousRelease) {
  const TBytes original = Sample();
  const TBytes once = test::RunWordModel(original, skImg, true).target;
  auto hex = [](TBytes::const_iterator from, TBytes::const_iterator to) {
    std::string text;
    for (; from != to; ++from) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", *from);
      text += digits;
    }
    return text;
  };
  const auto block = original.begin() + 4;
  const auto converted_block = once.begin() + 4;
  const std::string stretch = std::to_string(original.size()) + " " + std::to_string(once.size()) +
                              " 4 " + hex(block, block + HeaderBlockSize) + " " +
                              hex(converted_block, converted_block + HeaderBlockSize) + " ";
  struct {
    std::string name;
    std::string as_written;
  } cases[] = {
      {"a.img", "a.img"},
      {"back\\slash.img", "back\\\\slash.img"},
      {"new\nline.img", "new\\nline.img"},
      {"tab\t.img", "tab\t.img"},
  };
  test::TMemoryFileSystem fs;
  std::string record;
  std::vector<std::string> args = {"-j1", "--record=r.txt", "c.img"};
  for (const auto& c : cases) {
    fs.Put(c.name, once);
    record += stretch + c.as_written + "\n";
    args.push_back(c.name);
  }
  fs.Put("r.txt", Text(record));
  fs.Put("c.img", original);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as the previous release left it" : "with a line of this release");
    TCliRun r = RunKvtconvert(args, fs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(run == 0 ? " 1 converted, 0 failed, 0 skipped, 4 converted before, "
                                  : " 0 converted, 0 failed, 0 skipped, 5 converted before, "),
              std::string::npos)
        << r.err;
    for (const auto& c : cases) EXPECT_EQ(fs.Get(c.name), once) << c.name;
    EXPECT_EQ(fs.Get("c.img"), once);
  }
}

// The record is a file that others who may write its folder could have put there: one that
// another user could have written would make the command skip files, or take any file for
// converted. It is used only when it is a regular file of one name, the runner's or root's, that
// nobody else may write; otherwise nothing is converted.
TEST(CliRecordTest, ARecordThatOthersCouldHaveWrittenIsRefused) {
  const std::string refused = "kvtconvert: r.txt: cannot open: it is not trusted: ";
  const std::string nothing = "; nothing was changed (remove it if it is yours)\n";
  struct {
    const char* name;
    TFileOwnership owner;
    std::string err;  // empty: the record is used
  } cases[] = {
      {"the runner's", kUserOwns, ""},
      {"root's", kRootOwns, ""},
      {"another user's", kOtherOwns, refused + "it belongs to another user" + nothing},
      {"one the group may write", kGroupMayWrite,
       refused + "others than its owner may write it" + nothing},
      {"a hard link", kTwoNames, refused + "it has more than one name (a hard link)" + nothing},
      {"not a regular file", kNotRegular, refused + "it is not a regular file" + nothing},
  };
  const TBytes once = test::RunWordModel(Sample(), skImg, true).target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.SetTrustedOwners({"1000", "0"});
    fs.Put("a.img", Sample());
    fs.Put("r.txt", {});
    fs.SetOwnership("r.txt", c.owner);
    TCliRun r = RunKvtconvert({"--record=r.txt", "a.img"}, fs);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(fs.Get("a.img"), c.err.empty() ? once : Sample());
    EXPECT_EQ(fs.Get("r.txt").empty(), !c.err.empty());
  }
}

}  // namespace
}  // namespace kvt
