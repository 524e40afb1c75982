// SPDX-License-Identifier: MIT
// A cancel during a scan spread over threads. A cancel holds for the whole process and every run
// after it, so this program makes one only.
#include <gtest/gtest.h>

#include <limits>

#include "cancel.h"
#include "conversion.h"
#include "memory_file_system.h"
#include "test_files.h"

namespace kvt {
namespace {

using test::TBytes;

// Asks for the cancel when the `at`-th position is reported.
class TCancellingSink : public test::TRecordingSink {
 public:
  explicit TCancellingSink(std::size_t at) : at_(at) {}
  void SetProgress(int position) override {
    test::TRecordingSink::SetProgress(position);
    if (progress.size() == at_) RequestCancel();
  }

 private:
  std::size_t at_;
};

// The run stops at the next refill of its buffer, before reporting its position, as a scan on one
// thread does: the positions reported are those of the whole run up to the cancel, and the file
// is as it was, its journal gone.
TEST(SpreadScanCancelTest, StopsWhereOneThreadStops) {
  TBytes source = test::Noise(5000, 3);
  for (std::size_t at : {200u, 1022u, 2046u, 4000u}) {
    source[at] = 'M', source[at + 1] = 'H', source[at + 2] = 'G', source[at + 3] = 'O';
  }
  auto options = [](unsigned threads) {
    return TConvertOptions{
        .chunk_size = 256,
        .spread_scan_from = threads > 0 ? 0 : std::numeric_limits<std::uint64_t>::max(),
        .spread_scan_threads = threads,
    };
  };
  std::vector<int> whole;
  {
    test::TMemoryFileSystem fs;
    fs.Put("a.img", source);
    test::TRecordingSink sink;
    ConvertFile("a.img", "a.img", sink, fs, options(0));
    whole = sink.progress;
  }
  ASSERT_GT(whole.size(), 6u);

  test::TMemoryFileSystem fs;
  fs.Put("a.img", source);
  TCancellingSink sink(3);
  EXPECT_THROW(ConvertFile("a.img", "a.img", sink, fs, options(3)), TCancelled);
  EXPECT_EQ(sink.progress, std::vector<int>(whole.begin(), whole.begin() + 3));
  EXPECT_EQ(fs.Get("a.img"), source);
  EXPECT_EQ(fs.Names(), std::vector<std::string>{"a.img"});
  EXPECT_EQ(fs.open_count(), 0);
}

}  // namespace
}  // namespace kvt
