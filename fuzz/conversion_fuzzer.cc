// SPDX-License-Identifier: MIT
// Runs the engine on arbitrary bytes against the word-at-a-time model: every extension, in place
// and into a target, reads of any size, and optionally one call of the run disturbed or failed.
//
// An input is four bytes of settings followed by the file:
//   byte 0  bits 0-1: extension (.img, .imi, .lay, .img); bit 2: in place; bit 3: the target
//           exists beforehand; bit 4: a read size beyond any input's length (the whole file in
//           one read, as with the engine's own read size) instead of byte 1's
//   byte 1  read size: 2 + the byte
//   byte 2  bits 0-1: fault (error, write without progress, short transfer, interruption);
//           bit 2: for good
//   byte 3  the call the fault hits, from 1; 0 for none
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conversion.h"
#include "fault_file_system.h"
#include "journal.h"
#include "memory_file_system.h"
#include "word_model.h"

namespace {

using kvt::test::TBytes;
using kvt::test::TFault;

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "conversion_fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

void Check(const ::testing::AssertionResult& r, const char* what) { Check(r, what, r.message()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 1 << 16;
  if (size < 4 || size > kMaxInput) return 0;
  static const char* const kExtensions[] = {".img", ".imi", ".lay", ".img"};
  const std::string extension = kExtensions[data[0] & 3];
  const kvt::TSourceKind kind = extension == ".lay" ? kvt::skLay : kvt::skImg;
  const bool in_place = (data[0] & 4) != 0;
  const bool target_exists = (data[0] & 8) != 0;
  // Inputs are at most a few KiB (-max_len); the engine's own 1 MiB would only cost time.
  const kvt::TConvertOptions options{(data[0] & 16) != 0 ? kMaxInput : 2 + std::size_t{data[1]}};
  const TFault faults[] = {TFault::kError, TFault::kNoProgress, TFault::kShort,
                           TFault::kInterrupted};
  const kvt::test::TFaultPlan plan{data[3], faults[data[2] & 3], (data[2] & 4) != 0};
  const TBytes source(data + 4, data + size);

  const std::string src = "src" + extension;
  const std::string dst = in_place ? src : "dst" + extension;
  kvt::test::TMemoryFileSystem fs;
  fs.Put(src, source);
  if (!in_place && target_exists) fs.Put(dst, {1, 2, 3});
  kvt::test::TFaultyFileSystem faulty(fs, plan);
  kvt::test::TWatchingSink sink(faulty);
  bool threw = false;
  try {
    kvt::ConvertFile(src, dst, sink, faulty, options);
  } catch (const kvt::TIoError&) {
    threw = true;
  }
  const kvt::test::TModelRun model = kvt::test::RunWordModel(source, kind, in_place);

  Check(fs.open_count() == 0 && faulty.open_now() == 0, "a file left open");
  // Unknown permission bits, once, only leave the run's own files with the default ones.
  const bool permissions_once = !plan.for_good && plan.at >= 1 &&
                                plan.at <= faulty.calls().size() &&
                                faulty.calls()[plan.at - 1] == kvt::test::TFileOp::kPermissions;
  const bool failure =
      faulty.fired() && !permissions_once &&
      (plan.fault == TFault::kError || (plan.fault == TFault::kNoProgress && plan.for_good));
  if (!failure) {
    Check(!threw && sink.notices.empty(), "an undisturbed run failed");
    Check(fs.Get(src) == model.source, "the source differs from the model's");
    Check(fs.Get(dst) == model.target, "the target differs from the model's");
    Check(kvt::test::IsThinnedProgress(sink.progress, model.progress), "progress");
    return 0;
  }
  if (sink.incomplete > 0) {
    // The failure struck once the file was converted and on stable storage: reported converted,
    // with what failed, and converted it stays.
    Check(!threw && sink.notices.empty(), "a file converted also reported failed");
    kvt::test::TRecordingSink recovery;
    kvt::RecoverFile(src, recovery, fs);
    Check(fs.Get(dst) == model.target, "reported converted, but not converted");
    Check(!fs.Exists(kvt::JournalPath(src)), "a journal left behind");
    return 0;
  }
  Check(threw || !sink.notices.empty(), "a failure taken for success");
  if (!threw) {
    Check(sink.notices.size() == 1, "more than one notice");
    const std::string& text = sink.notices[0].first;
    Check(text == kvt::ui::kCannotOpenText + src || text == kvt::ui::kCannotOpenText + dst,
          "an unexpected notice:", text);
  }
  Check(!sink.progress_after_fault, "progress after the failure");
  Check(!sink.notice_while_open, "a notice while a file was held");
  // What the next run finds once it has rolled back what the failed one left: the file as it
  // was, or complete where the failure struck after the run had completed.
  kvt::test::TRecordingSink recovery;
  kvt::RecoverFile(src, recovery, fs);
  Check(!fs.Exists(kvt::JournalPath(src)), "a journal left behind");
  if (in_place) {
    Check(fs.Get(src) == source || fs.Get(src) == model.target,
          "an in-place file neither as it was nor converted");
  } else {
    Check(fs.Get(src) == source, "the source changed");
    const TBytes before = target_exists ? TBytes{1, 2, 3} : TBytes{};
    Check(!fs.Exists(dst) ? !target_exists : fs.Get(dst) == before || fs.Get(dst) == model.target,
          "a target neither as it was nor complete");
  }
  return 0;
}
