// SPDX-License-Identifier: MIT
// Small helpers shared by the tests: a recording sink, byte files on disk, a temporary folder.
#ifndef KVT_TESTS_TEST_FILES_H_
#define KVT_TESTS_TEST_FILES_H_

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "form_design.h"

namespace kvt::test {

using TBytes = std::vector<std::uint8_t>;

// Records what a run reports: each notice as it came, and as the windows word it (text, caption).
class TRecordingSink : public TConversionSink {
 public:
  void SetProgress(int position) override { progress.push_back(position); }
  void ShowNotice(const TNotice& notice) override {
    raw_notices.push_back(notice);
    notices.emplace_back(ui::NoticeText(notice), ui::kNoticeCaption);
  }
  void Converted() override { ++converted; }
  void Incomplete(std::exception_ptr error) override { incomplete.push_back(error); }
  std::vector<int> progress;
  int converted = 0;
  std::vector<std::exception_ptr> incomplete;  // what failed after a file was converted
  std::vector<TNotice> raw_notices;
  std::vector<std::pair<std::string, std::string>> notices;
};

// A folder under the system's temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TBytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const TBytes& bytes);

// kvtconvert's standard error without the summary line that ends a command over several files
// ("kvtconvert: 2 converted, 0 failed, 1 skipped, in 0.01 s"), whose time differs from run to run.
std::string WithoutSummary(const std::string& err);

// What a terminal shows after `output`: "\r" returns to the line's start, "\n" starts a new
// line, "\033[K" clears to the end of the line, anything else overwrites where it stands.
// Trailing blanks are left out. With `columns`, a terminal that narrow: a character written in
// its last column moves on to a new line, as a console without a pending wrap does.
std::vector<std::string> Screen(const std::string& output, std::size_t columns = 0);

// Bytes from text, for readable fixtures: Text("MHGO").
TBytes Text(const std::string& text);
// `count` bytes of a fixed pseudo-random pattern.
TBytes Noise(std::size_t count, std::uint32_t seed);
// Concatenation.
TBytes Join(std::initializer_list<TBytes> parts);

// The command line that starts `program` with `args`, through `emulator` unless it is empty (a
// program built for another processor), and the same as the argv of exec and posix_spawn: pointers
// into `line`, ended by a null one.
std::vector<std::string> CommandLine(const std::string& emulator, const std::string& program,
                                     const std::vector<std::string>& args);
std::vector<char*> Argv(std::vector<std::string>& line);

// What an .img conversion makes of `bytes` whose header blocks start at `blocks`: every block
// rewritten, the checksum word stamped (a file of at least two bytes).
TBytes Converted(TBytes bytes, const std::vector<std::size_t>& blocks);

}  // namespace kvt::test

#endif  // KVT_TESTS_TEST_FILES_H_
