// SPDX-License-Identifier: MIT
// Every call that a run makes to the file interface, disturbed in turn: failed once and for good,
// cut short, interrupted by a signal, stalled as on a full device. A failure must be reported and
// never taken for success, leave no file open, leave a separate source as it was, and leave an
// in-place file changed nowhere but in whole header blocks and the checksum word. A disturbance
// that the file interface allows (short transfers, interruptions, one write that moves nothing)
// must give exactly the bytes of an undisturbed run.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "fault_file_system.h"
#include "header_block.h"
#include "journal.h"
#include "memory_file_system.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::Noise;
using test::TBytes;
using test::Text;
using test::TFault;
using test::TFileOp;

struct TScenario {
  std::string fixture;
  TBytes source;
  std::string extension;
  TSourceKind kind;
  bool in_place;
  std::size_t chunk_size;
  bool backup = false;  // in place, the original kept beside the file (-b)

  std::string Name() const {
    std::ostringstream s;
    s << fixture << extension << (in_place ? " in place" : " into a target") << ", chunk "
      << chunk_size << (backup ? ", with a backup" : "");
    return s.str();
  }
};

std::vector<TScenario> Scenarios(const std::vector<std::size_t>& chunk_sizes) {
  const std::pair<const char*, TBytes> fixtures[] = {
      // A marker at the start, one at an odd offset (no marker), "MH" "MH" "GO", two blocks in a
      // row, and a block cut short by the end of the file.
      {"markers", Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(31, 2), Text("MHGO"),
                        Noise(HeaderBlockSize, 3), Text("y"), Text("MHMHGO"), Noise(40, 4),
                        Text("MHGO"), Noise(HeaderBlockSize, 5), Text("MHGO"),
                        Noise(HeaderBlockSize, 6), Noise(60, 7), Text("MHGO"), Noise(50, 8)})},
      {"no marker", Noise(301, 9)},
      {"one byte", {0x5A}},
      {"empty", {}},
  };
  const std::pair<const char*, TSourceKind> extensions[] = {
      {".img", skImg}, {".imi", skImg}, {".lay", skLay}};
  std::vector<TScenario> scenarios;
  for (const auto& [fixture, bytes] : fixtures) {
    for (const auto& [extension, kind] : extensions) {
      for (bool in_place : {true, false}) {
        for (std::size_t chunk : chunk_sizes) {
          scenarios.push_back({fixture, bytes, extension, kind, in_place, chunk});
          if (in_place && fixture == std::string("markers")) {
            scenarios.push_back({fixture, bytes, extension, kind, in_place, chunk, true});
          }
        }
      }
    }
  }
  return scenarios;
}

// Where a run's files live: in memory, or on disk through the platform's file system.
class TBackend {
 public:
  virtual ~TBackend() = default;
  virtual TFileSystem& fs() = 0;
  // Called before each run.
  virtual void Reset() {}
  virtual std::string Path(const std::string& name) = 0;
  virtual void Put(const std::string& path, const TBytes& bytes) = 0;
  virtual TBytes Get(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual void Remove(const std::string& path) = 0;
  // Whether something below the engine still holds a file (a descriptor, a lock).
  virtual bool Holds(const std::string& path) = 0;
};

class TMemoryBackend : public TBackend {
 public:
  TFileSystem& fs() override { return *fs_; }
  void Reset() override { fs_ = std::make_unique<test::TMemoryFileSystem>(); }
  std::string Path(const std::string& name) override { return name; }
  void Put(const std::string& path, const TBytes& bytes) override { fs_->Put(path, bytes); }
  TBytes Get(const std::string& path) override { return fs_->Get(path); }
  bool Exists(const std::string& path) override { return fs_->Exists(path); }
  void Remove(const std::string& path) override { fs_->Remove(path); }
  bool Holds(const std::string&) override { return fs_->open_count() != 0; }

 private:
  std::unique_ptr<test::TMemoryFileSystem> fs_ = std::make_unique<test::TMemoryFileSystem>();
};

class TDiskBackend : public TBackend {
 public:
  TDiskBackend() : open_descriptors_(OpenDescriptors()) {}
  TFileSystem& fs() override { return DefaultFileSystem(); }
  std::string Path(const std::string& name) override { return dir_.Path(name); }
  void Put(const std::string& path, const TBytes& bytes) override { test::WriteBytes(path, bytes); }
  TBytes Get(const std::string& path) override { return test::ReadBytes(path); }
  bool Exists(const std::string& path) override { return std::filesystem::exists(path); }
  void Remove(const std::string& path) override { std::filesystem::remove(path); }
  bool Holds(const std::string& path) override {
    if (OpenDescriptors() != open_descriptors_) return true;
    // A file still held by a run cannot be opened by another.
    TOpenResult again = DefaultFileSystem().OpenExisting(path);
    if (!again.file) return true;
    again.file->Close();
    return false;
  }

 private:
  // The process's open descriptors where the system lists them (Linux), else -1.
  static int OpenDescriptors() {
#if defined(_WIN32)
    // Under wine a path like this would name the emulator's own descriptors.
    return -1;
#endif
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return -1;
    return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
  }

  test::TTempDir dir_;
  int open_descriptors_;
};

// What one run left behind.
struct TRun {
  bool threw = false;
  int error = 0;
  int incomplete = 0;  // reported converted, with what failed after that
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<int> progress;
  bool progress_after_fault = false;
  bool notice_while_open = false;
  bool fired = false;
  int open_now = 0;
  bool held = false;
  std::vector<TFileOp> calls;
  TBytes source;
  TBytes target;
  bool scratch_left = false;     // a journal or temporary file left behind
  std::optional<TBytes> backup;  // the backup, where there is one
  bool backup_scratch_left = false;
  TBytes recovered;              // the source once a later run has rolled back what was left
  bool recovered_clean = false;  // and nothing was left behind after that
};

class TSweep {
 public:
  TSweep(TBackend& backend, const TScenario& scenario)
      : backend_(backend),
        s_(scenario),
        model_(test::RunWordModel(s_.source, s_.kind, s_.in_place)),
        src_(backend.Path("src" + s_.extension)),
        dst_(s_.in_place ? src_ : backend.Path("dst" + s_.extension)) {}

  TRun Run(test::TFaultPlan plan) {
    backend_.Reset();
    backend_.Remove(src_ + "~");
    // Temporary files that an earlier run's failing removal left: a run would find them and
    // remove them first, and its calls would not be those of the undisturbed run.
    backend_.Remove(TemporaryPath(src_ + "~"));
    if (!s_.in_place) backend_.Remove(TemporaryPath(dst_));
    backend_.Put(src_, s_.source);
    if (!s_.in_place) backend_.Put(dst_, Noise(70, 11));  // an existing target, to be emptied
    test::TFaultyFileSystem faulty(backend_.fs(), plan);
    test::TWatchingSink sink(faulty);
    TRun run;
    try {
      TConvertOptions options{.chunk_size = s_.chunk_size};
      if (s_.backup) options.backup_suffix = "~";
      ConvertFile(src_, dst_, sink, faulty, options);
    } catch (const TIoError& e) {
      run.threw = true;
      run.error = e.code();
    }
    run.notices = sink.notices;
    run.incomplete = sink.incomplete;
    run.progress = sink.progress;
    run.progress_after_fault = sink.progress_after_fault;
    run.notice_while_open = sink.notice_while_open;
    run.fired = faulty.fired();
    run.open_now = faulty.open_now();
    run.held = backend_.Holds(src_) || (!s_.in_place && backend_.Holds(dst_));
    run.calls = faulty.calls();
    run.source = backend_.Get(src_);
    if (!s_.in_place) run.target = backend_.Get(dst_);
    std::string scratch = s_.in_place ? JournalPath(src_) : TemporaryPath(dst_);
    run.scratch_left = backend_.Exists(scratch);
    if (backend_.Exists(src_ + "~")) run.backup = backend_.Get(src_ + "~");
    run.backup_scratch_left = backend_.Exists(TemporaryPath(src_ + "~"));
    // What the next run that opens the file finds: a journal left by a failed rollback is rolled
    // back then.
    test::TRecordingSink recovery;
    RecoverFile(src_, recovery, backend_.fs());
    run.recovered = backend_.Get(src_);
    run.recovered_clean = !backend_.Exists(JournalPath(src_));
    return run;
  }

  // A run that must come out exactly as the undisturbed one.
  void ExpectIntact(const TRun& run, const std::string& what) {
    SCOPED_TRACE(s_.Name() + ", " + what);
    EXPECT_FALSE(run.threw) << "error " << run.error;
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(run.source, model_.source);
    if (!s_.in_place) {
      EXPECT_EQ(run.target, model_.target);
    }
    EXPECT_TRUE(test::IsThinnedProgress(run.progress, model_.progress));
    EXPECT_EQ(run.open_now, 0);
    EXPECT_FALSE(run.held);
    if (s_.backup) {
      EXPECT_EQ(run.backup, s_.source) << "no backup, or not the original";
      EXPECT_FALSE(run.backup_scratch_left);
    }
  }

  // A run that met a failure once its file was converted and on stable storage: reported
  // converted, once, with what failed; converted, and still so once the next run looked beside it.
  void ExpectConvertedWithWarning(const TRun& run, const std::string& what) {
    SCOPED_TRACE(s_.Name() + ", " + what);
    EXPECT_FALSE(run.threw) << "a file converted reported failed, error " << run.error;
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(run.incomplete, 1) << "what failed was not said";
    EXPECT_EQ(run.open_now, 0) << "a file left open";
    EXPECT_FALSE(run.held) << "a file left held";
    EXPECT_EQ(s_.in_place ? run.source : run.target, model_.target);
    if (s_.in_place) {
      EXPECT_EQ(run.recovered, model_.target) << "put back after it was reported converted";
      EXPECT_TRUE(run.recovered_clean) << "the journal left behind";
    }
  }

  // A run that met a failure. `complete` allows the run to have completed before it failed: the
  // failure struck after the converted file had taken the target's name, or after the journal
  // of the converted file was removed. `rolled_back`: the run itself had to put everything back,
  // its failure being one that goes away.
  void ExpectSafeFailure(const TRun& run, int expected_error, const std::string& what,
                         bool complete, bool rolled_back) {
    SCOPED_TRACE(s_.Name() + ", " + what);
    ASSERT_TRUE(run.threw || !run.notices.empty()) << "the failure was taken for success";
    EXPECT_EQ(run.incomplete, 0);
    if (run.threw) {
      EXPECT_EQ(run.error, expected_error) << "another error than the one that happened";
      EXPECT_TRUE(run.notices.empty());
    } else {
      ASSERT_EQ(run.notices.size(), 1u);
      const std::string& text = run.notices[0].first;
      EXPECT_TRUE(text == ui::kCannotOpenText + src_ || text == ui::kCannotOpenText + dst_ ||
                  (s_.backup && text == ui::kCannotOpenText + src_ + "~"))
          << text;
      EXPECT_EQ(run.notices[0].second, ui::kNoticeCaption);
    }
    EXPECT_FALSE(run.progress_after_fault) << "progress reported after the failure";
    EXPECT_FALSE(run.notice_while_open) << "a file held while the notice was shown";
    EXPECT_EQ(run.open_now, 0) << "a file left open";
    EXPECT_FALSE(run.held) << "a file left held";
    auto before_or_after = [&](const TBytes& before, const TBytes& bytes) {
      return bytes == before || (complete && bytes == model_.target);
    };
    if (s_.in_place) {
      if (rolled_back) {
        EXPECT_TRUE(before_or_after(s_.source, run.source)) << "not put back by the run";
        EXPECT_FALSE(run.scratch_left) << "the journal left behind";
      }
      EXPECT_TRUE(before_or_after(s_.source, run.recovered)) << "not put back";
      EXPECT_TRUE(run.recovered_clean) << "the journal left behind";
      // A backup left is the original; a run that put everything back took its backup away.
      if (run.backup) {
        EXPECT_EQ(*run.backup, s_.source) << "a backup that is not the original";
      }
      if (rolled_back && !complete) {
        EXPECT_FALSE(run.backup) << "the backup of a file put back left behind";
        EXPECT_FALSE(run.backup_scratch_left) << "the backup's temporary file left behind";
      }
    } else {
      EXPECT_EQ(run.source, s_.source) << "the source changed";
      EXPECT_TRUE(before_or_after(Noise(70, 11), run.target)) << "the target changed";
      if (rolled_back) {
        EXPECT_FALSE(run.scratch_left) << "the temporary file left behind";
      }
    }
  }

 private:
  TBackend& backend_;
  const TScenario& s_;
  test::TModelRun model_;
  std::string src_;
  std::string dst_;
};

// How many calls were disturbed, by kind of call.
class TTally {
 public:
  void Add(TFileOp op) {
    ++by_op_[static_cast<int>(op)];
    ++total_;
  }
  int total() const { return total_; }
  std::string Show() const {
    std::ostringstream s;
    s << total_ << " (";
    const char* sep = "";
    for (int op = 0; op < test::kFileOpCount; ++op) {
      if (by_op_[op] == 0) continue;
      s << sep << test::FileOpName(static_cast<TFileOp>(op)) << " " << by_op_[op];
      sep = ", ";
    }
    s << ")";
    return s.str();
  }

 private:
  std::array<int, test::kFileOpCount> by_op_{};
  int total_ = 0;
};

struct TPlanKind {
  TFault fault;
  bool for_good;
  int expected_error;  // for failures
};

// Failures: an error once, an error for good, a device that stays full.
constexpr TPlanKind kFailures[] = {
    {TFault::kError, false, test::kInjectedError},
    {TFault::kError, true, test::kInjectedError},
    {TFault::kNoProgress, true, kDiskFull},
};
// What the file interface allows and a run must ride over.
constexpr TPlanKind kDisturbances[] = {
    {TFault::kShort, false, 0},
    {TFault::kInterrupted, false, 0},
    {TFault::kNoProgress, false, 0},
};

std::string Describe(std::size_t at, TFileOp op, const TPlanKind& kind) {
  std::ostringstream s;
  s << test::FaultName(kind.fault) << (kind.for_good ? " for good" : " once") << " from call " << at
    << " (" << test::FileOpName(op) << ")";
  return s.str();
}

// Disturbs each call of each scenario in turn; returns a line with the counts.
std::string SweepAll(TBackend& backend, const std::vector<TScenario>& scenarios) {
  TTally failures, disturbances;
  for (const TScenario& scenario : scenarios) {
    TSweep sweep(backend, scenario);
    TRun clean = sweep.Run({});
    sweep.ExpectIntact(clean, "undisturbed");
    const std::vector<TFileOp>& calls = clean.calls;
    // From the rename of the temporary file over the target, or the removal of the journal, on,
    // the file is complete. In place, a failure after the write over the journal's seal leaves
    // the file converted, and says so; into a target, from the close that follows the flush of
    // the new name.
    std::size_t completed_at = calls.size() + 1;
    for (std::size_t at = 1; at <= calls.size(); ++at) {
      TFileOp op = calls[at - 1];
      if (op == (scenario.in_place ? TFileOp::kRemove : TFileOp::kRename)) completed_at = at;
    }
    // In place, the journal's end begins with the write over its seal, the last write before its
    // removal.
    std::size_t unsealed_at = completed_at;
    if (scenario.in_place) {
      while (unsealed_at > 1 && calls[unsealed_at - 1] != TFileOp::kWrite) --unsealed_at;
    }
    for (std::size_t at = 1; at <= calls.size(); ++at) {
      TFileOp op = calls[at - 1];
      for (const TPlanKind& kind : kFailures) {
        if (!test::Applies(kind.fault, op)) continue;
        TRun run = sweep.Run({at, kind.fault, kind.for_good});
        EXPECT_TRUE(run.fired) << Describe(at, op, kind);
        if (op == TFileOp::kPermissions && !kind.for_good) {
          // Unknown permission bits only leave the run's own files with the default ones.
          sweep.ExpectIntact(run, Describe(at, op, kind));
        } else {
          // A failing rename leaves the old target; a failing write over the seal is rolled back.
          bool complete = at > completed_at;
          // A file that nothing changes has no seal to write over: it is complete only once its
          // journal is removed.
          const bool changes = clean.source != scenario.source;
          if ((scenario.in_place && (changes ? at > unsealed_at : complete)) ||
              (!scenario.in_place && complete && run.incomplete > 0)) {
            sweep.ExpectConvertedWithWarning(run, Describe(at, op, kind));
          } else {
            sweep.ExpectSafeFailure(run, kind.expected_error, Describe(at, op, kind), complete,
                                    !kind.for_good);
          }
        }
        failures.Add(op);
      }
      for (const TPlanKind& kind : kDisturbances) {
        if (!test::Applies(kind.fault, op)) continue;
        TRun run = sweep.Run({at, kind.fault, kind.for_good});
        EXPECT_TRUE(run.fired) << Describe(at, op, kind);
        sweep.ExpectIntact(run, Describe(at, op, kind));
        disturbances.Add(op);
      }
      if (::testing::Test::HasFailure()) return "stopped at the first scenario that failed";
    }
    // Every call of the run cut short, or interrupted once before it goes through.
    for (TFault fault : {TFault::kShort, TFault::kInterrupted}) {
      sweep.ExpectIntact(sweep.Run({1, fault, true}),
                         std::string(test::FaultName(fault)) + " at every call");
    }
    // Past the last call nothing is disturbed: the sweep covered the whole run.
    TRun beyond = sweep.Run({calls.size() + 1, TFault::kError, true});
    EXPECT_FALSE(beyond.fired);
    sweep.ExpectIntact(beyond, "nothing disturbed");
  }
  return std::to_string(failures.total() + disturbances.total()) + " injection points: failures " +
         failures.Show() + "; disturbances " + disturbances.Show();
}

TEST(FaultInjectionTest, EveryCallInMemory) {
  TMemoryBackend backend;
  std::string counts = SweepAll(backend, Scenarios({32, TConvertOptions{}.chunk_size}));
  std::cout << "[ faults   ] in memory: " << counts << "\n";
  RecordProperty("injection_points", counts);
}

TEST(FaultInjectionTest, EveryCallOnDisk) {
  TDiskBackend backend;
  std::string counts = SweepAll(backend, Scenarios({32}));
  std::cout << "[ faults   ] on disk: " << counts << "\n";
  RecordProperty("injection_points", counts);
}

// The check that the sweeps rely on for in-place files must tell a cut-off run from a damaging one.
TEST(FaultInjectionTest, CutOffCheckCatchesStrayChanges) {
  TBytes original = Join({Text("ab"), Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(20, 2)});
  test::TModelRun model = test::RunWordModel(original, skImg, true);
  ASSERT_EQ(model.blocks, std::vector<std::size_t>{6});
  TBytes rewritten = original;  // the block rewritten, no checksum yet
  std::copy_n(model.target.begin() + 6, HeaderBlockSize, rewritten.begin() + 6);
  auto changed = [](TBytes b, std::size_t at) {
    b[at] ^= 0xFF;
    return b;
  };
  TBytes half = original;
  std::copy_n(rewritten.begin() + 6, 40, half.begin() + 6);
  struct {
    const char* name;
    TBytes result;
    bool whole_blocks;
    bool safe;
  } cases[] = {
      {"untouched", original, true, true},
      {"complete", model.target, true, true},
      {"block rewritten, no checksum", rewritten, true, true},
      {"half a block, torn writes allowed", half, false, true},
      {"half a block", half, true, false},
      {"a byte before the block", changed(original, 1), false, false},
      {"a marker byte", changed(rewritten, 3), false, false},
      {"a byte behind the block", changed(model.target, 90), false, false},
      {"shorter", TBytes(original.begin(), original.end() - 2), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(test::IsCutOffInPlaceResult(original, model.target, model.blocks,
                                                            skImg, c.result, c.whole_blocks)),
              c.safe)
        << c.name;
  }
}

// A target that is the source under another name is told apart by the source's identity and, on
// disk, also by the lock the run holds on the source. Where locks do not exclude the same process
// (flock emulated on NFS) the identity is the only guard, so when it cannot be had the target is
// not opened at all.
TEST(FaultInjectionTest, UnknownIdentityNeverEmptiesTheSource) {
  test::TTempDir dir;
  std::string source = dir.Path("a.img");
  std::string link = dir.Path("link.img");
  TBytes bytes = Join({Text("MHGO"), Noise(HeaderBlockSize + 40, 3)});
  test::WriteBytes(source, bytes);
  std::filesystem::create_hard_link(source, link);
  test::TFaultyFileSystem faulty(DefaultFileSystem(), {});
  test::TRecordingSink probe;
  ConvertFile(source, link, probe, faulty);  // refused: the same file
  std::size_t identity_call = 0;
  for (std::size_t i = 0; i < faulty.calls().size(); ++i) {
    if (faulty.calls()[i] == TFileOp::kIdentity) identity_call = i + 1;
  }
  ASSERT_NE(identity_call, 0u);

  test::TFaultyFileSystem unknown(DefaultFileSystem(), {identity_call, TFault::kError, false});
  test::TRecordingSink sink;
  ConvertFile(source, link, sink, unknown);
  EXPECT_EQ(test::ReadBytes(source), bytes);
  ASSERT_EQ(sink.notices.size(), 1u);
  EXPECT_EQ(sink.notices[0].first, ui::kCannotOpenText + link);
  EXPECT_EQ(unknown.open_now(), 0);
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// A batch whose shared flush fails: every file of it is reported with the error, and is back as
// it was once the batch ended; or, where the flush that failed followed a file's rewrite (its
// journal ended), reported converted with what failed, and converted; a target renamed, but not
// known to be durable, is reported with the error.
TEST(FaultInjectionTest, SharedFlushThatFailsFailsTheWholeBatch) {
  const TBytes bytes = Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(41, 2)});
  const struct {
    std::string source, target;
  } files[] = {{"a.img", "a.img"}, {"b.lay", "b.lay"}, {"c.imi", "out/c.imi"}};
  // The three stages: journals and temporary files written; files rewritten and targets renamed;
  // journals unsealed and removed.
  for (int fail_from = 1; fail_from <= 3; ++fail_from) {
    SCOPED_TRACE("the shared flush fails from call " + std::to_string(fail_from));
    test::TMemoryFileSystem memory;
    std::vector<TBatchItem> items;
    test::TRecordingSink sink;
    for (const auto& f : files) {
      memory.Put(f.source, bytes);
      items.push_back({f.source, f.target, &sink});
    }
    test::TFailingSharedFlush fs(memory, fail_from);
    std::vector<std::exception_ptr> results = ConvertBatch(items, fs);
    EXPECT_TRUE(sink.notices.empty());
    // Once a file is converted into its target, the stage after it has nothing to flush.
    const bool last = fail_from == 3;
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].source);
      bool in_place = items[i].source == items[i].target;
      if (!in_place && fail_from > 2) {
        EXPECT_FALSE(results[i]);
        continue;
      }
      const TBytes converted =
          test::RunWordModel(bytes, *SourceKindOf(items[i].source), in_place).target;
      if (in_place && last) {
        EXPECT_FALSE(results[i]) << "a file converted reported failed";
        EXPECT_EQ(memory.Get(items[i].source), converted);
        EXPECT_FALSE(memory.Exists(JournalPath(items[i].source)));
        continue;
      }
      ASSERT_TRUE(results[i]) << "the failure was taken for success";
      try {
        std::rethrow_exception(results[i]);
      } catch (const TIoError& e) {
        EXPECT_EQ(e.code(), test::kBusy);
        EXPECT_EQ(e.operation(), TFileOperation::kFlush);
      }
      if (in_place) {
        EXPECT_EQ(memory.Get(items[i].source), bytes);
      } else if (fail_from == 1) {
        EXPECT_FALSE(memory.Exists(items[i].target));
      } else {
        // Renamed, but not known to be durable: said, as for a single file.
        EXPECT_EQ(memory.Get(items[i].target), converted);
      }
      EXPECT_FALSE(memory.Exists(JournalPath(items[i].source)));
      EXPECT_FALSE(memory.Exists(TemporaryPath(items[i].target)));
    }
    // Each file converted in place whose last flush failed is told so, once.
    EXPECT_EQ(sink.incomplete.size(), last ? 2u : 0u);
    EXPECT_EQ(memory.open_count(), 0);
  }
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// Three batches one after another, every call of theirs failing in turn, once and for good: every
// file reported converted is, and stays so once the next run has looked beside it; every other
// file is converted or as it was once that run has put back what was left; no journal ever turns
// up beside a file it does not belong to. The second batch holds only a .lay file with nothing to
// change.
TEST(FaultInjectionTest, EveryCallOfBatchesOneAfterAnother) {
  const TBytes bytes = Join({Text("MHGO"), Noise(HeaderBlockSize, 1), Noise(41, 2), Text("MHGO"),
                             Noise(HeaderBlockSize, 3)});
  const TBytes unmarked = Noise(300, 4);
  const std::vector<std::string> names = {"a/two.lay",  "a/one.img",   "a/plain.lay",
                                          "b/five.lay", "b/three.imi", "b/four.img"};
  auto original = [&](const std::string& name) { return name == "a/plain.lay" ? unmarked : bytes; };
  auto run = [&](test::TMemoryFileSystem& memory, const test::TFaultPlan& plan,
                 std::vector<std::exception_ptr>& results) {
    for (const std::string& name : names) memory.Put(name, original(name));
    test::TFaultyFileSystem faulty(memory, plan);
    std::vector<test::TRecordingSink> sinks(names.size());
    std::vector<TBatchItem> items;
    for (std::size_t i = 0; i < names.size(); ++i) items.push_back({names[i], names[i], &sinks[i]});
    results.clear();
    for (auto [first, count] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{3, 3}}) {
      std::vector<std::exception_ptr> batch =
          ConvertBatch(std::span(items).subspan(static_cast<std::size_t>(first),
                                                static_cast<std::size_t>(count)),
                       faulty);
      results.insert(results.end(), batch.begin(), batch.end());
    }
    // A refusal counts as a failure.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!sinks[i].notices.empty() && !results[i]) results[i] = std::make_exception_ptr(0);
    }
    return faulty.calls().size();
  };
  auto converted = [&](const std::string& name) {
    return test::RunWordModel(original(name), *SourceKindOf(name), true).target;
  };
  std::vector<std::exception_ptr> results;
  test::TMemoryFileSystem clean;
  const std::size_t calls = run(clean, {}, results);
  for (const std::string& name : names) {
    ASSERT_EQ(clean.Get(name), converted(name));
    ASSERT_FALSE(clean.Exists(JournalPath(name)));
  }
  for (std::size_t at = 1; at <= calls; ++at) {
    for (bool for_good : {false, true}) {
      SCOPED_TRACE("error " + std::string(for_good ? "for good" : "once") + " from call " +
                   std::to_string(at));
      test::TMemoryFileSystem memory;
      run(memory, {at, TFault::kError, for_good}, results);
      EXPECT_EQ(memory.open_count(), 0);
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        test::TRecordingSink recovery;
        ASSERT_NE(RecoverFile(names[i], recovery, memory), TRecovery::kRefused);
        EXPECT_FALSE(memory.Exists(JournalPath(names[i])));
        const TBytes& now = memory.Get(names[i]);
        if (!results[i]) {
          EXPECT_EQ(now, converted(names[i])) << "reported converted";
        } else {
          EXPECT_TRUE(now == original(names[i]) || now == converted(names[i]))
              << "neither original nor converted";
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kvt
