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
  std::vector<std::string> args(argv + 1, argv + argc);
  return kvt::RunCli(args, {std::cout, std::cerr, KVT_ISATTY(2) != 0});
}
