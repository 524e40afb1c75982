// SPDX-License-Identifier: MIT
// Wildcards as kvtconvert expands them on Windows, where no shell did: which names a pattern
// matches, and which arguments are patterns at all.
#include "wildcards.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace kvt {
namespace {

TEST(WildcardsTest, Matches) {
  struct {
    const char* pattern;
    const char* name;
    bool matches;
    bool ignore_case = false;  // as Windows matches names
  } cases[] = {
      {"*.img", "a.img", true},
      {"*.img", "a.imi", false},
      {"*.img", "a.img.bak", false},    // no 8.3 short-name surprises
      {"*.img", "A.IMG", false},        // case counts, as in a Unix shell
      {"*.img", ".hidden.img", false},  // hidden unless the pattern begins with "."
      {".*.img", ".hidden.img", true},
      {"?.img", "é.img", true},  // "?" is one character, not one byte of UTF-8
      {"??.img", "é.img", false},
      {"*", "данные.img", true},
      {"д*е.img", "данные.img", true},
      {"a*b*c", "aXbYbZc", true},  // back-tracking past an early match
      {"a*b*c", "aXbYc_", false},
      {"*", "", true},
      {"a?", "a", false},
      {"*.img", "SURVEY.IMG", true, true},
      {"*.IMG", "map.Img", true, true},
      {"S*Y.img", "survey.img", true, true},
      {"*.img", "a.imi", false, true},
      {"*.img", ".HIDDEN.IMG", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatches(c.pattern, c.name, c.ignore_case), c.matches)
        << c.pattern << " " << c.name << " " << c.ignore_case;
  }
}

TEST(WildcardsTest, ExpandsFileArgumentsOnly) {
  const std::map<std::string, std::vector<std::string>> folders = {
      {"", {"b.img", "a.img", "c.lay", ".h.img", "*.odd"}},
      {"data\\", {"x.imi", "y.imi"}},
  };
  TListFolder list = [&](const std::string& folder) -> std::optional<std::vector<std::string>> {
    auto it = folders.find(folder);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  };
  struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expanded;
    std::vector<std::string> unmatched;
    bool has_files;
  } cases[] = {
      {"sorted matches", {"*.img"}, {"a.img", "b.img"}, {}, true},
      {"folder kept as written", {"data\\*.imi"}, {"data\\x.imi", "data\\y.imi"}, {}, true},
      {"plain names stay", {"q.img", "c.lay"}, {"q.img", "c.lay"}, {}, true},
      {"options and the target stay",
       {"-q", "-o", "out*.img", "?.lay"},
       {"-q", "-o", "out*.img", "c.lay"},
       {},
       true},
      {"after --, patterns too", {"--", "-*"}, {"--"}, {"-*"}, false},
      {"no match", {"*.imi", "a.img"}, {"a.img"}, {"*.imi"}, true},
      {"nothing left", {"z*"}, {}, {"z*"}, false},
      {"missing folder", {"nowhere\\*.img"}, {}, {"nowhere\\*.img"}, false},
  };
  for (const auto& c : cases) {
    TExpandedArguments out = ExpandWildcards(c.args, list);
    EXPECT_EQ(out.args, c.expanded) << c.name;
    EXPECT_EQ(out.unmatched, c.unmatched) << c.name;
    EXPECT_EQ(out.has_files, c.has_files) << c.name;
  }
}

// Through the file interface, as the program lists folders: a folder part as written, with its
// separator, and one that is not there.
TEST(WildcardsTest, ListsRealFoldersThroughTheFileSystem) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kvt-wildcards-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  for (const char* name : {"b.img", "a.img", "c.lay", "sub/d.img"}) {
    std::ofstream(dir / name) << "x";
  }
  const std::string folder = dir.string() + static_cast<char>(fs::path::preferred_separator);
  TExpandedArguments out = ExpandWildcards({folder + "*.img", folder + "none\\*.img"},
                                           FolderLister(DefaultFileSystem()));
  EXPECT_EQ(out.args, (std::vector<std::string>{folder + "a.img", folder + "b.img"}));
  EXPECT_EQ(out.unmatched, std::vector<std::string>{folder + "none\\*.img"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvt
