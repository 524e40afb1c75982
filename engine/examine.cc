// SPDX-License-Identifier: MIT
#include "examine.h"

#include "scan.h"

namespace kvt {
namespace {

// Looking reports no progress.
class TQuietSink : public TConversionSink {
 public:
  void SetProgress(int) override {}
  void ShowNotice(const TNotice&) override {}
};

}  // namespace

TExamination ExamineFile(TFile& file, TSourceKind kind) {
  SeekOrThrow(file, 0, TSeekOrigin::kBegin);
  TQuietSink quiet;
  // The scan of a conversion into a target, which reads to the end of the file whatever its size
  // said; told only to look.
  TRun scan(quiet, file, nullptr, nullptr, kind, SizeOrThrow(file), std::size_t{1} << 20);
  scan.LookOnly();
  scan.Scan();
  TExamination result;
  result.size = scan.bytes_read();
  result.blocks = scan.blocks();
  result.checksum_holds = scan.ChecksumHeld();
  return result;
}

}  // namespace kvt
