// SPDX-License-Identifier: MIT
#include "form_design.h"

#include <gtest/gtest.h>

namespace kvt::ui {
namespace {

// Checks three texts meant for the user: an error report that gains a full stop only when its last
// character sorts after one, a title derived from a program's path, and the fixed information
// text.
TEST(FormDesignTest, ErrorReportAddsAFullStopAfterLettersAndDigits) {
  struct {
    const char* description;
    const char* expected;
  } cases[] = {
      {"Disk full", "Disk full."},
      {"I/O error 28", "I/O error 28."},
      {"Done.", "Done."},
      {"Stop!", "Stop!"},
      {"Odd (really)", "Odd (really)"},
      {"trailing blank ", "trailing blank "},
      {"slash/", "slash/."},  // "/" sorts after "."
      {"dash-", "dash-"},     // "-" sorts before it
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorReportText(c.description), c.expected);
}

// The folder part goes at either kind of slash, the rest is cut at the first dot, and letters
// after the first are lowered: KVT110CONVERT.EXE gives Kvt110convert.
TEST(FormDesignTest, ApplicationTitleComesFromTheProgramFile) {
  struct {
    const char* program_file;
    const char* expected;
  } cases[] = {
      {"KVT110convert.exe", "Kvt110convert"},
      {"KVT110convert", "Kvt110convert"},
      {"/usr/bin/KVT110convert", "Kvt110convert"},
      {"C:\\Program Files\\KVT\\KVT110CONVERT.EXE", "Kvt110convert"},
      {"my.tool.v2.exe", "my"},            // cut at the first dot
      {"kvt", "kvt"},                      // the first letter stays as it is, even lower case
      {"\xc3\x89TAT.exe", "\xc3\x89tat"},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(ApplicationTitle(c.program_file), c.expected);
}

TEST(FormDesignTest, InfoTextIsFourLinesEndedByCrLf) {
  std::string text = kInfoText;
  std::size_t lines = 0;
  // Each search resumes two characters on, past the CR LF just found, so none is counted twice.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, 4u);
  // A reverse search limited to position 0 can match only at the start, so a result of 0 means the
  // text begins with this line and a blank one.
  EXPECT_EQ(text.rfind("Converts *.img, *.imi or *.lay files created with KVT1.10 and KVT2.00 to "
                       "Magellan acceptable format\r\n\r\n",
                       0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
}  // namespace kvt::ui
