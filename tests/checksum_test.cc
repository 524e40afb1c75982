// SPDX-License-Identifier: MIT
#include "checksum.h"
#include "checksum_pass.h"

#include <gtest/gtest.h>

#include "memory_file_system.h"

namespace kvt {
namespace {

using test::TBytes;

// These tests pin down the checksum pass: it XORs a file's 16-bit little-endian words, leaves out
// the last whole word and stores the result there. One table of before and after bytes drives both
// the pass that reads the file itself and the pass handed a sum collected earlier in an
// accumulator. The rest cover the accumulator and XorWords directly, and the error codes and
// texts, with files held in memory and a wrapper that overstates a file's size.
struct TChecksumCase {
  const char* name;
  TBytes before;
  TBytes after;
};

// In the first case 1 ^ 2 ^ 4 = 7 replaces FF FF. With nine bytes, 0x1001 ^ 0x2002 ^ 0x4004 =
// 0x7007 is stored as 07 70. A file shorter than one word ends up as two zero bytes, so the empty
// file grows and the single byte 7F is lost.
const TChecksumCase kCases[] = {
    {"four words",
     {0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0xFF, 0xFF},
     {0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x07, 0x00}},
    {"one whole word", {0x12, 0x34}, {0x00, 0x00}},
    {"empty", {}, {0x00, 0x00}},
    {"one byte", {0x7F}, {0x00, 0x00}},
    {"nine bytes: the odd byte stays",
     {0x01, 0x10, 0x02, 0x20, 0x04, 0x40, 0xAA, 0xBB, 0xCC},
     {0x01, 0x10, 0x02, 0x20, 0x04, 0x40, 0x07, 0x70, 0xCC}},
    {"two words", {0xFF, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0xFF, 0x00}},
};

TEST(ChecksumTest, StampsTheLastWholeWord) {
  for (const auto& c : kCases) {
    test::TMemoryFileSystem fs;
    fs.Put("f.img", c.before);
    WriteChecksum(fs, "f.img");
    EXPECT_EQ(fs.Get("f.img"), c.after) << c.name;
    EXPECT_EQ(fs.open_count(), 0) << c.name;
    // A second pass never includes the word it replaces.
    WriteChecksum(fs, "f.img");
    EXPECT_EQ(fs.Get("f.img"), c.after) << c.name << ", second pass";
  }
}

TEST(ChecksumTest, KnownSumGivesTheSameFile) {
  for (const auto& c : kCases) {
    test::TMemoryFileSystem fs;
    fs.Put("f.img", c.before);
    TChecksumAccumulator known;
    // The accumulator gets the old last word too, so its sum must leave that word out by itself.
    known.Add(c.before);
    WriteChecksum(fs, "f.img", &known);
    EXPECT_EQ(fs.Get("f.img"), c.after) << c.name;
  }
}

TEST(ChecksumTest, KnownSumOfAnotherLengthIsNotTrusted) {
  test::TMemoryFileSystem fs;
  TBytes bytes = {1, 0, 2, 0, 4, 0, 0, 0};
  fs.Put("f.img", bytes);
  TChecksumAccumulator stale;
  // Used blindly, this sum would stamp EE EE; the expected 7 can only come from the file's own
  // words.
  const TBytes two_words = {0xEE, 0xEE, 0, 0};  // the file has four
  stale.Add(two_words);
  WriteChecksum(fs, "f.img", &stale);
  EXPECT_EQ(fs.Get("f.img"), (TBytes{1, 0, 2, 0, 4, 0, 7, 0}));
}

TEST(ChecksumTest, AccumulatorInPiecesMatchesTheWhole) {
  TBytes bytes = test::Noise(1001, 7);
  // Every size is even, so no word is split between two calls; only the final piece has an odd
  // length.
  for (std::size_t piece : {2u, 4u, 6u, 8u, 30u, 1000u}) {
    TChecksumAccumulator acc;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t n = std::min(piece, bytes.size() - at);
      acc.Add({bytes.data() + at, n});
      at += n;
    }
    EXPECT_EQ(acc.word_count(), 500u) << piece;
    std::uint16_t last = static_cast<std::uint16_t>(bytes[998] | bytes[999] << 8);
    EXPECT_EQ(acc.sum(), XorWords({bytes.data(), 998})) << piece;
    // XOR undoes itself, so taking the last word out of the full sum leaves the sum of the 499
    // words before it.
    EXPECT_EQ(XorWords(bytes) ^ last, acc.sum()) << piece;
  }
}

TEST(ChecksumTest, XorWordsIsBytewiseByParity) {
  TBytes bytes = test::Noise(77, 3);
  std::uint8_t even = 0, odd = 0;
  // With 77 bytes the loop stops after index 75, so the unpaired last byte counts in neither half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    even ^= bytes[i];
    odd ^= bytes[i + 1];
  }
  EXPECT_EQ(XorWords(bytes), even | odd << 8);
}

TEST(ChecksumTest, MissingFileRaisesFileNotFound) {
  test::TMemoryFileSystem fs;
  try {
    WriteChecksum(fs, "nowhere.img");
    FAIL() << "no error";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.what(), "File not found");
  }
}

TEST(ChecksumTest, ErrorTexts) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {28, "I/O error 28"},
      {0, "I/O error 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(IoErrorText(c.code), c.text) << c.code;
}

// A file whose reads come back short of a record: the pass raises 100 and closes the file.
class TShortFileSystem : public TFileSystemWrapper {
 public:
  using TFileSystemWrapper::TFileSystemWrapper;
  TOpenResult OpenShared(const std::string& path) override {
    TOpenResult r = target().OpenShared(path);
    // A failed open has no file to wrap, so its result passes through unchanged.
    if (r.file) r.file = std::make_unique<TTruncating>(std::move(r.file));
    return r;
  }

 private:
  // Reports two words more than the file holds, as a file cut short behind the size would.
  class TTruncating : public TFileWrapper {
   public:
    using TFileWrapper::TFileWrapper;
    TIoResult Size() override {
      TIoResult r = target().Size();
      r.value += 4;
      return r;
    }
  };
};

TEST(ChecksumTest, ShortReadRaisesReadBeyondEndAndCloses) {
  test::TMemoryFileSystem memory;
  memory.Put("f.img", {1, 2, 3, 4});
  TShortFileSystem fs(memory);
  try {
    WriteChecksum(fs, "f.img");
    FAIL() << "no error";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.code(), kReadBeyondEnd);
    EXPECT_STREQ(e.what(), "Read beyond end of file");
  }
  EXPECT_EQ(memory.open_count(), 0);
  // The error must come before the stamp is written, so the four bytes stay as they were.
  EXPECT_EQ(memory.Get("f.img"), (TBytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kvt
