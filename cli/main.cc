// SPDX-License-Identifier: MIT
#include <iostream>

#include "cli.h"
#include "signals.h"

#if defined(_WIN32)

#include <algorithm>

#include "console_windows.h"
#include "wildcards.h"

// On Windows the arguments come from the wide command line, wildcards are expanded here (no
// shell did), without regard to case as Windows matches names, and the output goes through the
// console's wide calls.
int main() {
  kvt::InstallSignalHandlers();
  kvt::TConsoleOutput out(kvt::TStandardStream::kOut);
  kvt::TConsoleOutput err(kvt::TStandardStream::kErr);
  kvt::TExpandedArguments expanded =
      kvt::ExpandWildcards(kvt::WideArguments(), kvt::FolderLister(kvt::DefaultFileSystem()), true);
  for (const std::string& pattern : expanded.unmatched) {
    err.stream() << "kvtconvert: " << pattern << ": no file matches\n";
  }
  err.stream().flush();
  if (!expanded.unmatched.empty() && !expanded.has_files) return kvt::kExitFailed;
  int status =
      kvt::RunCli(expanded.args, {out.stream(), err.stream(), err.is_console(), err.takes_escapes(),
                                  out.is_console(), [&err] { return err.columns(); }});
  // Stopped by Ctrl-C, once the run in progress has put its files back.
  if (int signal = kvt::ReceivedSignal()) return 128 + signal;
  return expanded.unmatched.empty() ? status : std::max(status, kvt::kExitFailed);
}

#else

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

int main(int argc, char** argv) {
  kvt::InstallSignalHandlers();
  // Files are converted in batches that hold a few hundred files open at once: the soft limit on
  // open files, often 1024, is raised to what the system allows.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int status =
      kvt::RunCli(args, {std::cout, std::cerr, ::isatty(2) != 0, true, ::isatty(1) != 0, [] {
                           struct winsize size {};
                           if (::ioctl(2, TIOCGWINSZ, &size) != 0) return std::size_t{0};
                           return std::size_t{size.ws_col};
                         }});
  // Stopped by a signal, once the run in progress has put its files back: the status a shell
  // expects of a process that the signal ended. A signal that came once every file was converted
  // stopped nothing.
  int signal = kvt::ReceivedSignal();
  if (signal != 0 && status != kvt::kExitOk) return 128 + signal;
  return status;
}

#endif
