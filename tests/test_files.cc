// SPDX-License-Identifier: MIT
#include "test_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <span>
#include <stdexcept>

#include "checksum.h"
#include "header_block.h"

namespace kvt::test {

std::string WithoutSummary(const std::string& err) {
  static const std::regex summary(
      "kvtconvert: [0-9]+ converted, [0-9]+ failed, [0-9]+ skipped, "
      "(?:[0-9]+ converted before, )?in [0-9]+\\.[0-9][0-9] s\n$|"
      "kvtconvert: [0-9]+ holding their checksum, [0-9]+ not holding it, [0-9]+ without one "
      "\\(\\.lay\\), [0-9]+ not checked, in [0-9]+\\.[0-9][0-9] s\n$");
  return std::regex_replace(err, summary, "");
}

// Replays output as a terminal would, keeping a cursor column in the last line. For example,
// "abc\rx\033[K" becomes "xbc" when x overwrites a, then "x" when the erase cuts at column 1.
std::vector<std::string> Screen(const std::string& output, std::size_t columns) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::string& line = lines.back();
    if (output[i] == '\r') {
      column = 0;
    } else if (output[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (output.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = output[i];
      // Wraps as soon as the last column is filled, so with 3 columns "abc" already opens an empty
      // second line. A width of 0 never matches, which turns wrapping off.
      if (column == columns) {
        lines.emplace_back();
        column = 0;
      }
    }
  }
  // For a blank line the search gives npos, and adding 1 wraps to 0, so the whole line is erased.
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

TTempDir::TTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kvt-test-" + std::to_string(rd()));
    // False means the folder already exists; another number is then tried, so the destructor never
    // deletes a folder this object did not create.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Tests may leave read-only files and folders behind; give the owner write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symlinks, which could alter a target outside the folder.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

TBytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // In one call where the size is known: some tests read files of many MiB.
  std::error_code ec;
  std::uintmax_t size =
      std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  if (!ec && size > 0) {
    TBytes bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (in.gcount() == static_cast<std::streamsize>(size) &&
        in.peek() == std::char_traits<char>::eof())
      return bytes;
    // A short read or the peek may have set eof or fail bits, which must go before seeking back
    // for the full reread.
    in.clear();
    in.seekg(0);
  }
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const TBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

TBytes Text(const std::string& text) { return TBytes(text.begin(), text.end()); }

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every
// platform.
TBytes Noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  TBytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::string> CommandLine(const std::string& emulator, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> line;
  if (!emulator.empty()) line.push_back(emulator);
  line.push_back(program);
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

std::vector<char*> Argv(std::vector<std::string>& line) {
  std::vector<char*> argv;
  for (std::string& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

TBytes Converted(TBytes bytes, const std::vector<std::size_t>& blocks) {
  for (std::size_t at : blocks) {
    RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(&bytes[at], HeaderBlockSize));
  }
  // Start of the last whole 16-bit word: 7 bytes give 4, leaving byte 6 untouched. The input needs
  // at least two bytes.
  std::size_t last = bytes.size() / 2 * 2 - 2;
  // Runs after the header rewrites because the sum covers their new bytes; it is stored low byte
  // first.
  std::uint16_t sum = XorWords({bytes.data(), last});
  bytes[last] = static_cast<std::uint8_t>(sum & 0xFF);
  bytes[last + 1] = static_cast<std::uint8_t>(sum >> 8);
  return bytes;
}

}  // namespace kvt::test
