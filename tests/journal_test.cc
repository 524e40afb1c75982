// SPDX-License-Identifier: MIT
// What CheckJournal says of each journal a later run may find beside a file: one to roll back,
// one to discard (the file was never touched, or it is converted and on stable storage), and one
// never to apply (another file's, for another size, damaged). Each journal is written by
// TJournalWriter as a run writes it, for the file or for another one, then cut off, damaged or
// checked beside another file, as a power cut, a take-over or a copy leaves it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conversion.h"
#include "file_names.h"
#include "header_block.h"
#include "journal.h"
#include "memory_file_system.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::Noise;
using test::TBytes;
using test::Text;

// Two header blocks behind markers at even offsets, and a tail: 188 bytes, the checksum word at
// 186.
TBytes TwoBlocks() {
  return Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(10, 2), Text("MHGO"),
               Noise(HeaderBlockSize, 3), Noise(6, 4)});
}

// The records a run in place writes for `file`: the original bytes of each header block the
// reference model rewrites, then the checksum word (the single byte of a one-byte file).
std::vector<TJournalRecord> RecordsOf(const TBytes& file) {
  std::vector<TJournalRecord> records;
  for (std::size_t at : test::RunWordModel(file, skImg, true).blocks) {
    records.push_back({at, TJournalRecordKind::kHeaderBlock,
                       TBytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                              file.begin() + static_cast<std::ptrdiff_t>(at + HeaderBlockSize))});
  }
  const std::size_t word = file.size() >= 2 ? (file.size() / 2 - 1) * 2 : 0;
  const std::size_t length = file.size() >= 2 ? 2 : 1;
  records.push_back({word, TJournalRecordKind::kChecksumWord,
                     TBytes(file.begin() + static_cast<std::ptrdiff_t>(word),
                            file.begin() + static_cast<std::ptrdiff_t>(word + length))});
  return records;
}

std::uint64_t Get64(const TBytes& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}
void Put64(TBytes& bytes, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3;
  return hash;
}

// The same journal in the first layout, which journals of an earlier release have: a header of
// 48 bytes without the journal's own index and name, the hash over the records and then the
// size, the index and the length.
TBytes FirstLayout(const TBytes& journal) {
  const std::uint64_t length = Get64(journal, 48);
  const TBytes records(journal.begin() + 64,
                       journal.begin() + 64 + static_cast<std::ptrdiff_t>(length));
  TBytes fields(journal.begin() + 16, journal.begin() + 32);
  Put64(fields, length);
  Put64(fields,
        Fnv(Fnv(0xcbf29ce484222325, records.data(), records.size()), fields.data(), fields.size()));
  return Join(
      {Text("KVTJRNL1"), TBytes(journal.begin() + 8, journal.begin() + 16), fields, records});
}

// The files of the fixture, all with the same bytes: the file checked is one of them, and the
// journal beside it may have been written for another.
const std::string kFile = "d1/map.img";
const std::string kSameName = "d2/map.img";
const std::string kOther = "d2/other.img";
const std::string kLay = "d1/map.lay";

TEST(JournalTest, EachJournalFoundBesideAFileIsRolledBackDiscardedOrRefused) {
  enum TNow { kOriginal, kConverted, kLonger };     // the file as the journal is checked
  enum TOwn { kItself, kInMemory, kAnotherIndex };  // the own index in the journal's header
  const auto cut_to = [](std::size_t size) { return [=](TBytes& j) { j.resize(size); }; };
  const auto flip = [](std::size_t at) { return [=](TBytes& j) { j[at] ^= 1; }; };
  const struct TCase {
    const char* name;
    TJournalState expected;
    TBytes file = TwoBlocks();  // the file before the run
    TNow now = kConverted;
    std::string checked = kFile;                  // the file the journal is found beside
    std::string written_for = kFile;              // the file whose index the header gives
    std::string written_as = JournalPath(kFile);  // the name the header's hash is of
    TOwn own = kItself;
    std::function<void(std::vector<TJournalRecord>&)> records = nullptr;
    bool first_layout = false;
    std::function<void(TBytes&)> then = nullptr;  // what happened to the journal's bytes after
  } cases[] = {
      {.name = "sealed and whole", .expected = TJournalState::kValid},
      {.name = "sealed and whole, the file not touched yet",
       .expected = TJournalState::kValid,
       .now = kOriginal},
      {.name = "a one-byte file grown to two bytes by its checksum word",
       .expected = TJournalState::kValid,
       .file = {0x5A}},
      {.name = "a one-byte file, not touched yet",
       .expected = TJournalState::kValid,
       .file = {0x5A},
       .now = kOriginal},
      {.name = "a file of another size", .expected = TJournalState::kForeign, .now = kLonger},
      {.name = "a one-byte file of another size",
       .expected = TJournalState::kForeign,
       .file = {0x5A},
       .now = kLonger},
      {.name = "bytes of an earlier use after its records",
       .expected = TJournalState::kValid,
       .then = [](TBytes& j) { j.resize(j.size() + 300, 0x77); }},
      {.name = "this file's, the file renamed since it was written",
       .expected = TJournalState::kValid,
       .written_as = JournalPath(kOther)},
      // Cut off or never sealed: the file was not touched, or it is converted and on stable
      // storage.
      {.name = "made, nothing written yet",
       .expected = TJournalState::kUnsealed,
       .then = cut_to(0)},
      {.name = "cut off within its seal", .expected = TJournalState::kUnsealed, .then = cut_to(12)},
      {.name = "unsealed once its file was converted",
       .expected = TJournalState::kUnsealed,
       .then = [](TBytes& j) { std::memset(j.data() + 8, 0, 8); }},
      {.name = "of no layout known, not sealed",
       .expected = TJournalState::kUnsealed,
       .then =
           [](TBytes& j) {
             j[7] = '9';
             std::memset(j.data() + 8, 0, 8);
           }},
      // The header lies in the first sector, written whole with the seal: sealed without the
      // rest of the header, or with a magic of no layout, it is not a journal of this program's.
      {.name = "sealed, cut off within its header",
       .expected = TJournalState::kForeign,
       .then = cut_to(40)},
      {.name = "sealed, of no layout known", .expected = TJournalState::kForeign, .then = flip(7)},
      // Sealed together with its records: records that do not match the hash were cut off while
      // the journal was written, before the file was touched.
      {.name = "records cut short", .expected = TJournalState::kUnsealed, .then = cut_to(100)},
      {.name = "a record byte changed", .expected = TJournalState::kUnsealed, .then = flip(90)},
      // Sealed on its own after its records were flushed: a mismatch is damage.
      {.name = "first layout, whole", .expected = TJournalState::kValid, .first_layout = true},
      {.name = "first layout, records cut short",
       .expected = TJournalState::kForeign,
       .first_layout = true,
       .then = cut_to(100)},
      {.name = "first layout, a record byte changed",
       .expected = TJournalState::kForeign,
       .first_layout = true,
       .then = flip(80)},
      {.name = "first layout, bytes after its records",
       .expected = TJournalState::kForeign,
       .first_layout = true,
       .then = [](TBytes& j) { j.push_back(0); }},
      {.name = "first layout, another file's",
       .expected = TJournalState::kForeign,
       .written_for = kOther,
       .first_layout = true},
      // Records whole, but not where a conversion writes.
      {.name = "a record where no conversion writes",
       .expected = TJournalState::kForeign,
       .records =
           [](auto& r) {
             r.push_back({20, TJournalRecordKind::kHeaderBlock, Noise(82, 5)});
           }},
      {.name = "a record longer than a header block",
       .expected = TJournalState::kForeign,
       .records = [](auto& r) { r.front().bytes.push_back(0); }},
      // A .lay file's conversion rewrites only the block behind a marker at its start, and
      // stamps no checksum word.
      {.name = "a .lay file, its first block",
       .expected = TJournalState::kValid,
       .now = kOriginal,
       .checked = kLay,
       .written_for = kLay,
       .written_as = JournalPath(kLay),
       .records = [](auto& r) { r.resize(1); }},
      {.name = "a .lay file, a block further on",
       .expected = TJournalState::kForeign,
       .checked = kLay,
       .written_for = kLay,
       .written_as = JournalPath(kLay),
       .records =
           [](auto& r) {
             r.erase(r.begin());
             r.pop_back();
           }},
      {.name = "a .lay file, a checksum word",
       .expected = TJournalState::kForeign,
       .checked = kLay,
       .written_for = kLay,
       .written_as = JournalPath(kLay),
       .records = [](auto& r) { r.erase(r.begin(), r.end() - 1); }},
      // Another file's index. Release 1.1.0 handed journals on from file to file: written over
      // with the new file's header under its old name, then renamed, where a power cut may have
      // kept either change without the other. The journal's own index and the name it was
      // written under tell so, and neither file needs it.
      {.name = "taken over and renamed, its new header lost",
       .expected = TJournalState::kUnsealed,
       .checked = kOther},
      {.name = "taken over, its new header written, the rename lost",
       .expected = TJournalState::kUnsealed,
       .written_for = kOther,
       .written_as = JournalPath(kOther)},
      // Never handed on to a file of the same last name: the journal of d1/map.img beside
      // d2/map.img is another file's, and never applied.
      {.name = "the same last name in another folder",
       .expected = TJournalState::kForeign,
       .checked = kSameName},
      {.name = "another file's, written under this name in other case",
       .expected = TJournalState::kForeign,
       .written_for = kOther,
       .written_as = "d1/MAP.IMG-kvtjournal"},
      {.name = "another file's, copied here",
       .expected = TJournalState::kForeign,
       .written_for = kOther,
       .written_as = JournalPath(kOther),
       .own = kAnotherIndex},
      {.name = "another file's, written from memory",
       .expected = TJournalState::kForeign,
       .written_for = kOther,
       .written_as = JournalPath(kOther),
       .own = kInMemory},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes converted = test::RunWordModel(c.file, skImg, true).target;
    ASSERT_NE(converted, c.file);
    TBytes now = c.now == kOriginal    ? c.file
                 : c.now == kConverted ? converted
                                       : Join({c.file, Text("zz")});
    test::TMemoryFileSystem fs;
    for (const std::string& path : {kFile, kSameName, kOther, kLay}) fs.Put(path, now);
    const std::string journal_path = JournalPath(c.checked);
    fs.Put(journal_path, {});
    const std::uint64_t journal_index = fs.IdentityOf(journal_path)->index;
    TOpenResult journal = fs.OpenExisting(journal_path);
    ASSERT_TRUE(journal.file);
    {
      std::vector<TJournalRecord> records = RecordsOf(c.file);
      if (c.records) c.records(records);
      TJournalWriter writer(*journal.file);
      for (const TJournalRecord& r : records) writer.Add(r.offset, r.kind, r.bytes);
      const std::uint64_t own = c.own == kItself     ? journal_index
                                : c.own == kInMemory ? 0
                                                     : journal_index + 100;
      writer.WriteHeader(c.file.size(), fs.IdentityOf(c.written_for)->index, c.written_as, own);
    }
    // What happened to the journal afterwards, written through the same file: its own index stays.
    TBytes bytes = fs.Get(journal_path);
    if (c.first_layout) bytes = FirstLayout(bytes);
    if (c.then) c.then(bytes);
    TruncateOrThrow(*journal.file, 0);
    SeekOrThrow(*journal.file, 0, TSeekOrigin::kBegin);
    WriteFully(*journal.file, bytes.data(), bytes.size());

    TOpenResult file = fs.OpenExisting(c.checked);
    const std::uint64_t index = fs.IdentityOf(c.checked)->index;
    const TSourceKind kind = *SourceKindOf(c.checked);
    TJournalCheck check = CheckJournal(*journal.file, index, now.size(), kind, *file.file);
    EXPECT_EQ(check.state, c.expected);
    if (check.state != TJournalState::kValid || c.expected != TJournalState::kValid) continue;
    // Rolled back, the file is the original. Done again (the journal's removal cut off), the
    // journal is still valid for the file as it now is, and gives the same file.
    EXPECT_EQ(check.size, c.file.size());
    RollBack(*journal.file, check, *file.file);
    EXPECT_EQ(fs.Get(c.checked), c.file);
    TJournalCheck again = CheckJournal(*journal.file, index, c.file.size(), kind, *file.file);
    ASSERT_EQ(again.state, TJournalState::kValid);
    RollBack(*journal.file, again, *file.file);
    EXPECT_EQ(fs.Get(c.checked), c.file);
  }
}

}  // namespace
}  // namespace kvt
