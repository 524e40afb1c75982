// The engine's only way to files: a small interface that each platform implements once
// (file_system_posix.cc, file_system_windows.cc) and that tests replace to inject failures.
#ifndef KVT_ENGINE_FILE_SYSTEM_H_
#define KVT_ENGINE_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kvt {

// What was being done to a file when it failed or was refused.
enum class TFileOperation { kOpen, kCreate, kRead, kWrite, kSeek, kSize, kClose };

// The I/O error of a run: a code and its text. The code is the system's error code when a
// system call failed, or one of the run's own codes below; what() is the text of the classic
// run-time library's table (IoErrorText), which the windows show. For the command line it also
// carries the file it happened to, the operation, and the system's own wording of the reason
// ("No space left on device"), empty for the run's own codes.
class TIoError : public std::runtime_error {
 public:
  TIoError(int code, const std::string& text, std::string reason = {})
      : std::runtime_error(text), code_(code), reason_(std::move(reason)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }
  TFileOperation operation() const { return operation_; }

  // Where it happened; set once, by the helpers below that raise it.
  TIoError& At(const std::string& path, TFileOperation operation) {
    path_ = path;
    operation_ = operation;
    return *this;
  }

 private:
  int code_;
  std::string reason_;
  std::string path_;
  TFileOperation operation_ = TFileOperation::kOpen;
};

// Codes the run raises itself, not the system.
inline constexpr int kReadBeyondEnd = 100;  // a record read came back short
inline constexpr int kDiskFull = 101;       // a write put no bytes although retried

// The texts of the classic run-time library's I/O error codes: "File not found" (2), "Invalid
// filename" (3), "Too many open files" (4), "File access denied" (5), "Read beyond end of file"
// (100), "Disk full" (101), "Invalid numeric input" (106), otherwise "I/O error <code>".
std::string IoErrorText(int code);

// An error of the run's own (kReadBeyondEnd, kDiskFull).
TIoError OwnIoError(int code);

// An error that the system reported with `system_code` (errno, GetLastError): the code as it is,
// with the text of the table above for the same condition. Each platform defines it.
TIoError SystemIoError(int system_code);

// The system's own wording of `system_code` ("Permission denied"). Each platform defines it.
std::string SystemErrorReason(int system_code);

// Outcome of one call on a file. `error` is 0 on success, else the system's error code;
// `interrupted` marks a call that a signal cut off before it moved anything (POSIX EINTR), which
// the caller repeats. `value` is the byte count of a read or write, or the position or size.
struct TIoResult {
  std::uint64_t value = 0;
  int error = 0;
  bool interrupted = false;

  bool ok() const { return error == 0 && !interrupted; }
  static TIoResult Done(std::uint64_t value) { return {value, 0, false}; }
  static TIoResult Failed(int error) { return {0, error, false}; }
  static TIoResult Interrupted() { return {0, 0, true}; }
};

enum class TSeekOrigin { kBegin, kCurrent };

// Identifies a file independently of the name it was opened by (device and inode on POSIX).
struct TFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// Why the file layer refused a file that the system itself would have let it open. A refusal
// comes with the system error code that stands for it on the platform.
enum class TRefusal {
  kNone,
  kHeld,          // another run holds the file
  kReadOnly,      // nobody may write the file
  kNotRegular,    // a folder, FIFO, device or socket where a regular file is needed
  kSameAsSource,  // the target is the run's source under another name
  kPseudoFile,    // a file the kernel makes up (procfs, sysfs): it has no bytes of its own
};

// One open file with a current position. Every call reports, never throws. A read or write may
// move fewer bytes than asked (a read returns 0 only at the end of the file); callers continue.
class TFile {
 public:
  virtual ~TFile() = default;
  virtual TIoResult Read(void* data, std::size_t size) = 0;
  virtual TIoResult Write(const void* data, std::size_t size) = 0;
  // Returns the new position from the start of the file.
  virtual TIoResult Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual TIoResult Size() = 0;
  // Releases the file, whatever the result; it must not be used afterwards.
  virtual TIoResult Close() = 0;
  virtual std::optional<TFileIdentity> Identity() = 0;
  // The path the file was opened by, for messages.
  virtual const std::string& Path() const = 0;
};

struct TOpenResult {
  std::unique_ptr<TFile> file;  // null on failure
  int error = 0;                // the system's error code on failure
  TRefusal refusal = TRefusal::kNone;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // Opens an existing regular file for reading and writing, held by this run alone. Fails for a
  // missing or read-only file (one whose permission bits let nobody write, whoever asks) and for
  // one that another run holds.
  virtual TOpenResult OpenExisting(const std::string& path) = 0;

  // Creates `path`, or empties it when it exists, for reading and writing, held by this run
  // alone. When `refuse` is given and `path` turns out to be that file under another name, fails
  // and leaves the file exactly as it was. Fails for a read-only file, a missing folder, an empty
  // path and a file that another run holds.
  virtual TOpenResult Create(const std::string& path, std::optional<TFileIdentity> refuse) = 0;

  // Opens an existing file for reading and writing with others allowed to read and write it too:
  // the checksum pass's file of 16-bit records.
  virtual TOpenResult OpenShared(const std::string& path) = 0;

  // The identity of the file that `path` names, symbolic links followed; none when there is no
  // such file or it cannot be looked up. Used to tell the files of one command apart.
  virtual std::optional<TFileIdentity> IdentityOf(const std::string& path) = 0;
};

// The platform's file system.
TFileSystem& DefaultFileSystem();

// Forwarding wrappers: a test double derives from one and overrides only the calls it disturbs.
class TFileWrapper : public TFile {
 public:
  explicit TFileWrapper(std::unique_ptr<TFile> target) : target_(std::move(target)) {}
  TIoResult Read(void* data, std::size_t size) override { return target_->Read(data, size); }
  TIoResult Write(const void* data, std::size_t size) override {
    return target_->Write(data, size);
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    return target_->Seek(offset, origin);
  }
  TIoResult Size() override { return target_->Size(); }
  TIoResult Close() override { return target_->Close(); }
  std::optional<TFileIdentity> Identity() override { return target_->Identity(); }
  const std::string& Path() const override { return target_->Path(); }

 protected:
  TFile& target() { return *target_; }

 private:
  std::unique_ptr<TFile> target_;
};

class TFileSystemWrapper : public TFileSystem {
 public:
  explicit TFileSystemWrapper(TFileSystem& target) : target_(target) {}
  TOpenResult OpenExisting(const std::string& path) override { return target_.OpenExisting(path); }
  TOpenResult Create(const std::string& path, std::optional<TFileIdentity> refuse) override {
    return target_.Create(path, refuse);
  }
  TOpenResult OpenShared(const std::string& path) override { return target_.OpenShared(path); }
  std::optional<TFileIdentity> IdentityOf(const std::string& path) override {
    return target_.IdentityOf(path);
  }

 protected:
  TFileSystem& target() { return target_; }

 private:
  TFileSystem& target_;
};

// Helpers that turn the interface's partial transfers into whole ones, and its failures into
// TIoError naming the file and the operation. They repeat interrupted calls and continue short
// transfers.

// Reads until `size` bytes arrived or the file ended; returns the count read.
std::size_t ReadFully(TFile& file, void* data, std::size_t size);
// Writes all `size` bytes. A write that moves nothing twice in a row raises kDiskFull.
void WriteFully(TFile& file, const void* data, std::size_t size);
std::uint64_t SeekOrThrow(TFile& file, std::int64_t offset, TSeekOrigin origin);
std::uint64_t SizeOrThrow(TFile& file);

// Holds an open file and closes it on scope exit, so that no error path leaves one open.
class TFileCloser {
 public:
  explicit TFileCloser(std::unique_ptr<TFile> file = nullptr) : file_(std::move(file)) {}
  ~TFileCloser() { Reset(); }
  TFileCloser(const TFileCloser&) = delete;
  TFileCloser& operator=(const TFileCloser&) = delete;

  TFile& operator*() const { return *file_; }
  TFile* operator->() const { return file_.get(); }
  TFile* get() const { return file_.get(); }
  // Closes the file held, if any, ignoring the result, and holds `file` instead.
  void Reset(std::unique_ptr<TFile> file = nullptr) {
    if (file_) file_->Close();
    file_ = std::move(file);
  }
  // Closes now; raises the close's error.
  void CloseOrThrow();

 private:
  std::unique_ptr<TFile> file_;
};

}  // namespace kvt

#endif  // KVT_ENGINE_FILE_SYSTEM_H_
