// SPDX-License-Identifier: MIT
// Runs conversions the way kvtconvert does, one after the other (SOURCE TARGET pairs; the same
// path twice converts in place), and prints what the benchmark script cannot see from outside:
// how many progress updates the runs made and the process's peak memory.
#include <sys/resource.h>

#include <cstdio>
#include <exception>

#include "conversion.h"

namespace {

class TCountingSink : public kvt::TConversionSink {
 public:
  void SetProgress(int) override { ++updates; }
  void ShowNotice(const kvt::TNotice& notice) override {
    std::fprintf(stderr, "notice: cannot convert %s\n", notice.path.c_str());
    failed = true;
  }
  int updates = 0;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: bench_convert SOURCE TARGET [SOURCE TARGET]...\n");
    return 2;
  }
  TCountingSink sink;
  try {
    for (int i = 1; i + 1 < argc; i += 2) kvt::ConvertFile(argv[i], argv[i + 1], sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("progress_updates=%d peak_rss_kib=%ld\n", sink.updates, usage.ru_maxrss);
  return sink.failed ? 1 : 0;
}
