// SPDX-License-Identifier: MIT
// Power cuts at every point of a run. A run goes through the in-memory file system, which records
// every change a disk would store (writes, size changes, names made, renamed, removed) and every
// flush. At each point of that record, the test builds what a disk may hold after a power cut
// there: everything flushed before the point is kept; of what was not flushed yet, all is lost,
// all is kept, or a few random parts are kept, one of them with a write torn at a 512-byte
// boundary. A rename is two such parts, each kept with its own folder: the old name gone and the
// new name made, so that a file renamed may be left under both names or under none. On each such
// disk the next run rolls back what it finds, and the file must then be exactly the original or
// exactly the converted one; a target's name must show exactly its old state or the complete
// converted file, and a new run must complete on what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <sstream>

#include "cli.h"
#include "header_block.h"
#include "journal.h"
#include "memory_file_system.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::Noise;
using test::TBytes;
using test::TDiskOp;
using test::TDiskState;
using test::Text;

constexpr std::size_t kSector = 512;

bool IsChange(const TDiskOp& op) {
  return op.kind != TDiskOp::kFlushFile && op.kind != TDiskOp::kFlushFolder &&
         op.kind != TDiskOp::kFlushAll;
}

// The name that change `op` makes or removes, whose folder stores it; none for a change of a
// file's bytes or size. A rename's old name goes with the old name's folder, and its new name is
// made with the new name's folder, which may be another.
const std::string* NameChanged(const TDiskOp& op) {
  switch (op.kind) {
    case TDiskOp::kLink:
    case TDiskOp::kRemove:
    case TDiskOp::kOldNameGone:
      return &op.name;
    case TDiskOp::kNewNameMade:
      return &op.to;
    default:
      return nullptr;
  }
}

// Whether change `i` is on stable storage by `point`: a file's bytes and size once that file was
// flushed after it, a name once its folder was flushed after it; anything once the whole file
// system was.
bool Durable(const std::vector<TDiskOp>& ops, std::size_t i, std::size_t point) {
  const TDiskOp& op = ops[i];
  const std::string* name = NameChanged(op);
  for (std::size_t j = i + 1; j < point; ++j) {
    const TDiskOp& flush = ops[j];
    if (flush.kind == TDiskOp::kFlushAll) return true;
    if (!name && flush.kind == TDiskOp::kFlushFile && flush.index == op.index) return true;
    if (name && flush.kind == TDiskOp::kFlushFolder &&
        test::FolderOf(flush.name) == test::FolderOf(*name)) {
      return true;
    }
  }
  return false;
}

// For each change of `ops`, the name of what it changed then: the file written or cut, the name
// made or removed (a rename's old name, then its new one).
std::vector<std::string> NamesOfChanges(const TDiskState& start, const std::vector<TDiskOp>& ops) {
  std::map<std::string, std::uint64_t> names = start.names;
  std::map<std::uint64_t, std::string> name_of;
  for (const auto& [name, index] : names) name_of[index] = name;
  std::vector<std::string> changed(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TDiskOp& op = ops[i];
    switch (op.kind) {
      case TDiskOp::kWrite:
      case TDiskOp::kTruncate:
        changed[i] = name_of[op.index];
        break;
      case TDiskOp::kLink:
        names[op.name] = op.index;
        name_of[op.index] = changed[i] = op.name;
        break;
      case TDiskOp::kOldNameGone:
        names.erase(op.name);
        changed[i] = op.name;
        break;
      case TDiskOp::kNewNameMade:
        names[op.to] = op.index;
        name_of[op.index] = changed[i] = op.to;
        break;
      case TDiskOp::kRemove:
        names.erase(op.name);
        changed[i] = op.name;
        break;
      default:
        break;
    }
  }
  return changed;
}

// A sink that notes how many changes the disk had seen when its file was last reported on: when
// it was reported done.
class TReportSink : public test::TRecordingSink {
 public:
  explicit TReportSink(const test::TMemoryFileSystem& fs) : fs_(fs) {}
  void SetProgress(int position) override {
    TRecordingSink::SetProgress(position);
    done_at = fs_.recorded().size();
  }
  std::size_t done_at = 0;

 private:
  const test::TMemoryFileSystem& fs_;
};

struct TTear {
  std::size_t op = 0;
  std::size_t at = 0;  // where the write is cut
  bool head = true;    // whether the bytes before `at` reached the disk, or those after it
};

// The disk after the first `point` changes, keeping those marked in `keep`.
TDiskState Replay(TDiskState state, const std::vector<TDiskOp>& ops, std::size_t point,
                  const std::vector<bool>& keep, std::optional<TTear> tear) {
  for (std::size_t i = 0; i < point; ++i) {
    if (!keep[i]) continue;
    const TDiskOp& op = ops[i];
    switch (op.kind) {
      case TDiskOp::kWrite: {
        TBytes& bytes = state.files[op.index];
        std::size_t from = 0, to = op.bytes.size();
        if (tear && tear->op == i) (tear->head ? to : from) = tear->at;
        if (bytes.size() < op.offset + to) bytes.resize(op.offset + to);
        std::copy(op.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  op.bytes.begin() + static_cast<std::ptrdiff_t>(to),
                  bytes.begin() + static_cast<std::ptrdiff_t>(op.offset + from));
        break;
      }
      case TDiskOp::kTruncate:
        state.files[op.index].resize(op.offset);
        break;
      case TDiskOp::kLink:
        state.names[op.name] = op.index;
        state.files[op.index];
        break;
      // Each half of a rename on its own: the file keeps the old name, or has it no longer; it
      // has the new name, or not yet.
      case TDiskOp::kOldNameGone:
        if (auto name = state.names.find(op.name);
            name != state.names.end() && name->second == op.index) {
          state.names.erase(name);
        }
        break;
      case TDiskOp::kNewNameMade:
        state.names[op.to] = op.index;
        state.files[op.index];
        break;
      case TDiskOp::kRemove:
        state.names.erase(op.name);
        break;
      case TDiskOp::kFlushFile:
      case TDiskOp::kFlushFolder:
      case TDiskOp::kFlushAll:
        break;
    }
  }
  return state;
}

struct TImage {
  std::string what;
  TDiskState state;
};

// Every disk a power cut may leave at each point of `ops`; `points` counts the points.
std::vector<TImage> CrashImages(const TDiskState& start, const std::vector<TDiskOp>& ops,
                                std::mt19937& random, std::size_t& points) {
  std::vector<TImage> images;
  for (std::size_t point = 0; point <= ops.size(); ++point) {
    ++points;
    std::vector<std::size_t> pending;
    std::vector<bool> durable(ops.size(), false);
    for (std::size_t i = 0; i < point; ++i) {
      durable[i] = !IsChange(ops[i]) || Durable(ops, i, point);
      if (!durable[i]) pending.push_back(i);
    }
    auto add = [&](const std::string& what, const std::vector<bool>& keep,
                   std::optional<TTear> tear = std::nullopt) {
      std::ostringstream s;
      s << "power cut after change " << point << " of " << ops.size() << ", " << what;
      images.push_back({s.str(), Replay(start, ops, point, keep, tear)});
    };
    add("nothing unflushed kept", durable);
    if (pending.empty()) continue;
    std::vector<bool> all = durable;
    for (std::size_t i : pending) all[i] = true;
    add("everything kept", all);
    for (int subset = 0; subset < 3; ++subset) {
      std::vector<bool> some = durable;
      for (std::size_t i : pending) some[i] = random() % 2 == 0;
      add("some unflushed changes kept", some);
    }
    // Each write that spans a sector boundary, cut there: the disk wrote the sectors before the
    // cut or those after it (it may write them in any order).
    for (std::size_t i : pending) {
      const TDiskOp& op = ops[i];
      if (op.kind != TDiskOp::kWrite) continue;
      std::uint64_t boundary = (op.offset / kSector + 1) * kSector;
      // Less than the write's size when it is a tear, so it fits a size_t on 32-bit builds too.
      if (boundary >= op.offset + op.bytes.size()) continue;
      TTear tear{i, static_cast<std::size_t>(boundary - op.offset), random() % 2 == 0};
      std::vector<bool> some = durable;
      for (std::size_t j : pending) some[j] = random() % 2 == 0;
      some[i] = true;
      add(std::string("a write torn at a sector boundary, ") +
              (tear.head ? "its start kept" : "its end kept"),
          some, tear);
    }
  }
  return images;
}

struct TScenario {
  std::string fixture;
  TBytes source;
  std::string extension;
  TSourceKind kind;
  enum { kInPlace, kIntoExisting, kIntoNew } mode;
  std::size_t chunk_size;

  bool in_place() const { return mode == kInPlace; }
  std::string Name() const {
    const char* modes[] = {"in place", "into an existing target", "into a new target"};
    return fixture + extension + " " + modes[mode] + ", chunk " + std::to_string(chunk_size);
  }
};

TBytes SevenMarkers() {
  TBytes bytes;
  for (std::uint32_t i = 0; i < 7; ++i) {
    bytes = Join({bytes, Text("MHGO"), Noise(HeaderBlockSize, 20 + i), Noise(30, 30 + i)});
  }
  return bytes;
}

std::vector<TScenario> Scenarios() {
  const std::pair<const char*, TBytes> fixtures[] = {
      // Blocks across sector boundaries, a marker at an odd offset, an odd last byte.
      {"markers", Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(400, 2), Text("MHGO"),
                        Noise(HeaderBlockSize, 3), Text("y"), Noise(5, 4), Text("MHGO"),
                        Noise(HeaderBlockSize, 5), Noise(700, 6), Text("MHGO"),
                        Noise(HeaderBlockSize, 7), Noise(41, 8)})},
      {"no marker", Noise(1300, 9)},
      {"one byte", {0x5A}},
      // Enough blocks for a journal longer than a sector, which a power cut may tear.
      {"seven markers", SevenMarkers()},
      // A block that ends the file, so that the checksum word is one of its words.
      {"block at the end", Join({Noise(10, 40), Text("MHGO"), Noise(HeaderBlockSize, 41)})},
  };
  const std::pair<const char*, TSourceKind> extensions[] = {
      {".img", skImg}, {".imi", skImg}, {".lay", skLay}};
  std::vector<TScenario> scenarios;
  for (const auto& [fixture, bytes] : fixtures) {
    for (const auto& [extension, kind] : extensions) {
      for (auto mode : {TScenario::kInPlace, TScenario::kIntoExisting, TScenario::kIntoNew}) {
        // Small reads make many writes into a target, each a point of its own.
        for (std::size_t chunk : {std::size_t{256}, TConvertOptions{}.chunk_size}) {
          scenarios.push_back({fixture, bytes, extension, kind, mode, chunk});
        }
      }
    }
  }
  return scenarios;
}

class TCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    points_ = 0;
    images_ = 0;
  }

  // Runs `scenario` once, recording it, then checks every disk a power cut may leave.
  void Check(const TScenario& s) {
    SCOPED_TRACE(s.Name());
    const std::string src = "data/src" + s.extension;
    const std::string dst = s.in_place() ? src : "data/dst" + s.extension;
    const TBytes old_target = Noise(300, 11);
    const TBytes converted = test::RunWordModel(s.source, s.kind, s.in_place()).target;

    test::TMemoryFileSystem fs;
    fs.Put(src, s.source);
    if (s.mode == TScenario::kIntoExisting) fs.Put(dst, old_target);
    TDiskState start = fs.StartRecording();
    test::TRecordingSink sink;
    ConvertFile(src, dst, sink, fs, {.chunk_size = s.chunk_size});
    ASSERT_TRUE(sink.notices.empty());
    ASSERT_EQ(fs.Get(dst), converted);
    std::vector<TDiskOp> ops = fs.recorded();
    // Success is reported only once every change is on stable storage.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_TRUE(!IsChange(ops[i]) || Durable(ops, i, ops.size()))
          << "change " << i << " of " << ops.size() << " not flushed before success";
    }

    for (const TImage& image : CrashImages(start, ops, random_, points_)) {
      SCOPED_TRACE(image.what);
      ++images_;
      test::TMemoryFileSystem after(image.state);
      test::TRecordingSink recovery;
      ASSERT_NE(RecoverFile(src, recovery, after), TRecovery::kRefused);
      EXPECT_FALSE(after.Exists(JournalPath(src)));
      if (!s.in_place()) {
        EXPECT_EQ(after.Get(src), s.source) << "the source changed";
      }
      if (s.in_place()) {
        const TBytes& now = after.Get(src);
        ASSERT_TRUE(now == s.source || now == converted) << "neither original nor converted";
      } else if (s.mode == TScenario::kIntoExisting) {
        const TBytes& now = after.Get(dst);
        ASSERT_TRUE(now == old_target || now == converted) << "the target is neither";
      } else if (after.Exists(dst)) {
        ASSERT_EQ(after.Get(dst), converted) << "a target that is not complete";
      }
      // The next run completes on whatever was left (a stale temporary file included), unless
      // the file was converted in place already.
      if (s.in_place() && after.Get(src) == converted) continue;
      test::TRecordingSink again;
      ConvertFile(src, dst, again, after);
      EXPECT_TRUE(again.notices.empty());
      EXPECT_EQ(after.Get(dst), converted);
      EXPECT_FALSE(after.Exists(TemporaryPath(dst)));
      EXPECT_EQ(after.open_count(), 0);
    }
  }

  // A batch of files in place and into targets, with backups of the files in place or without.
  // With `split`, the files are converted in four batches, one after another, the last a file
  // alone.
  void CheckBatch(bool backup, bool split);

  std::mt19937 random_{20261215};
  std::size_t points_ = 0;
  std::size_t images_ = 0;
};

TEST_F(TCrashTest, EveryPointOfEveryRun) {
  std::size_t runs = 0;
  for (const TScenario& scenario : Scenarios()) {
    Check(scenario);
    ++runs;
    if (HasFailure()) break;
  }
  std::cout << "[ crashes  ] " << runs << " runs, " << points_ << " crash points, " << images_
            << " disks after a power cut\n";
  RecordProperty("crash_points", static_cast<int>(points_));
}

// A batch shares its flushes: between two of its stages, one flush of the whole disk instead of
// each file's and folder's. A power cut at any point of a batch must leave each of its files as
// a run of its own would: exactly the original or the converted file, a target's name with its
// old state or the whole converted file; and the next command completes the batch.
TEST_F(TCrashTest, EveryPointOfABatch) {
  for (bool backup : {false, true}) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(backup ? "with backups" : "without backups") +
                   (split ? ", in four batches" : ""));
      CheckBatch(backup, split);
      if (HasFailure()) break;
    }
  }
  std::cout << "[ crashes  ] batches with and without backups, one batch or four: " << points_
            << " crash points, " << images_ << " disks after a power cut\n";
}

void TCrashTest::CheckBatch(bool backup, bool split) {
  struct TMember {
    std::string source;
    std::string target;  // the source itself: in place
    TBytes bytes;
    bool existing_target = false;
    TBytes converted{};
  };
  const TBytes markers = Scenarios().front().source;
  std::vector<TMember> members = {
      {"a/one.img", "a/one.img", SevenMarkers()},
      {"a/two.imi", "a/two.imi", Join({markers, Text("z")})},
      {"b/three.lay", "b/three.lay", markers},
      {"b/four.img", "b/four.img", {0x5A}},
      {"b/nine.imi", "b/nine.imi", markers},
      {"b/ten.img", "b/ten.img", Join({Noise(30, 14), markers})},
      {"c/five.img", "out/five.img", markers, true},
      {"c/six.lay", "out/six.lay", markers},
      {"c/seven.imi", "out/seven.imi", Noise(700, 13)},
      {"b/plain.lay", "b/plain.lay", Noise(300, 12)},  // nothing to change
  };
  const TBytes old_target = Noise(300, 11);
  test::TMemoryFileSystem fs;
  std::vector<TBatchItem> items;
  std::deque<TReportSink> sinks;
  for (TMember& m : members) {
    bool in_place = m.source == m.target;
    m.converted = test::RunWordModel(m.bytes, *SourceKindOf(m.source), in_place).target;
    fs.Put(m.source, m.bytes);
    if (m.existing_target) fs.Put(m.target, old_target);
    items.push_back({m.source, m.target, &sinks.emplace_back(fs)});
  }
  TConvertOptions options;
  if (backup) options.backup_suffix = "~";
  TDiskState start = fs.StartRecording();
  std::size_t reported = 0;    // the changes made when the last file was reported converted
  std::size_t shared_end = 0;  // the changes of the batches whose flushes are all shared
  if (split) {
    // Each batch ends its own journals. The last batch is a file alone, which flushes on its
    // own.
    for (auto [from, to] : {std::pair{std::size_t{0}, std::size_t{2}},
                            {2, 4},
                            {4, items.size() - 1},
                            {items.size() - 1, items.size()}}) {
      if (to == items.size()) shared_end = fs.recorded().size();
      std::span<const TBatchItem> batch(items.data() + from, to - from);
      for (const std::exception_ptr& result : ConvertBatch(batch, fs, options)) {
        EXPECT_FALSE(result);
      }
    }
    reported = fs.recorded().size();
  } else {
    for (const std::exception_ptr& result : ConvertBatch(items, fs, options)) {
      EXPECT_FALSE(result);
    }
    reported = fs.recorded().size();
    shared_end = reported;
  }
  std::vector<TDiskOp> ops = fs.recorded();
  // Each file is reported done only once what was changed for it (the file, its target, journal,
  // backup) is on stable storage.
  const std::vector<std::string> changed = NamesOfChanges(start, ops);
  for (std::size_t n = 0; n < members.size(); ++n) {
    const TMember& m = members[n];
    SCOPED_TRACE(m.source);
    ASSERT_TRUE(sinks[n].notices.empty());
    const std::size_t done_at = sinks[n].done_at;
    ASSERT_NE(done_at, 0u) << "never reported done";
    for (std::size_t i = 0; i < done_at; ++i) {
      if (!IsChange(ops[i]) ||
          !(changed[i].starts_with(m.source) || changed[i].starts_with(m.target))) {
        continue;
      }
      EXPECT_TRUE(Durable(ops, i, done_at))
          << "change " << i << " (" << changed[i] << ") not flushed before " << m.source
          << " was reported done";
    }
    // A power cut right after the report, with nothing unflushed kept: the next run finds the
    // file converted (and not, say, a sealed journal that would roll it back), with its backup.
    std::vector<bool> flushed(done_at);
    for (std::size_t i = 0; i < done_at; ++i) {
      flushed[i] = !IsChange(ops[i]) || Durable(ops, i, done_at);
    }
    test::TMemoryFileSystem after(Replay(start, ops, done_at, flushed, std::nullopt));
    test::TRecordingSink recovery;
    EXPECT_EQ(RecoverFile(m.target, recovery, after), TRecovery::kNothing);
    EXPECT_EQ(after.Get(m.target), m.converted) << "reported done, but not converted on the disk";
    if (backup && m.source == m.target) {
      EXPECT_TRUE(after.Exists(m.source + "~")) << "reported done, but no backup on the disk";
    }
  }
  std::size_t shared = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Nothing follows the last report that would need to be durable.
    EXPECT_TRUE(!IsChange(ops[i]) || i >= reported || Durable(ops, i, reported))
        << "change " << i << " of " << ops.size() << " not flushed before success";
    if (i >= shared_end) continue;
    // Every flush is shared: none of a single file or folder.
    EXPECT_NE(ops[i].kind, TDiskOp::kFlushFile);
    EXPECT_NE(ops[i].kind, TDiskOp::kFlushFolder);
    if (ops[i].kind == TDiskOp::kFlushAll) ++shared;
  }
  // Journals and temporary files; backups named (with backups only); files rewritten and
  // targets renamed; journals unsealed and removed: each batch of more than one file.
  const std::size_t stages = backup ? 3 : 2;
  EXPECT_EQ(shared, (split ? 3 : 1) * (stages + 1));
  const std::string journal = JournalPath("");
  const auto taken_over = std::count_if(ops.begin(), ops.end(), [&](const TDiskOp& op) {
    return op.kind == TDiskOp::kNewNameMade && op.name.ends_with(journal) &&
           op.to.ends_with(journal);
  });
  EXPECT_EQ(taken_over, 0) << "a journal renamed to another file's journal";
  for (const TMember& m : members) {
    EXPECT_EQ(fs.Get(m.target), m.converted) << m.target;
    EXPECT_FALSE(fs.Exists(JournalPath(m.source))) << m.source;
  }

  for (const TImage& image : CrashImages(start, ops, random_, points_)) {
    SCOPED_TRACE(image.what);
    ++images_;
    test::TMemoryFileSystem after(image.state);
    std::vector<TBatchItem> again;
    for (const TMember& m : members) {
      SCOPED_TRACE(m.source);
      test::TRecordingSink recovery;
      ASSERT_NE(RecoverFile(m.source, recovery, after), TRecovery::kRefused);
      EXPECT_FALSE(after.Exists(JournalPath(m.source)));
      if (m.source == m.target) {
        const TBytes& now = after.Get(m.source);
        ASSERT_TRUE(now == m.bytes || now == m.converted) << "neither original nor converted";
        // A backup is the whole original, and a file converted has one.
        const std::string kept = m.source + "~";
        if (after.Exists(kept)) {
          EXPECT_EQ(after.Get(kept), m.bytes) << "a backup that is not the original";
        } else {
          EXPECT_FALSE(backup && now == m.converted && now != m.bytes) << "converted, no backup";
        }
        if (now == m.bytes) again.push_back({m.source, m.target, &recovery});
        continue;
      }
      EXPECT_EQ(after.Get(m.source), m.bytes) << "the source changed";
      if (m.existing_target) {
        const TBytes& now = after.Get(m.target);
        ASSERT_TRUE(now == old_target || now == m.converted) << "the target is neither";
      } else if (after.Exists(m.target)) {
        ASSERT_EQ(after.Get(m.target), m.converted) << "a target that is not complete";
      }
      again.push_back({m.source, m.target, &recovery});
    }
    test::TRecordingSink next;
    for (TBatchItem& item : again) item.sink = &next;
    options.replace_backup = true;
    for (const std::exception_ptr& result : ConvertBatch(again, after, options)) {
      EXPECT_FALSE(result);
    }
    EXPECT_TRUE(next.notices.empty());
    for (const TMember& m : members) {
      EXPECT_EQ(after.Get(m.target), m.converted) << m.target;
      EXPECT_FALSE(after.Exists(TemporaryPath(m.target))) << m.target;
      if (backup && m.source == m.target) {
        EXPECT_EQ(after.Get(m.source + "~"), m.bytes) << m.source;
        EXPECT_FALSE(after.Exists(TemporaryPath(m.source + "~"))) << m.source;
      }
    }
    EXPECT_EQ(after.open_count(), 0);
  }
}

// A command over many files in place with --record, cut off by a power cut at any point, then
// run again as it was with the same record: every file comes out converted exactly once. The
// record of a file is on the disk before the file changes, and tells afterwards whether it did.
TEST_F(TCrashTest, CommandRunAgainWithItsRecordConvertsEachFileOnce) {
  const TBytes markers = Scenarios().front().source;
  const std::vector<std::pair<std::string, TBytes>> files = {
      {"a/one.img", markers},         {"a/two.imi", Join({markers, Text("z")})},
      {"a/three.lay", markers},       {"b/four.img", {0x5A}},
      {"b/five.lay", Noise(300, 12)}, {"b/six.img", Noise(500, 14)},
  };
  // The files are named one by one: the in-memory folders are "/"-separated on every platform.
  std::vector<std::string> args = {"-q", "-j1", "--record=record.txt"};
  test::TMemoryFileSystem fs;
  for (const auto& [name, bytes] : files) {
    fs.Put(name, bytes);
    args.push_back(name);
  }
  TDiskState start = fs.StartRecording();
  std::ostringstream out, err;
  ASSERT_EQ(RunCli(args, {out, err, false}, fs), 0) << err.str();
  std::vector<TDiskOp> ops = fs.recorded();
  for (const TImage& image : CrashImages(start, ops, random_, points_)) {
    SCOPED_TRACE(image.what);
    ++images_;
    test::TMemoryFileSystem after(image.state);
    std::ostringstream out2, err2;
    int status = RunCli(args, {out2, err2, false}, after);
    // Leftovers of the cut-off command are said (a journal rolled back), never refused.
    EXPECT_EQ(status, 0) << err2.str();
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(after.Get(name), test::RunWordModel(bytes, *SourceKindOf(name), true).target)
          << name << " not converted exactly once";
      EXPECT_FALSE(after.Exists(JournalPath(name))) << name;
    }
  }
  std::cout << "[ crashes  ] a command with --record run again: " << points_ << " crash points, "
            << images_ << " disks after a power cut\n";
}

// The model itself: a rename into another folder is two changes, the old name gone and the new
// name made, each on stable storage once its own folder is flushed after it, or the whole file
// system. Until then a power cut may keep either, both or neither: the file under its old name,
// its new one, both, or none.
TEST_F(TCrashTest, RenameIsTwoChangesEachStoredWithItsFolder) {
  test::TMemoryFileSystem fs;
  fs.Put("d1/old.img", Text("bytes"));
  const TDiskState start = fs.StartRecording();
  ASSERT_EQ(fs.Rename("d1/old.img", "d2/new.img"), 0);
  const std::vector<TDiskOp> renamed = fs.recorded();
  ASSERT_EQ(renamed.size(), 2u);
  const TDiskOp old_folder{TDiskOp::kFlushFolder, 0, "d1/other.img"};
  const TDiskOp new_folder{TDiskOp::kFlushFolder, 0, "d2/other.img"};
  const struct {
    const char* flushed;
    std::vector<TDiskOp> flushes;
    bool gone, made;  // durable
  } cases[] = {
      {"nothing", {}, false, false},
      {"the old name's folder", {old_folder}, true, false},
      {"the new name's folder", {new_folder}, false, true},
      {"both folders", {new_folder, old_folder}, true, true},
      {"the whole file system", {{TDiskOp::kFlushAll}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flushed);
    std::vector<TDiskOp> ops = renamed;
    ops.insert(ops.end(), c.flushes.begin(), c.flushes.end());
    EXPECT_EQ(Durable(ops, 0, ops.size()), c.gone);
    EXPECT_EQ(Durable(ops, 1, ops.size()), c.made);
  }
  const struct {
    bool gone, made;  // kept
    std::vector<std::string> names;
  } kept[] = {
      {false, false, {"d1/old.img"}},
      {true, true, {"d2/new.img"}},
      {false, true, {"d1/old.img", "d2/new.img"}},
      {true, false, {}},
  };
  for (const auto& k : kept) {
    TDiskState disk = Replay(start, renamed, renamed.size(), {k.gone, k.made}, std::nullopt);
    std::vector<std::string> names;
    for (const auto& [name, index] : disk.names) {
      names.push_back(name);
      EXPECT_EQ(disk.files.at(index), Text("bytes")) << name;
    }
    EXPECT_EQ(names, k.names) << "old name gone: " << k.gone << ", new name made: " << k.made;
  }
}

// A rollback cut off by a second power cut is rolled back again. The first cut comes when the
// file is converted and flushed but its journal not yet unsealed, so that the rollback rewrites
// every block.
TEST_F(TCrashTest, PowerCutDuringRollback) {
  for (const TScenario& s : Scenarios()) {
    if (!s.in_place() || s.fixture != "markers") continue;
    SCOPED_TRACE(s.Name());
    const std::string src = "data/src" + s.extension;
    test::TMemoryFileSystem fs;
    fs.Put(src, s.source);
    TDiskState start = fs.StartRecording();
    test::TRecordingSink sink;
    ConvertFile(src, src, sink, fs);
    const TBytes converted = fs.Get(src);
    std::vector<TDiskOp> ops = fs.recorded();
    // The journal's end: the seal written over, then its name removed.
    std::size_t removal = 0;
    while (removal < ops.size() && ops[removal].kind != TDiskOp::kRemove) ++removal;
    ASSERT_LT(removal, ops.size());
    std::size_t unseal = removal;
    while (unseal > 0 && !(ops[unseal].kind == TDiskOp::kWrite && ops[unseal].offset == 8))
      --unseal;
    ASSERT_GT(unseal, 0u);
    TDiskState cut = Replay(start, ops, unseal, std::vector<bool>(ops.size(), true), std::nullopt);
    ASSERT_EQ(cut.files.at(cut.names.at(src)), converted);

    test::TMemoryFileSystem first(cut);
    TDiskState before_rollback = first.StartRecording();
    test::TRecordingSink recovery;
    ASSERT_EQ(RecoverFile(src, recovery, first), TRecovery::kRolledBack);
    ASSERT_EQ(first.Get(src), s.source);
    for (const TImage& image : CrashImages(before_rollback, first.recorded(), random_, points_)) {
      SCOPED_TRACE(image.what);
      test::TMemoryFileSystem after(image.state);
      test::TRecordingSink again;
      ASSERT_NE(RecoverFile(src, again, after), TRecovery::kRefused);
      ASSERT_EQ(after.Get(src), s.source);
      EXPECT_FALSE(after.Exists(JournalPath(src)));
    }
  }
  std::cout << "[ crashes  ] during rollback: " << points_ << " crash points\n";
}

}  // namespace
}  // namespace kvt
