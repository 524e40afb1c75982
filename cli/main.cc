#include <iostream>

#include "cli.h"

#if defined(_WIN32)

#include <algorithm>

#include "console_windows.h"
#include "wildcards.h"

// On Windows the arguments come from the wide command line, wildcards are expanded here (no
// shell did), and the output goes through the console's wide calls.
int main() {
  kvt::TConsoleOutput out(kvt::TStandardStream::kOut);
  kvt::TConsoleOutput err(kvt::TStandardStream::kErr);
  kvt::TExpandedArguments expanded = kvt::ExpandWildcards(kvt::WideArguments(), kvt::ListFolder);
  for (const std::string& pattern : expanded.unmatched) {
    err.stream() << "kvtconvert: " << pattern << ": no file matches\n";
  }
  err.stream().flush();
  if (!expanded.unmatched.empty() && !expanded.has_files) return kvt::kExitFailed;
  int status = kvt::RunCli(expanded.args,
                           {out.stream(), err.stream(), err.is_console(), err.takes_escapes()});
  return expanded.unmatched.empty() ? status : std::max(status, kvt::kExitFailed);
}

#else

#include <unistd.h>

#include <csignal>

int main(int argc, char** argv) {
  // A closed pipe on standard error (`2>&1 | head -1`) must not end a batch half-way: the write
  // fails instead, and the remaining files are still converted.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kvt::RunCli(args, {std::cout, std::cerr, ::isatty(2) != 0});
}

#endif
