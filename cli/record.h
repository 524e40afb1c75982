// SPDX-License-Identifier: MIT
#ifndef KVT_CLI_RECORD_H_
#define KVT_CLI_RECORD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conversion.h"
#include "file_system.h"
#include "messages.h"

namespace kvt::cli_detail {

// --record=FILE: one line for each file converted in place, written and flushed before any file
// of its batch changes:
//   i=INDEX SIZE_BEFORE SIZE_AFTER OFFSET BEFORE AFTER PATH
// INDEX is the file's index (its inode), so that a later command finds the file under another
// spelling of its path (./a.img, an absolute path, a//a.img); 0 where it is not known. Not the
// device: device numbers may change from one start of the system to the next. BEFORE and AFTER
// are the bytes at OFFSET in hexadecimal ("-" for none), PATH the name as the command had it,
// escaped as the messages escape names (Escaped, every backslash doubled): "\\", "\n", "\t",
// "\xHH" for a control byte or a byte that is not UTF-8, "\uHHHH" or "\UHHHHHHHH" for a character
// that shows nothing or ends a line (C1 controls, bidirectional and format characters, U+2028),
// so that no name can start a line of its own, and the record prints as the messages do.
// Earlier releases wrote "\xhh" only for bytes below 0x20 and 0x7F, which reads back the same.
//
// Lines without "i=INDEX", written by earlier releases, escape only "\\" and "\n"; they are found
// by their path alone. A line cut off by a crash was never flushed, so its file never changed: it
// is left out, and the next command ends it with a line break before it adds its own.
//
// The record is a file found beside others, in a folder that others may write: it is opened
// without following a link at its name, and used only when it is a regular file of one name,
// owned by the user running or by root, that nobody else may write. A record that another user
// could have written could make the command skip files, or take any file for converted.
class TCliRecord : public TChangeRecord {
 public:
  // kRefused: a journal beside the file that does not belong to it, said to the sink.
  enum class TState { kUnknown, kConverted, kOriginal, kChanged, kRefused };

  // Opens FILE, made when missing, and reads what it holds; empty with `error` set on failure.
  static std::unique_ptr<TCliRecord> Open(const std::string& path, TFileSystem& fs,
                                          std::string& error) {
    auto record = std::unique_ptr<TCliRecord>(new TCliRecord(path, fs));
    TOpenResult opened = OpenOwnFile(fs, path, record->made_);
    if (!opened.file) {
      error = std::string(OperationWords(TFileOperation::kOpen)) + ": " +
              RefusalWords({TNoticeKind::nkCannotOpen, path, TFileOperation::kOpen, opened.error,
                            opened.refusal});
      return nullptr;
    }
    record->file_ = std::move(opened.file);
    record->identity_ = record->file_->Identity();
    try {
      record->Parse();
    } catch (const TIoError& e) {
      error = IoErrorLine(e);
      return nullptr;
    }
    return record;
  }

  void Add(const std::string& path, const TChange& change) override {
    std::uint64_t index = change.index;
    if (index == 0) {
      if (std::optional<TFileIdentity> identity = fs_.IdentityOf(path)) index = identity->index;
    }
    std::string line = "i=" + std::to_string(index) + " " + std::to_string(change.size_before) +
                       " " + std::to_string(change.size_after) + " " +
                       std::to_string(change.offset) + " " + Hex(change.before) + " " +
                       Hex(change.after) + " " + Escape(path) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += line;
  }

  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Lines read back (StateOf) move the file's position: the new ones go at its end.
      SeekOrThrow(*file_, static_cast<std::int64_t>(end_), TSeekOrigin::kBegin);
      WriteFully(*file_, pending_.data(), pending_.size());
      end_ += pending_.size();
      pending_.clear();
      FlushOrThrow(*file_);
      if (made_) {
        int error = fs_.FlushFolder(path_);
        if (error != 0) throw std::move(SystemIoError(error).At(path_, TFileOperation::kFlush));
        made_ = false;
      }
    } catch (TIoError& e) {
      if (e.path().empty()) e.At(path_, TFileOperation::kWrite);
      throw;
    }
  }

  // What the record says of the file at `path` as it is now. A journal beside it is dealt with
  // first, as a conversion would (said to `sink`): a conversion cut off is put back, a journal
  // that puts nothing back is removed.
  //
  // The lines that may speak of it are those of its index and those of its path, the latest
  // first: the first whose stretch the file holds, as it was or as converted, tells. One that it
  // matches on neither side says that it changed, whether it was found by its path or by its
  // index: a file of the same index that is another file (the index of a file removed since,
  // given to a new one) is then left alone too, which converts nothing twice.
  TState StateOf(const std::string& path, TConversionSink& sink) {
    std::optional<TFileIdentity> identity = fs_.IdentityOf(path);
    std::vector<std::uint64_t> lines = LinesOf(by_path_, KeyOf(path));
    if (identity && identity->index != 0) {
      std::vector<std::uint64_t> of_index = LinesOf(by_index_, identity->index);
      lines.insert(lines.end(), of_index.begin(), of_index.end());
    }
    std::sort(lines.begin(), lines.end(), std::greater<>());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    // The lines are read back from the record; a line of another path that shares the key of
    // this one's, or of another index, does not speak of the file.
    std::vector<TEntry> entries;
    try {
      for (std::uint64_t line : lines) {
        TEntry entry;
        if (!ReadEntry(line, entry)) continue;
        if (entry.path == path ||
            (identity && identity->index != 0 && entry.change.index == identity->index)) {
          entries.push_back(std::move(entry));
        }
      }
    } catch (const TIoError&) {
      return TState::kUnknown;  // the conversion meets the record's failure when it flushes
    }
    if (entries.empty()) return TState::kUnknown;
    if (fs_.IdentityOf(JournalPath(path))) {
      try {
        if (RecoverFile(path, sink, fs_) == TRecovery::kRefused) return TState::kRefused;
      } catch (const TIoError&) {
        return TState::kUnknown;  // the conversion meets the same failure and says so
      }
    }
    TOpenResult opened = fs_.OpenForReading(path);
    if (!opened.file) return TState::kUnknown;
    TFileCloser file(std::move(opened.file));
    bool changed = false;
    try {
      std::uint64_t size = SizeOrThrow(*file);
      for (const TEntry& entry : entries) {
        const TChange& change = entry.change;
        std::vector<std::uint8_t> now(change.before.size());
        if (!now.empty()) {
          SeekOrThrow(*file, static_cast<std::int64_t>(change.offset), TSeekOrigin::kBegin);
          now.resize(ReadFully(*file, now.data(), now.size()));
        }
        if (size == change.size_after && now == change.after) return TState::kConverted;
        if (size == change.size_before && now == change.before) return TState::kOriginal;
        changed = true;
      }
    } catch (const TIoError&) {
      return TState::kUnknown;
    }
    return changed ? TState::kChanged : TState::kUnknown;
  }

  const std::string& path() const { return path_; }
  // The record's own identity, so that a walk never converts it under another name.
  const std::optional<TFileIdentity>& identity() const { return identity_; }

 private:
  TCliRecord(std::string path, TFileSystem& fs) : path_(std::move(path)), fs_(fs) {}

  std::optional<TFileIdentity> identity_;

  struct TEntry {
    std::string path;
    TChange change;
  };

  static std::string Hex(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
      text += kDigits[b >> 4];
      text += kDigits[b & 15];
    }
    return text;
  }

  static int HexDigit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  }

  static bool Unhex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) return false;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
  }

  // A path as a line holds it: nothing in it can end the line or start another, and it prints
  // as the command's messages print it.
  static std::string Escape(const std::string& path) { return Escaped(path, true); }

  // Appends the UTF-8 form of `c` to `text`.
  static void AppendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
      text += static_cast<char>(c);
      return;
    }
    int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    text += static_cast<char>(kLead[n] | (c >> (6 * (n - 1))));
    for (int k = n - 2; k >= 0; --k) text += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
  }

  // The value of the `digits` hexadecimal digits at text[at], or -1.
  static long HexAt(const std::string& text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int digit = HexDigit(text[at + k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // Undoes Escape; false for an escape it never writes. With `first_form`, as lines without an
  // index were written: "\\" and "\n" only, any other character after a backslash taken as it is.
  static bool Unescape(const std::string& text, bool first_form, std::string& path) {
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        if (text[i] == '\\' && !first_form) return false;
        path += text[i];
        continue;
      }
      char c = text[++i];
      if (c == 'n') {
        path += '\n';
      } else if (first_form || c == '\\') {
        path += c;
      } else if (c == 't') {
        path += '\t';
      } else if (long byte = c == 'x' ? HexAt(text, i + 1, 2) : -1; byte >= 0) {
        path += static_cast<char>(byte);
        i += 2;
      } else if (std::size_t digits = c == 'u'   ? 4
                                      : c == 'U' ? 8
                                                 : 0;
                 digits != 0 && HexAt(text, i + 1, digits) >= 0 &&
                 HexAt(text, i + 1, digits) <= 0x10FFFF) {
        AppendUtf8(path, static_cast<char32_t>(HexAt(text, i + 1, digits)));
        i += digits;
      } else {
        return false;
      }
    }
    return true;
  }

  // A line's fields; false for a line that does not parse (one cut off by a crash).
  static bool ParseLine(const std::string& text, TEntry& entry) {
    std::istringstream line(text);
    TChange& change = entry.change;
    bool first_form = text.compare(0, 2, "i=") != 0;
    if (!first_form && (!line.ignore(2) || !(line >> change.index) || line.get() != ' ')) {
      return false;
    }
    std::string before, after;
    if (!(line >> change.size_before >> change.size_after >> change.offset >> before >> after) ||
        line.get() != ' ' || !Unhex(before, change.before) || !Unhex(after, change.after) ||
        change.before.size() != change.after.size()) {
      return false;
    }
    std::string escaped((std::istreambuf_iterator<char>(line)), std::istreambuf_iterator<char>());
    return Unescape(escaped, first_form, entry.path);
  }

  // Where the lines of a path or an index are found: by a key (an index, or a hash of the path),
  // the offset of each line in the record. That is all that is held of a line, so that a record
  // of any size takes a few bytes a line; the lines themselves are read back when a file asks.
  struct TLineAt {
    std::uint64_t key;
    std::uint64_t offset;
    bool operator<(const TLineAt& other) const {
      return key != other.key ? key < other.key : offset < other.offset;
    }
  };

  static std::uint64_t KeyOf(const std::string& path) {
    // FNV-1a: the same on every platform and word size; keys that collide are told apart by
    // the path of the line read back.
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
  }

  static std::vector<std::uint64_t> LinesOf(const std::vector<TLineAt>& lines, std::uint64_t key) {
    std::vector<std::uint64_t> offsets;
    for (auto it = std::lower_bound(lines.begin(), lines.end(), TLineAt{key, 0});
         it != lines.end() && it->key == key; ++it) {
      offsets.push_back(it->offset);
    }
    return offsets;
  }

  // Reads the line that starts at `offset` into `entry`; false when it does not parse.
  bool ReadEntry(std::uint64_t offset, TEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    SeekOrThrow(*file_, static_cast<std::int64_t>(offset), TSeekOrigin::kBegin);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = ReadFully(*file_, buffer, sizeof buffer)) > 0;) {
      const char* end = std::find(buffer, buffer + got, '\n');
      text.append(static_cast<const char*>(buffer), end);
      if (end != buffer + got) return ParseLine(text, entry);
    }
    return false;  // a line cut off
  }

  // Reads the record from its start, a piece at a time, and notes where each line that parses
  // lies; a line that does not parse (one cut off by a crash) is left out.
  void Parse() {
    std::string line;              // the part of a line read so far
    std::uint64_t line_start = 0;  // its offset in the record
    char buffer[65536];
    for (std::size_t got; (got = ReadFully(*file_, buffer, sizeof buffer)) > 0; end_ += got) {
      const char* const stop = buffer + got;
      for (const char* p = buffer; p != stop;) {
        const char* end = std::find(p, stop, '\n');
        line.append(p, end);
        if (end == stop) break;
        TEntry entry;
        if (ParseLine(line, entry)) {
          by_path_.push_back({KeyOf(entry.path), line_start});
          if (entry.change.index != 0) by_index_.push_back({entry.change.index, line_start});
        }
        line.clear();
        p = end + 1;
        line_start = end_ + static_cast<std::uint64_t>(p - buffer);
      }
    }
    std::sort(by_path_.begin(), by_path_.end());
    std::sort(by_index_.begin(), by_index_.end());
    // A last line cut off: ended first, so that the next line starts a line of its own.
    if (!line.empty()) pending_ = "\n";
  }

  std::string path_;
  TFileSystem& fs_;
  std::unique_ptr<TFile> file_;
  bool made_ = false;
  std::mutex mutex_;
  std::string pending_;
  std::uint64_t end_ = 0;          // the record's size: where the next line goes
  std::vector<TLineAt> by_path_;   // by the key of each line's path
  std::vector<TLineAt> by_index_;  // by each line's index, for the lines that have one
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_RECORD_H_
