// SPDX-License-Identifier: MIT
#include "wildcards.h"

#include <algorithm>

namespace kvt {
namespace {

// The end of the UTF-8 character that starts at `i`: its continuation bytes belong to it.
std::size_t NextCharacter(const std::string& text, std::size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

char Folded(char c, bool ignore_case) {
  return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Matches(const std::string& pattern, std::size_t p, const std::string& name, std::size_t n,
             bool ignore_case) {
  // Iterative, with one back-track point for the latest "*": linear enough for file names.
  std::size_t star = std::string::npos;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = NextCharacter(name, n);
    } else if (p < pattern.size() &&
               Folded(pattern[p], ignore_case) == Folded(name[n], ignore_case)) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star;
      n = star_name = NextCharacter(name, star_name);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// Where the last part of a path begins: after the last "\" or "/", or after "C:".
std::size_t LastPartStart(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) return slash + 1;
#if defined(_WIN32)
  if (path.size() >= 2 && path[1] == ':') return 2;
#endif
  return 0;
}

}  // namespace

bool WildcardMatches(const std::string& pattern, const std::string& name, bool ignore_case) {
  if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  return Matches(pattern, 0, name, 0, ignore_case);
}

TExpandedArguments ExpandWildcards(const std::vector<std::string>& args,
                                   const TListFolder& list_folder, bool ignore_case) {
  TExpandedArguments out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool is_file = options_ended || arg.size() < 2 || arg[0] != '-';
    if (!is_file) {
      out.args.push_back(arg);
      if (arg == "--") options_ended = true;
      // The target of -o is a name to create, not a pattern.
      if ((arg == "-o" || arg == "--output") && i + 1 < args.size()) out.args.push_back(args[++i]);
      continue;
    }
    std::size_t start = LastPartStart(arg);
    std::string folder = arg.substr(0, start);
    std::string pattern = arg.substr(start);
    if (!HasWildcard(pattern)) {
      out.args.push_back(arg);
      out.has_files = true;
      continue;
    }
    std::vector<std::string> matches;
    if (std::optional<std::vector<std::string>> names = list_folder(folder)) {
      for (const std::string& name : *names) {
        if (WildcardMatches(pattern, name, ignore_case)) matches.push_back(folder + name);
      }
    }
    if (matches.empty()) {
      out.unmatched.push_back(arg);
      continue;
    }
    std::sort(matches.begin(), matches.end());
    out.args.insert(out.args.end(), matches.begin(), matches.end());
    out.has_files = true;
  }
  return out;
}

TListFolder FolderLister(TFileSystem& fs) {
  return [&fs](const std::string& folder) -> std::optional<std::vector<std::string>> {
    // The folder part as written ("", "dir/", "C:") followed by "." names the folder itself, also
    // where it is a root ("/", "C:\\") or a drive's current folder ("C:").
    std::vector<TFolderEntry> entries;
    if (fs.ListFolder(folder + ".", entries) != 0) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (TFolderEntry& entry : entries) names.push_back(std::move(entry.name));
    return names;
  };
}

}  // namespace kvt
