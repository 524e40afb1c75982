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
// are the bytes at OFFSET in hexadecimal ("-" for none), PATH the name as the command had it, with
// "\\", "\n", "\t" and "\xNN" for a backslash, a line break, a tab and any other byte below 0x20
// or 0x7F, so that no name can start a line of its own.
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
      std::string text;
      char buffer[65536];
      for (std::size_t got; (got = ReadFully(*record->file_, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, got);
      }
      record->Parse(text);
      // A last line cut off: ended first, so that the next line starts a line of its own.
      if (!text.empty() && text.back() != '\n') record->pending_ = "\n";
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
      WriteFully(*file_, pending_.data(), pending_.size());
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
    std::vector<std::size_t> lines;
    if (auto it = by_path_.find(path); it != by_path_.end()) lines = it->second;
    if (identity && identity->index != 0) {
      if (auto it = by_index_.find(identity->index); it != by_index_.end()) {
        lines.insert(lines.end(), it->second.begin(), it->second.end());
      }
    }
    if (lines.empty()) return TState::kUnknown;
    std::sort(lines.begin(), lines.end(), std::greater<>());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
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
      for (std::size_t line : lines) {
        const TEntry& entry = entries_[line];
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

  // A path as a line holds it: nothing in it can end the line or start another.
  static std::string Escape(const std::string& path) {
    std::string text;
    for (char c : path) {
      auto b = static_cast<unsigned char>(c);
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else if (c == '\t') {
        text += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        static const char kDigits[] = "0123456789abcdef";
        text += "\\x";
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
      } else {
        text += c;
      }
    }
    return text;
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
      } else if (c == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                 HexDigit(text[i + 2]) >= 0) {
        path += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
        i += 2;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads the lines; a line that does not parse (one cut off by a crash) is left out.
  void Parse(const std::string& text) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::istringstream line(text.substr(start, end - start));
      TEntry entry;
      TChange& change = entry.change;
      bool first_form = text.compare(start, 2, "i=") != 0;
      if (!first_form && (!line.ignore(2) || !(line >> change.index) || line.get() != ' ')) {
        continue;
      }
      std::string before, after;
      if (!(line >> change.size_before >> change.size_after >> change.offset >> before >> after) ||
          line.get() != ' ' || !Unhex(before, change.before) || !Unhex(after, change.after) ||
          change.before.size() != change.after.size()) {
        continue;
      }
      std::string escaped((std::istreambuf_iterator<char>(line)), std::istreambuf_iterator<char>());
      if (!Unescape(escaped, first_form, entry.path)) continue;
      std::size_t at = entries_.size();
      by_path_[entry.path].push_back(at);
      if (change.index != 0) by_index_[change.index].push_back(at);
      entries_.push_back(std::move(entry));
    }
  }

  std::string path_;
  TFileSystem& fs_;
  std::unique_ptr<TFile> file_;
  bool made_ = false;
  std::mutex mutex_;
  std::string pending_;
  std::vector<TEntry> entries_;  // in the order of the lines
  std::unordered_map<std::string, std::vector<std::size_t>> by_path_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_index_;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_RECORD_H_
