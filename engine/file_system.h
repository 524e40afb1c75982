// SPDX-License-Identifier: MIT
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
#include <vector>

namespace kvt {

// What was being done to a file when it failed or was refused.
enum class TFileOperation {
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kSeek,
  kSize,
  kClose,
  kFlush,  // making what was written durable, a file's or a folder's names
  kTruncate,
  kRename,
  kRemove,
};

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
// A file that changed under the run: its size, or what its name leads to, is not what the run
// held. Its text is the table's "I/O error 102"; the reason says what happened.
inline constexpr int kFileChanged = 102;
// RenameNoReplace: the new name is taken. Not a system code (those are positive).
inline constexpr int kNameTaken = -1;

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
  kExists,        // a file that the run would replace, and may not (a backup named already)
  kChanged,       // not the file that was listed or held: replaced, moved, or a link put there
  // A name found beside a file (a journal, a temporary file, a record) or on the way to it (a
  // symbolic link, a folder) that may have been put there by another user who can write the
  // folder but not the file: it is never applied, taken over, followed or removed.
  kUntrustedLink,      // a symbolic link where the run makes or reads a file of its own, or a
                       // link to a target that belongs neither to the runner nor to root
  kUntrustedType,      // not a regular file (or, for a folder, not a folder)
  kUntrustedLinks,     // a file of more than one name (a hard link to another file)
  kUntrustedOwner,     // owned by neither the file's owner, nor the runner, nor root
  kUntrustedWritable,  // others than its owner may write it
};

// Who owns a file and who else may change it: what decides whether a file found beside another
// can be trusted (TrustOf in trust.h).
struct TFileOwnership {
  std::string owner;              // POSIX: the uid in decimal; Windows: the owner's SID
  std::uint64_t links = 1;        // names the file has
  bool regular = true;            // a regular file (a folder for a folder's ownership)
  bool others_may_write = false;  // POSIX: group or others have write permission
  std::string group = {};         // POSIX: the gid in decimal; empty where files have no group
  // Windows: the file's security descriptor as the system gives it (self-relative: its owner and
  // access list), from which a file made beside it takes its access list; empty elsewhere, and
  // where it cannot be read.
  std::string security = {};
};

// When a file was last read and last changed, in the platform's own units (nanoseconds since 1970
// on POSIX, a FILETIME on Windows): only ever copied from one file to another.
struct TFileTimes {
  std::int64_t accessed = 0;
  std::int64_t modified = 0;
};

// One open file with a current position. Every call reports, never throws. A read or write may
// move fewer bytes than asked (a read returns 0 only at the end of the file); callers continue.
class TFile {
 public:
  virtual ~TFile() = default;
  virtual TIoResult Read(void* data, std::size_t size) = 0;
  // Reads at `offset` from the start of the file, leaving the position where it is for the
  // system's files (on Windows the position moves; whoever mixes both sets it again), so that
  // several threads may read parts of one file at once. Nothing where the file cannot be read at
  // a position (CanReadAt).
  virtual std::optional<TIoResult> ReadAt(void* /*data*/, std::size_t /*size*/,
                                          std::uint64_t /*offset*/) {
    return std::nullopt;
  }
  // Whether ReadAt may be called, from several threads at once; false for a file whose calls must
  // come one after the other.
  virtual bool CanReadAt() { return false; }
  virtual TIoResult Write(const void* data, std::size_t size) = 0;
  // Returns the new position from the start of the file.
  virtual TIoResult Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual TIoResult Size() = 0;
  // Releases the file, whatever the result; it must not be used afterwards.
  virtual TIoResult Close() = 0;
  virtual std::optional<TFileIdentity> Identity() = 0;
  // Returns once everything written to the file, and its size, is on stable storage (fsync,
  // FlushFileBuffers).
  virtual TIoResult Flush() = 0;
  // Returns once everything written to the file system that holds this file is on stable storage,
  // by any file and any run, names in folders included (syncfs): a batch of runs makes one such
  // call where each run would flush its files and folders one by one. Nothing where the system has
  // no such call; the caller then flushes each file and folder itself.
  virtual std::optional<TIoResult> FlushFileSystem() { return std::nullopt; }
  // Whether FlushFileSystem is there to call, without calling it.
  virtual bool CanFlushFileSystem() { return false; }
  // Cuts the file to `size` bytes, or extends it with zeros; the position is not moved.
  virtual TIoResult Truncate(std::uint64_t size) = 0;
  // The file's permission bits (POSIX mode & 07777); nothing where the system has none or they
  // cannot be had.
  virtual std::optional<std::uint32_t> Permissions() = 0;
  // Gives the file these permission bits. Where files have none, does nothing.
  virtual TIoResult SetPermissions(std::uint32_t /*permissions*/) { return TIoResult::Done(0); }
  // The file's times; nothing where they cannot be had.
  virtual std::optional<TFileTimes> Times() { return std::nullopt; }
  // Gives the file these times. Where files keep no times, does nothing.
  virtual TIoResult SetTimes(const TFileTimes& /*times*/) { return TIoResult::Done(0); }
  // The path the file was opened by, for messages.
  virtual const std::string& Path() const = 0;
  // Who owns the file, as the system says now; nothing where that cannot be told (then the file
  // is trusted as its name alone would be).
  virtual std::optional<TFileOwnership> Ownership() { return std::nullopt; }
  // The size the system gives now, also for a file whose size the run keeps track of itself
  // (Size): another program that ignores the run's hold may have changed it.
  virtual TIoResult CurrentSize() { return Size(); }
};

// One name in a folder, and what it names. A symbolic link is reported as such, not followed.
enum class TEntryType { kFile, kFolder, kLink, kOther };
struct TFolderEntry {
  std::string name;
  TEntryType type = TEntryType::kOther;
  // What the name led to when the folder was read (zero where the system does not tell), so
  // that a walk can check that what it opens later is still that file or folder.
  TFileIdentity identity{};
};

struct TOpenResult {
  std::unique_ptr<TFile> file;  // null on failure
  int error = 0;                // the system's error code on failure
  TRefusal refusal = TRefusal::kNone;
  // OpenTarget: false for a target that is not a regular file (a character device such as
  // /dev/null), which is written directly instead of being replaced.
  bool regular = true;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // Opens an existing regular file for reading and writing, held by this run alone. Fails for a
  // missing or read-only file (one whose permission bits let nobody write, whoever asks) and for
  // one that another run holds.
  virtual TOpenResult OpenExisting(const std::string& path) = 0;

  // Opens the existing target of a run, held by this run alone, without changing it: it is only
  // replaced once the converted file is complete. A regular file or a character device (the
  // latter with `regular` false, not held); no file and error 0 when `path` names nothing yet.
  // When `refuse` is given and `path` turns out to be that file under another name, fails. Fails
  // for a read-only file, a FIFO or folder, an empty path and a file that another run holds.
  virtual TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) = 0;

  // Opens an existing file for reading and writing with others allowed to read and write it too:
  // the checksum pass's file of 16-bit records.
  virtual TOpenResult OpenShared(const std::string& path) = 0;

  // A file of the run's own (a rollback journal, a temporary target, a record): created new and
  // exclusively, never through a symbolic link (POSIX O_CREAT|O_EXCL|O_NOFOLLOW, Windows
  // CREATE_NEW), readable and writable by its owner alone until `permissions`, when given, are
  // set on it; held by this run alone. When the name exists already, fails with refusal kExists
  // and changes nothing: the caller decides whether the leftover may go (see CreateBeside). Fails
  // for a folder that is missing or that may not be written.
  virtual TOpenResult CreateScratch(const std::string& path,
                                    std::optional<std::uint32_t> permissions) = 0;
  // As CreateScratch, for a file that holds bytes of the file `beside` is the ownership of. Its
  // permission bits for the group are meant for that file's group: on POSIX it takes that group,
  // and where it cannot (the runner is not of it), its group gets no more access than everybody
  // else (0644 stays 0644, a group-private 0640 becomes 0600). A folder with
  // the set-group-ID bit, or a system that gives every new file its folder's group, would
  // otherwise let the folder's group read what the file's group may. On Windows it gets that
  // file's access list (`security`) as its own, closed to what its folder would add, rather than
  // the list its folder gives new files; its owner is the user running. A file system that does
  // not override it (one that has no groups, a test's wrapper) makes the file with its
  // CreateScratch.
  virtual TOpenResult CreateScratchBeside(const std::string& path,
                                          std::optional<std::uint32_t> permissions,
                                          const std::optional<TFileOwnership>& /*beside*/) {
    return CreateScratch(path, permissions);
  }

  // Opens a file found beside another (a journal or temporary file left by a run that was cut
  // off, a record), without following a symbolic link at its name (which fails with refusal
  // kUntrustedLink) and without changing it: for reading, and writing with `write`, held by this
  // run alone (refusal kHeld when another run holds it). Ownership() tells who may have written
  // it. A name that leads to nothing fails with the platform's "not found".
  virtual TOpenResult OpenLeftover(const std::string& path, bool write) {
    return write ? OpenExisting(path) : OpenForReading(path);
  }

  // The owners whose leftovers a run trusts besides the owner of the file itself: the user
  // running it and the system's administrator (root; on Windows SYSTEM and the Administrators),
  // as TFileOwnership::owner names them. Empty where ownership cannot be told.
  virtual std::vector<std::string> TrustedOwners() { return {}; }

  // Whether the symbolic links on the way from `path` to the file it names (the last part, and
  // the links it leads to) may be followed to replace that file: each must belong to the user
  // running or to root. kNone when they may or there is no link, else kUntrustedLink.
  virtual TRefusal CheckLinks(const std::string& /*path*/) { return TRefusal::kNone; }

  // The permission bits that the system takes away from a file made new (the umask), so that a
  // new target gets its source's permission bits less these, as cp gives them.
  virtual std::uint32_t CreationMask() { return 022; }

  // Renames `from` to `to`, replacing what `to` named, durably where the system can (Windows:
  // write-through). Returns 0 or the system's error code. Both names lie in one folder.
  virtual int Rename(const std::string& from, const std::string& to) = 0;

  // As Rename, but only when `to` names nothing yet: a name that another user put there is never
  // replaced. In one step where the system can (renameat2 with RENAME_NOREPLACE). Returns 0,
  // kNameTaken when `to` names a file already, or the system's error code.
  virtual int RenameNoReplace(const std::string& from, const std::string& to) {
    if (IdentityOf(to)) return kNameTaken;
    return Rename(from, to);
  }

  // Removes the name `path`. Returns 0 or the system's error code.
  virtual int Remove(const std::string& path) = 0;

  // Makes the names in the folder holding `path` durable (fsync of the folder): a file created,
  // renamed or removed there survives a power cut. Returns 0 or the system's error code.
  virtual int FlushFolder(const std::string& path) = 0;

  // The path of the file that `path` names once symbolic links are followed, so that replacing a
  // link's file leaves the link a link; `path` itself when it is no link or cannot be read.
  virtual std::string FinalPath(const std::string& path) = 0;
  // The identity of the file that `path` names, symbolic links followed; none when there is no
  // such file or it cannot be looked up. Used to tell the files of one command apart.
  virtual std::optional<TFileIdentity> IdentityOf(const std::string& path) = 0;
  // As IdentityOf, and sets `links` to the number of names the file has (hard links), or to 0
  // where that cannot be told.
  virtual std::optional<TFileIdentity> IdentityAndLinksOf(const std::string& path,
                                                          std::uint64_t& links) {
    links = 0;
    return IdentityOf(path);
  }

  // As IdentityOf, and sets `size` to the size of the file the name leads to, where one look
  // tells both; else leaves it empty.
  virtual std::optional<TFileIdentity> IdentityAndSizeOf(const std::string& path,
                                                         std::optional<std::uint64_t>& size) {
    size.reset();
    return IdentityOf(path);
  }

  // Opens an existing regular file to be converted into a target, for reading only: a file that
  // may not be written is opened too. Other runs may read it meanwhile but none may convert it in
  // place (a shared hold, where OpenExisting takes an exclusive one); fails for a file that a run
  // holds to convert it in place.
  virtual TOpenResult OpenSource(const std::string& path) = 0;

  // Opens an existing regular file for reading only, holding nothing: others may read and write
  // it meanwhile. For looking at a file without changing it.
  virtual TOpenResult OpenForReading(const std::string& path) = 0;

  // The names in the folder `path` ("." and ".." left out), in no particular order. Returns 0 or
  // the system's error code.
  virtual int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) = 0;

  // As ListFolder, for a folder that a walk found listed in its parent as `expected`: a symbolic
  // link at `path` is not followed, and the folder opened must be `expected` itself, else
  // `refusal` says why (kUntrustedLink, kChanged) and nothing is listed. Returns 0 or an error.
  virtual int ListListedFolder(const std::string& path, const TFileIdentity& expected,
                               std::vector<TFolderEntry>& entries, TRefusal& refusal) {
    refusal = TRefusal::kNone;
    std::optional<TFileIdentity> now = IdentityOf(path);
    if (now && expected != TFileIdentity{} && *now != expected) {
      refusal = TRefusal::kChanged;
      return 0;
    }
    return ListFolder(path, entries);
  }

  // Makes the folder `path`, its parent existing. A folder that exists already is no error when
  // it is a folder (not a link to one) that belongs to the user running or to root; otherwise
  // `refusal` says why (kUntrustedLink, kUntrustedType, kUntrustedOwner) and 0 is returned.
  // Returns 0 or the system's error code.
  virtual int CreateFolder(const std::string& path, TRefusal& refusal) = 0;
};

// Whether `system_code` says that something may not be written for lack of permission (a folder
// that is read-only or mounted read-only). Each platform defines it.
bool IsPermissionError(int system_code);
// Whether `system_code` says that a name leads to no file.
bool IsNotFound(int system_code);
// Whether `system_code` says that a name is too long for the file system (a name of 245 to 255
// bytes, with a suffix of the program's own files, may be), so that no file can have it.
bool IsNameTooLong(int system_code);
// Whether `system_code` says that a name that was to be a folder leads to something else.
bool IsNotFolder(int system_code);

// The platform's file system.
TFileSystem& DefaultFileSystem();

// Forwarding wrappers: a test double derives from one and overrides only the calls it disturbs.
class TFileWrapper : public TFile {
 public:
  explicit TFileWrapper(std::unique_ptr<TFile> target) : target_(std::move(target)) {}
  TIoResult Read(void* data, std::size_t size) override { return target_->Read(data, size); }
  // A double that disturbs Read and should disturb the reads at a position too overrides these,
  // or refuses them (CanReadAt false), which keeps a scan to the reads one after another.
  std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    return target_->ReadAt(data, size, offset);
  }
  bool CanReadAt() override { return target_->CanReadAt(); }
  TIoResult Write(const void* data, std::size_t size) override {
    return target_->Write(data, size);
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    return target_->Seek(offset, origin);
  }
  TIoResult Size() override { return target_->Size(); }
  TIoResult Close() override { return target_->Close(); }
  std::optional<TFileIdentity> Identity() override { return target_->Identity(); }
  TIoResult Flush() override { return target_->Flush(); }
  std::optional<TIoResult> FlushFileSystem() override { return target_->FlushFileSystem(); }
  bool CanFlushFileSystem() override { return target_->CanFlushFileSystem(); }
  TIoResult Truncate(std::uint64_t size) override { return target_->Truncate(size); }
  std::optional<std::uint32_t> Permissions() override { return target_->Permissions(); }
  std::optional<TFileTimes> Times() override { return target_->Times(); }
  TIoResult SetPermissions(std::uint32_t permissions) override {
    return target_->SetPermissions(permissions);
  }
  TIoResult SetTimes(const TFileTimes& times) override { return target_->SetTimes(times); }
  const std::string& Path() const override { return target_->Path(); }
  std::optional<TFileOwnership> Ownership() override { return target_->Ownership(); }
  TIoResult CurrentSize() override { return target_->CurrentSize(); }

 protected:
  TFile& target() { return *target_; }

 private:
  std::unique_ptr<TFile> target_;
};

class TFileSystemWrapper : public TFileSystem {
 public:
  explicit TFileSystemWrapper(TFileSystem& target) : target_(target) {}
  TOpenResult OpenExisting(const std::string& path) override { return target_.OpenExisting(path); }
  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override {
    return target_.OpenTarget(path, refuse);
  }
  TOpenResult OpenShared(const std::string& path) override { return target_.OpenShared(path); }
  TOpenResult CreateScratch(const std::string& path,
                            std::optional<std::uint32_t> permissions) override {
    return target_.CreateScratch(path, permissions);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_.RenameNoReplace(from, to);
  }
  int Remove(const std::string& path) override { return target_.Remove(path); }
  int FlushFolder(const std::string& path) override { return target_.FlushFolder(path); }
  std::string FinalPath(const std::string& path) override { return target_.FinalPath(path); }
  std::optional<TFileIdentity> IdentityOf(const std::string& path) override {
    return target_.IdentityOf(path);
  }
  std::optional<TFileIdentity> IdentityAndLinksOf(const std::string& path,
                                                  std::uint64_t& links) override {
    return target_.IdentityAndLinksOf(path, links);
  }
  std::optional<TFileIdentity> IdentityAndSizeOf(const std::string& path,
                                                 std::optional<std::uint64_t>& size) override {
    return target_.IdentityAndSizeOf(path, size);
  }
  TOpenResult OpenSource(const std::string& path) override { return target_.OpenSource(path); }
  TOpenResult OpenForReading(const std::string& path) override {
    return target_.OpenForReading(path);
  }
  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    return target_.ListFolder(path, entries);
  }
  int ListListedFolder(const std::string& path, const TFileIdentity& expected,
                       std::vector<TFolderEntry>& entries, TRefusal& refusal) override {
    return target_.ListListedFolder(path, expected, entries, refusal);
  }
  int CreateFolder(const std::string& path, TRefusal& refusal) override {
    return target_.CreateFolder(path, refusal);
  }
  TOpenResult OpenLeftover(const std::string& path, bool write) override {
    return target_.OpenLeftover(path, write);
  }
  std::vector<std::string> TrustedOwners() override { return target_.TrustedOwners(); }
  TRefusal CheckLinks(const std::string& path) override { return target_.CheckLinks(path); }
  std::uint32_t CreationMask() override { return target_.CreationMask(); }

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
// As ReadFully, from `offset` on, with ReadAt; the file must be able to (CanReadAt).
std::size_t ReadFullyAt(TFile& file, void* data, std::size_t size, std::uint64_t offset);
// Writes all `size` bytes. A write that moves nothing twice in a row raises kDiskFull.
void WriteFully(TFile& file, const void* data, std::size_t size);
std::uint64_t SeekOrThrow(TFile& file, std::int64_t offset, TSeekOrigin origin);
std::uint64_t SizeOrThrow(TFile& file);
// Flush and Truncate, repeated when interrupted; failures raise TIoError.
void FlushOrThrow(TFile& file);
void TruncateOrThrow(TFile& file, std::uint64_t size);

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
  // Hands the file over, still open.
  std::unique_ptr<TFile> Release() { return std::move(file_); }

 private:
  std::unique_ptr<TFile> file_;
};

}  // namespace kvt

#endif  // KVT_ENGINE_FILE_SYSTEM_H_
