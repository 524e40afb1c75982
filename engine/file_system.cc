// SPDX-License-Identifier: MIT
#include "file_system.h"

namespace kvt {

// Turns single file calls into whole operations that either finish or throw. The helpers from
// ReadFully to TruncateOrThrow repeat interrupted calls and pass a system error through
// SystemIoError to Raise, which adds the path and operation. Transfers start at the file's current
// position, so callers seek first.
std::string IoErrorText(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case kReadBeyondEnd:
      return "Read beyond end of file";
    case kDiskFull:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

TIoError OwnIoError(int code) { return TIoError(code, IoErrorText(code)); }

namespace {

// Takes the error by value so that At can fill in this copy; At returns an lvalue, which the throw
// would copy without the move.
[[noreturn]] void Raise(TIoError error, const TFile& file, TFileOperation operation) {
  throw std::move(error.At(file.Path(), operation));
}

}  // namespace

std::size_t ReadFully(TFile& file, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    TIoResult r = file.Read(bytes + done, size - done);
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kRead);
    // Zero bytes means the end of the file: the short count is returned, not raised, so the caller
    // must compare it with `size`.
    if (r.value == 0) break;
    done += static_cast<std::size_t>(r.value);
  }
  return done;
}

std::size_t ReadFullyAt(TFile& file, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    std::optional<TIoResult> r = file.ReadAt(bytes + done, size - done, offset + done);
    // A file that cannot read at a position was never to be asked: as a read that came back
    // short.
    if (!r) Raise(OwnIoError(kReadBeyondEnd), file, TFileOperation::kRead);
    if (r->interrupted) continue;
    if (r->error != 0) Raise(SystemIoError(r->error), file, TFileOperation::kRead);
    if (r->value == 0) break;
    done += static_cast<std::size_t>(r->value);
  }
  return done;
}

void WriteFully(TFile& file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  bool stalled = false;
  while (done < size) {
    TIoResult r = file.Write(bytes + done, size - done);
    // An interruption leaves `stalled` as it was, so zero, interrupted, zero still raises
    // kDiskFull.
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kWrite);
    if (r.value == 0) {
      // A write that moves nothing is given one more chance; twice means no room is left.
      if (stalled) Raise(OwnIoError(kDiskFull), file, TFileOperation::kWrite);
      stalled = true;
      continue;
    }
    // Only stalls in a row count: for 10 bytes, moves of 4, 0, 6 succeed, while 4, 0, 0 raise.
    stalled = false;
    done += static_cast<std::size_t>(r.value);
  }
}

std::uint64_t SeekOrThrow(TFile& file, std::int64_t offset, TSeekOrigin origin) {
  for (;;) {
    TIoResult r = file.Seek(offset, origin);
    // Repeating is right even for kCurrent, since an interrupted call has not moved the position.
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kSeek);
    return r.value;
  }
}

std::uint64_t SizeOrThrow(TFile& file) {
  for (;;) {
    TIoResult r = file.Size();
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kSize);
    return r.value;
  }
}

void FlushOrThrow(TFile& file) {
  for (;;) {
    TIoResult r = file.Flush();
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kFlush);
    return;
  }
}

void TruncateOrThrow(TFile& file, std::uint64_t size) {
  for (;;) {
    TIoResult r = file.Truncate(size);
    if (r.interrupted) continue;
    if (r.error != 0) Raise(SystemIoError(r.error), file, TFileOperation::kTruncate);
    return;
  }
}

void TFileCloser::CloseOrThrow() {
  // Emptying the closer first keeps its destructor from closing the file a second time when Raise
  // throws. A file must be held on entry.
  std::unique_ptr<TFile> file = std::move(file_);
  TIoResult r = file->Close();
  // A close cut off by a signal has still released the file; nothing is repeated.
  if (r.error != 0) Raise(SystemIoError(r.error), *file, TFileOperation::kClose);
}

}  // namespace kvt
