// SPDX-License-Identifier: MIT
// Writes kvtconvert's bash completion, made from its table of options, to the file named: run by
// the build, so that the completion installed offers the options of the program beside it.
#include <cstdio>
#include <fstream>

#include "options.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << kvt::cli_detail::BashCompletion();
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
