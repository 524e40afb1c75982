// SPDX-License-Identifier: MIT
#ifndef KVT_CLI_MANIFEST_H_
#define KVT_CLI_MANIFEST_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "conversion.h"
#include "file_system.h"
#include "messages.h"

namespace kvt::cli_detail {

// --manifest=FILE: the fixity of a migration, in the form sha256sum writes and checks
// (`sha256sum -c FILE`): for each file a command converts, FILE gets the SHA-256 of the file as
// converted (in place, the file; else its target), and FILE.originals the SHA-256 it had before,
// under the name that holds those bytes afterwards: its backup with -b, the source itself with
// -o or -O (which leave it as it was), else the file's own name, where it no longer checks:
//   HASH  NAME
// A name with a backslash, a line break or a carriage return is written as sha256sum writes it:
// the line starts with a backslash, and those characters are written \\, \n and \r.
//
// Both files are found or made as the record is (OpenOwnFile: never through a link, the runner's
// alone) and only added to: a command run again after a cut goes on at their end, a line cut
// off by a crash removed first. A file's lines are on stable storage before it is reported
// converted. The hashes are read from the files themselves, the original's just before its
// run, the converted one's after it: a manifest costs a read of each file, twice.
class TManifest {
 public:
  static constexpr char kOriginals[] = ".originals";

  // Opens FILE and FILE.originals; empty with `error` (the file and why) on failure.
  static std::unique_ptr<TManifest> Open(const std::string& path, TFileSystem& fs,
                                         std::string& error) {
    auto manifest = std::unique_ptr<TManifest>(new TManifest(fs));
    if (!manifest->converted_.Open(path, fs, error) ||
        !manifest->originals_.Open(path + kOriginals, fs, error)) {
      return nullptr;
    }
    return manifest;
  }

  // Adds the lines of one file, for the next Flush.
  void Add(const std::string& converted, const std::string& converted_hash,
           const std::string& original, const std::string& original_hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    converted_.pending += Line(converted_hash, converted);
    originals_.pending += Line(original_hash, original);
  }

  // Writes the lines added and flushes them to stable storage; throws TIoError.
  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    originals_.Flush(fs_);
    converted_.Flush(fs_);
  }

  const std::string& path() const { return converted_.path; }

 private:
  explicit TManifest(TFileSystem& fs) : fs_(fs) {}

  struct TSide {
    std::string path;
    std::unique_ptr<TFile> file;
    std::uint64_t end = 0;
    bool made = false;
    std::string pending;

    bool Open(const std::string& name, TFileSystem& fs, std::string& error) {
      path = name;
      TOpenResult opened = OpenOwnFile(fs, name, made);
      if (!opened.file) {
        error = Printable(name) + ": " + OperationWords(TFileOperation::kOpen) + ": " +
                RefusalWords({TNoticeKind::nkCannotOpen, name, TFileOperation::kOpen, opened.error,
                              opened.refusal});
        return false;
      }
      file = std::move(opened.file);
      try {
        end = SizeOrThrow(*file);
        // A last line cut off by a crash was never flushed, so no file was said converted by
        // it: it goes, so that sha256sum reads every line. (A line is far shorter than this.)
        std::string tail(static_cast<std::size_t>(std::min<std::uint64_t>(end, 65536)), '\0');
        SeekOrThrow(*file, static_cast<std::int64_t>(end - tail.size()), TSeekOrigin::kBegin);
        tail.resize(ReadFully(*file, tail.data(), tail.size()));
        if (!tail.empty() && tail.back() != '\n') {
          std::size_t kept = tail.rfind('\n');
          end -= tail.size() - (kept == std::string::npos ? 0 : kept + 1);
          TruncateOrThrow(*file, end);
        }
      } catch (const TIoError& e) {
        error = Printable(name) + ": " + IoErrorLine(e);
        return false;
      }
      return true;
    }

    void Flush(TFileSystem& fs) {
      try {
        SeekOrThrow(*file, static_cast<std::int64_t>(end), TSeekOrigin::kBegin);
        WriteFully(*file, pending.data(), pending.size());
        end += pending.size();
        pending.clear();
        FlushOrThrow(*file);
        if (made) {
          if (int error = fs.FlushFolder(path); error != 0) {
            throw std::move(SystemIoError(error).At(path, TFileOperation::kFlush));
          }
          made = false;
        }
      } catch (TIoError& e) {
        if (e.path().empty()) e.At(path, TFileOperation::kWrite);
        throw;
      }
    }
  };

  // A line as sha256sum writes it.
  static std::string Line(const std::string& hash, const std::string& name) {
    std::string escaped;
    bool any = false;
    for (char c : name) {
      if (c == '\\' || c == '\n' || c == '\r') {
        any = true;
        escaped += '\\';
        escaped += c == '\\' ? '\\' : c == '\n' ? 'n' : 'r';
      } else {
        escaped += c;
      }
    }
    return (any ? "\\" : "") + hash + "  " + escaped + "\n";
  }

  TFileSystem& fs_;
  std::mutex mutex_;
  TSide converted_;
  TSide originals_;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_MANIFEST_H_
