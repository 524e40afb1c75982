#include <cstdio>
#include <iostream>

#include "cli.h"
#include "signals.h"

#if defined(_WIN32)
#include <io.h>
#define KVT_ISATTY _isatty
#else
#include <unistd.h>
#define KVT_ISATTY isatty
#endif

int main(int argc, char** argv) {
  kvt::InstallSignalHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kvt::RunCli(args, {std::cout, std::cerr, KVT_ISATTY(2) != 0});
  // Stopped by a signal, once the run in progress has put its files back: the status a shell
  // expects of a process that the signal ended. A signal that came once every file was converted
  // stopped nothing.
  int signal = kvt::ReceivedSignal();
  if (signal != 0 && status != kvt::kExitOk) return 128 + signal;
  return status;
}
