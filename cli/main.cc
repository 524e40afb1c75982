#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli.h"

#if defined(_WIN32)
#include <io.h>
#define KVT_ISATTY _isatty
#else
#include <unistd.h>
#define KVT_ISATTY isatty
#endif

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // A closed pipe on standard error (`2>&1 | head -1`) must not end a batch half-way: the write
  // fails instead, and the remaining files are still converted.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return kvt::RunCli(args, {std::cout, std::cerr, KVT_ISATTY(2) != 0});
}
