// One conversion run: copies a source to a target (or rewrites it in place), rewriting the header
// block behind every "MH" "GO" marker into Magellan's layout and, for .img and .imi files,
// stamping the checksum word.
#ifndef KVT_ENGINE_CONVERSION_H_
#define KVT_ENGINE_CONVERSION_H_

#include <cstddef>
#include <optional>
#include <string>

#include "file_system.h"

namespace kvt {

// .lay files: only a block at the very start is rewritten, no checksum. .img and .imi files:
// every block is rewritten, then the checksum word is stamped.
enum class TSourceKind { skLay, skImg };
using enum TSourceKind;

// The kind given by the extension of `path`: the text from the last "." after the last "\", "/"
// or ":", compared byte for byte (".IMG" is no .img file). Empty for any other extension.
std::optional<TSourceKind> SourceKindOf(const std::string& path);

// A run's refusal to start: what it refused, the file concerned, and why. The front-ends choose
// the words.
enum class TNoticeKind {
  nkBadExtension,  // the source's extension is none of .img, .imi, .lay; nothing was opened
  nkCannotOpen,    // the source could not be opened, or the target not created
};

struct TNotice {
  TNoticeKind kind = TNoticeKind::nkBadExtension;
  std::string path;  // the file concerned: the source, or the target that could not be created
  TFileOperation operation = TFileOperation::kOpen;  // kOpen (the source) or kCreate (the target)
  int error = 0;                                     // the system's error code, 0 for none
  TRefusal refusal = TRefusal::kNone;                // a refusal of the file layer's own
};

// What a run reports to: the window, or the command line.
class TConversionSink {
 public:
  virtual ~TConversionSink() = default;
  // A position for a bar ranging from 1 to 100. Reported only when it changes, and once more with
  // 1 when the run completed.
  virtual void SetProgress(int position) = 0;
  // One of the run's refusals; always the run's last act, made once no file is held.
  virtual void ShowNotice(const TNotice& notice) = 0;
};

struct TConvertOptions {
  // Bytes read from the source per call; tests make it small so that markers and blocks straddle
  // the reads. Must be at least 2.
  std::size_t chunk_size = std::size_t{1} << 20;
};

// Converts `source_path` into `target_path`; the same text converts in place. A target that is
// another file is created, or emptied when it exists. Refusals (unknown extension, a source or
// target that cannot be opened) go to sink.ShowNotice and leave every file untouched. An I/O
// error during the run raises TIoError, naming the file and the operation, after both files were
// closed; the progress position then stays where it was.
void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink);
void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options = {});

}  // namespace kvt

#endif  // KVT_ENGINE_CONVERSION_H_
