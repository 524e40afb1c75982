// SPDX-License-Identifier: MIT
// POSIX files. POSIX has no opens that exclude other opens, so a run protects its files the way
// it can: an exclusive, non-blocking advisory lock on each file it converts, a target opened
// without truncating until it is known not to be the source under another name, and a file that
// nobody may write treated as read-only whoever asks (root included).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "file_system.h"
#include "write_behind.h"

// Sizes and positions past 4 GiB must fit: a 32-bit build gets 64-bit offsets from
// _FILE_OFFSET_BITS=64, without which opening such a file fails and seeks wrap.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace kvt {
namespace {

[[maybe_unused]] std::string Reason(const char* text, const char*, int) { return text; }
[[maybe_unused]] std::string Reason(int result, const char* buffer, int code) {
  return result == 0 ? buffer : "error " + std::to_string(code);
}

}  // namespace

TIoError SystemIoError(int system_code) {
  std::string text;
  switch (system_code) {
    case ENOENT:
      text = IoErrorText(2);
      break;
    case ENAMETOOLONG:
      text = IoErrorText(3);
      break;
    case EMFILE:
    case ENFILE:
      text = IoErrorText(4);
      break;
    case EACCES:
    case EPERM:
      text = IoErrorText(5);
      break;
    default:
      text = "I/O error " + std::to_string(system_code);
  }
  return TIoError(system_code, text, SystemErrorReason(system_code));
}

std::string SystemErrorReason(int system_code) {
  char buffer[256] = "";
  // The GNU strerror_r may return a static string instead of filling the buffer; the POSIX one
  // fills it. Either way the result is what the overload below receives.
  return Reason(::strerror_r(system_code, buffer, sizeof buffer), buffer, system_code);
}

bool IsNotFound(int system_code) { return system_code == ENOENT; }

namespace {

// The bits of a file in a group other than the one they were meant for (a user who is not of the
// source's group copies it, as cp does): that group, anybody's, gets no more than everybody
// else, so that 0644 stays 0644 and a group-private 0640 gives no group access.
std::uint32_t GroupNoMoreThanOthers(std::uint32_t permissions) {
  return permissions & ~(070 & ~((permissions & 07) << 3));
}

}  // namespace

bool IsNameTooLong(int system_code) { return system_code == ENAMETOOLONG; }

bool IsNotFolder(int system_code) { return system_code == ENOTDIR; }

bool IsPermissionError(int system_code) {
  return system_code == EACCES || system_code == EPERM || system_code == EROFS;
}

namespace {

// Reads and writes go to the position the file keeps itself (pread, pwrite), so that moving it
// costs no call; a device that has no position (a terminal) is read and written as a stream.
class TPosixFile : public TFile {
 public:
  TPosixFile(int fd, std::string path, const struct stat& st)
      : fd_(fd),
        path_(std::move(path)),
        identity_{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
        permissions_(static_cast<std::uint32_t>(st.st_mode & 07777)),
        uid_(st.st_uid),
        gid_(st.st_gid),
        links_(static_cast<std::uint64_t>(st.st_nlink)),
        mode_(st.st_mode) {}
  ~TPosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  TIoResult Read(void* data, std::size_t size) override {
    if (!positioned_) return Transfer(::read(fd_, data, size));
    ssize_t r = ::pread(fd_, data, size, pos_);
    if (r < 0 && errno == ESPIPE) {
      positioned_ = false;
      return Read(data, size);
    }
    return Moved(r);
  }
  std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return TIoResult::Failed(EINVAL);
    }
    return Transfer(::pread(fd_, data, size, static_cast<off_t>(offset)));
  }
  // pread is safe from several threads at once on a descriptor; a device without a position
  // (a terminal, a FIFO) has no offsets to read at.
  bool CanReadAt() override { return positioned_ && S_ISREG(mode_); }
  TIoResult Write(const void* data, std::size_t size) override {
    if (!positioned_) return Transfer(::write(fd_, data, size));
    ssize_t r = ::pwrite(fd_, data, size, pos_);
    if (r < 0 && errno == ESPIPE) {
      positioned_ = false;
      return Write(data, size);
    }
    if (r > 0) StartWriteback(static_cast<std::uint64_t>(r));
    return Moved(r);
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (!positioned_) {
      off_t r = ::lseek(fd_, static_cast<off_t>(offset),
                        origin == TSeekOrigin::kBegin ? SEEK_SET : SEEK_CUR);
      if (r < 0) return TIoResult::Failed(errno);
      return TIoResult::Done(static_cast<std::uint64_t>(r));
    }
    std::int64_t to = offset + (origin == TSeekOrigin::kCurrent ? std::int64_t{pos_} : 0);
    if (to < 0 || static_cast<std::uint64_t>(to) > std::numeric_limits<off_t>::max()) {
      return TIoResult::Failed(EINVAL);
    }
    pos_ = static_cast<off_t>(to);
    return TIoResult::Done(static_cast<std::uint64_t>(pos_));
  }
  TIoResult Size() override {
    if (held_size_) return TIoResult::Done(static_cast<std::uint64_t>(*held_size_));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return TIoResult::Failed(errno);
    return TIoResult::Done(static_cast<std::uint64_t>(st.st_size));
  }
  TIoResult CurrentSize() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return TIoResult::Failed(errno);
    return TIoResult::Done(static_cast<std::uint64_t>(st.st_size));
  }
  // For a file held with an exclusive lock since before `st` was read: no other run changes its
  // size, so it is known from then on without asking the system, through this file's own writes
  // and truncations.
  void HoldSize(const struct stat& st) { held_size_ = st.st_size; }
  TIoResult Close() override {
    int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; it is never closed twice.
    if (::close(fd) != 0 && errno != EINTR) return TIoResult::Failed(errno);
    return TIoResult::Done(0);
  }
  // A descriptor's file never changes: its identity is the one seen when it was opened.
  std::optional<TFileIdentity> Identity() override { return identity_; }
  TIoResult Flush() override {
    if (::fsync(fd_) == 0) return TIoResult::Done(0);
    if (errno == EINTR) return TIoResult::Interrupted();
    return TIoResult::Failed(errno);
  }
#if defined(__linux__)
  std::optional<TIoResult> FlushFileSystem() override {
    // Since Linux 5.8 syncfs also reports a write that failed on the file system since this
    // descriptor was opened, as fsync does for one file.
    if (::syncfs(fd_) == 0) return TIoResult::Done(0);
    if (errno == EINTR) return TIoResult::Interrupted();
    return TIoResult::Failed(errno);
  }
  bool CanFlushFileSystem() override { return true; }
#endif
  TIoResult Truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) {
      if (held_size_) held_size_ = static_cast<off_t>(size);
      return TIoResult::Done(0);
    }
    if (errno == EINTR) return TIoResult::Interrupted();
    return TIoResult::Failed(errno);
  }
  // As seen when the file was opened, or as set here: only the run's own files change mode.
  std::optional<std::uint32_t> Permissions() override { return permissions_; }
  TIoResult SetPermissions(std::uint32_t permissions) override {
    if (group_limited_) permissions = GroupNoMoreThanOthers(permissions);
    if (::fchmod(fd_, static_cast<mode_t>(permissions)) != 0) return TIoResult::Failed(errno);
    permissions_ = permissions;
    return TIoResult::Done(0);
  }
  std::optional<TFileTimes> Times() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    auto ns = [](const struct timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return TFileTimes{ns(st.st_atim), ns(st.st_mtim)};
  }
  TIoResult SetTimes(const TFileTimes& times) override {
    auto spec = [](std::int64_t ns) {
      struct timespec t;
      t.tv_sec = static_cast<time_t>(ns / 1000000000);
      t.tv_nsec = static_cast<long>(ns % 1000000000);
      if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        --t.tv_sec;
      }
      return t;
    };
    const struct timespec both[2] = {spec(times.accessed), spec(times.modified)};
    if (::futimens(fd_, both) == 0) return TIoResult::Done(0);
    return TIoResult::Failed(errno);
  }
  const std::string& Path() const override { return path_; }
  // As seen when the file was opened: a leftover is judged right after it is opened, and a file
  // a run holds changes owner only by the hand of root.
  std::optional<TFileOwnership> Ownership() override {
    return TFileOwnership{std::to_string(uid_), links_, S_ISREG(mode_),
                          (mode_ & (S_IWGRP | S_IWOTH)) != 0, std::to_string(gid_)};
  }
  int descriptor() const { return fd_; }
  // For a file of the run's own whose group is not the one its group's bits were meant for: its
  // group gets no more than the bits give everybody else.
  void LimitGroupAccess() { group_limited_ = true; }

 private:
  static TIoResult Transfer(ssize_t r) {
    if (r >= 0) return TIoResult::Done(static_cast<std::uint64_t>(r));
    if (errno == EINTR) return TIoResult::Interrupted();
    return TIoResult::Failed(errno);
  }
  // Asks the system to start writing what was written so far, every few MiB (write_behind.h).
  // Its answer is not needed: the flush at the end makes the bytes durable, or reports why not.
  void StartWriteback([[maybe_unused]] std::uint64_t written) {
#if defined(__linux__)
    if (std::optional<TWriteBehind::TSpan> span =
            write_behind_.Wrote(static_cast<std::uint64_t>(pos_), written)) {
      (void)::sync_file_range(fd_, static_cast<off_t>(span->offset),
                              static_cast<off_t>(span->length), SYNC_FILE_RANGE_WRITE);
    }
#endif
  }
  TIoResult Moved(ssize_t r) {
    if (r > 0) pos_ += static_cast<off_t>(r);
    if (held_size_ && r > 0 && pos_ > *held_size_) held_size_ = pos_;
    return Transfer(r);
  }

  int fd_;
  std::string path_;
  TFileIdentity identity_;
  std::uint32_t permissions_;
  uid_t uid_;
  gid_t gid_;
  bool group_limited_ = false;
  std::uint64_t links_;
  mode_t mode_;
  off_t pos_ = 0;
  bool positioned_ = true;
  std::optional<off_t> held_size_;
  TWriteBehind write_behind_;
};

// An open descriptor that closes itself unless handed over.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

TOpenResult Fail(int error, TRefusal refusal = TRefusal::kNone) {
  return TOpenResult{nullptr, error, refusal};
}

TFileIdentity StatIdentity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Files of the kernel's pseudo file systems look like regular files of size 0, but writing one
// changes the system (a host name, a kernel setting) rather than storing bytes: never converted.
bool IsPseudoFile(int fd, const struct stat& st) {
#if defined(__linux__)
  // Those file systems have no disk: their device numbers are anonymous ones (major 0). A file
  // on a disk's file system needs no further look.
  if (major(st.st_dev) != 0) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  // The magic numbers are 32 bits; f_type is a signed int on 32-bit x86, where the larger ones
  // read as negative.
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  (void)st;
  return false;
#endif
}

int OpenFlags() { return O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK; }

// Checks what the run needs of a file it converts, then takes its lock. Opens are non-blocking so
// that a FIFO cannot hang the run; files are switched back to blocking here. Returns a failed
// result, or one without a file when all is well.
// Takes the exclusive lock that a run holds on its files, without waiting.
TOpenResult Lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(errno, TRefusal::kHeld);
    if (errno != EINTR) return Fail(errno);
  }
  return {};
}

TOpenResult Prepare(int fd, const struct stat& st, bool lock = true) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(EACCES, TRefusal::kReadOnly);
  if (S_ISREG(st.st_mode) && IsPseudoFile(fd, st)) return Fail(EINVAL, TRefusal::kPseudoFile);
  // A regular file's reads and writes never wait, O_NONBLOCK or not; a device's may.
  if (!S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(errno);
  }
  return lock ? Lock(fd) : TOpenResult{};
}

class TPosixFileSystem : public TFileSystem {
 public:
  TOpenResult OpenExisting(const std::string& path) override {
    TDescriptor fd(::open(path.c_str(), OpenFlags()));
    if (fd.get() < 0) return Fail(errno);
    // Locked first, so that what fstat says holds while the lock does. Whatever is refused below
    // lets the lock go with the descriptor.
    if (TOpenResult held = Lock(fd.get()); held.error != 0) return held;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    // Only regular files are converted: a device or a FIFO has no size to scan.
    if (!S_ISREG(st.st_mode))
      return Fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, TRefusal::kNotRegular);
    if (TOpenResult refused = Prepare(fd.get(), st, false); refused.error != 0) return refused;
    auto file = std::make_unique<TPosixFile>(fd.release(), path, st);
    file->HoldSize(st);
    return {std::move(file), 0};
  }

  TOpenResult OpenTarget(const std::string& path, std::optional<TFileIdentity> refuse) override {
    // Never created nor emptied here: the target is only replaced, by a rename, once the
    // converted file is complete.
    TDescriptor fd(::open(path.c_str(), OpenFlags()));
    if (fd.get() < 0) {
      // A target yet to be made (its folder may be missing too: making the temporary file there
      // tells). A name that exists but cannot be opened is refused with its reason.
      if (errno == ENOENT && !path.empty()) return {nullptr, 0};
      return Fail(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    if (refuse && *refuse == StatIdentity(st)) return Fail(EBUSY, TRefusal::kSameAsSource);
    // A regular file, or a character device such as /dev/null; never a FIFO or socket, whose
    // writes could wait forever for a reader.
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return Fail(EINVAL, TRefusal::kNotRegular);
    // A device is written directly, never replaced: nothing to hold, and two runs into /dev/null
    // must not refuse each other.
    if (TOpenResult refused = Prepare(fd.get(), st, S_ISREG(st.st_mode)); refused.error != 0)
      return refused;
    TOpenResult opened{std::make_unique<TPosixFile>(fd.release(), path, st), 0};
    opened.regular = S_ISREG(st.st_mode);
    return opened;
  }

  TOpenResult OpenShared(const std::string& path) override {
    TDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return Fail(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(EACCES, TRefusal::kReadOnly);
    return {std::make_unique<TPosixFile>(fd.release(), path, st), 0};
  }

  std::optional<TFileIdentity> IdentityOf(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return StatIdentity(st);
  }

  std::optional<TFileIdentity> IdentityAndLinksOf(const std::string& path,
                                                  std::uint64_t& links) override {
    struct stat st;
    links = 0;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    links = static_cast<std::uint64_t>(st.st_nlink);
    return StatIdentity(st);
  }

  std::optional<TFileIdentity> IdentityAndSizeOf(const std::string& path,
                                                 std::optional<std::uint64_t>& size) override {
    struct stat st;
    size.reset();
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    size = static_cast<std::uint64_t>(st.st_size);
    return StatIdentity(st);
  }

  TOpenResult OpenSource(const std::string& path) override {
    TOpenResult opened = OpenForReading(path);
    if (!opened.file) return opened;
    // A shared lock: runs into targets may share the source; a run in place (an exclusive lock)
    // may not start while one holds it, nor may one start while a run in place holds it.
    int fd = static_cast<TPosixFile&>(*opened.file).descriptor();
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Fail(errno, TRefusal::kHeld);
      if (errno != EINTR) return Fail(errno);
    }
    return opened;
  }

  TOpenResult OpenForReading(const std::string& path) override {
    TDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Fail(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    if (!S_ISREG(st.st_mode)) return Fail(EINVAL, TRefusal::kNotRegular);
    if (IsPseudoFile(fd.get(), st)) return Fail(EINVAL, TRefusal::kPseudoFile);
    // A regular file's reads and writes never wait, O_NONBLOCK or not: it is left as it is.
    return {std::make_unique<TPosixFile>(fd.release(), path, st), 0};
  }

  int ListFolder(const std::string& path, std::vector<TFolderEntry>& entries) override {
    TDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno;
    return List(fd, entries);
  }

  int ListListedFolder(const std::string& path, const TFileIdentity& expected,
                       std::vector<TFolderEntry>& entries, TRefusal& refusal) override {
    refusal = TRefusal::kNone;
    TDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      // A link put where the folder was, or a file: with O_DIRECTORY a link may fail either way.
      int error = errno;
      struct stat st;
      if (error == ELOOP || error == ENOTDIR) {
        refusal = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? TRefusal::kUntrustedLink
                                                                         : TRefusal::kChanged;
        return 0;
      }
      return error;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (expected != TFileIdentity{} && StatIdentity(st) != expected) {
      refusal = TRefusal::kChanged;
      return 0;
    }
    return List(fd, entries);
  }

  // Lists the folder open at `fd`, which it takes.
  static int List(TDescriptor& fd, std::vector<TFolderEntry>& entries) {
    struct stat folder;
    if (::fstat(fd.get(), &folder) != 0) return errno;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return errno;
    fd.release();
    int error = 0;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      TFileIdentity identity{static_cast<std::uint64_t>(folder.st_dev),
                             static_cast<std::uint64_t>(entry->d_ino)};
      if (type == DT_UNKNOWN || type == DT_DIR) {
        // Some file systems leave the type out; the name itself tells it, links not followed.
        // A folder may be a mount point, whose inode the folder's list does not show.
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
        identity = StatIdentity(st);
      }
      entries.push_back({std::move(name),
                         type == DT_REG   ? TEntryType::kFile
                         : type == DT_DIR ? TEntryType::kFolder
                         : type == DT_LNK ? TEntryType::kLink
                                          : TEntryType::kOther,
                         identity});
    }
    ::closedir(dir);
    return error;
  }

  int CreateFolder(const std::string& path, TRefusal& refusal) override {
    refusal = TRefusal::kNone;
    // A folder made here must outlast a power cut as surely as the files converted into it:
    // its name in its parent is flushed.
    if (::mkdir(path.c_str(), 0777) == 0) {
      std::string name = path;
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      return FlushFolder(name);
    }
    int error = errno;
    struct stat st;
    if (error != EEXIST) return error;
    // A folder found there must be a real one of the runner's: a link, or another user's folder,
    // could lead the files written into it anywhere.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      refusal = TRefusal::kUntrustedLink;
    } else if (!S_ISDIR(st.st_mode)) {
      refusal = TRefusal::kUntrustedType;
    } else if (!Trusted(st.st_uid)) {
      refusal = TRefusal::kUntrustedOwner;
    }
    return 0;
  }

  TOpenResult CreateScratch(const std::string& path,
                            std::optional<std::uint32_t> permissions) override {
    return Create(path, permissions, std::nullopt);
  }

  TOpenResult CreateScratchBeside(const std::string& path, std::optional<std::uint32_t> permissions,
                                  const std::optional<TFileOwnership>& beside) override {
    // Only bits for the group make the group matter (a file beside one without them has none).
    std::optional<gid_t> group;
    if (beside && !beside->group.empty() && permissions && (*permissions & 070) != 0) {
      group = static_cast<gid_t>(std::stoul(beside->group));
    }
    return Create(path, permissions, group);
  }

  // Made new, never through a link, and writable by its owner alone until it takes its mode:
  // nobody else gets a descriptor to write it in the meantime. Where its mode lets nobody else
  // write it, it is made with that mode at once; what the umask takes away is given back. With
  // `group`, the group that its group's bits are meant for, it gets no group access until it
  // has that group: a new file takes the folder's group where the folder says so.
  TOpenResult Create(const std::string& path, std::optional<std::uint32_t> permissions,
                     std::optional<gid_t> group) {
    mode_t mode =
        permissions && (*permissions & 07022) == 0 ? static_cast<mode_t>(*permissions) : 0600;
    if (group) mode &= ~mode_t{070};
    TDescriptor fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return errno == EEXIST ? Fail(errno, TRefusal::kExists) : Fail(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    // Held at once; a run that found the name a moment later treats it as held by another run.
    if (TOpenResult held = Lock(fd.get()); held.error != 0) return held;
    bool group_limited = false;
    if (group && st.st_gid != *group) {
      if (::fchown(fd.get(), static_cast<uid_t>(-1), *group) == 0) {
        st.st_gid = *group;
      } else {
        group_limited = true;
      }
    }
    std::optional<std::uint32_t> wanted = permissions;
    if (wanted && group_limited) *wanted = GroupNoMoreThanOthers(*wanted);
    if (wanted && (st.st_mode & 07777) != *wanted &&
        ::fchmod(fd.get(), static_cast<mode_t>(*wanted)) != 0) {
      return Fail(errno);
    }
    if (wanted) st.st_mode = (st.st_mode & ~mode_t{07777}) | *wanted;
    auto file = std::make_unique<TPosixFile>(fd.release(), path, st);
    if (group_limited) file->LimitGroupAccess();
    return {std::move(file), 0};
  }

  TOpenResult OpenLeftover(const std::string& path, bool write) override {
    TDescriptor fd(::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY |
                                            O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ELOOP ? Fail(errno, TRefusal::kUntrustedLink) : Fail(errno);
    if (TOpenResult held = Lock(fd.get()); held.error != 0) return held;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno);
    if (!S_ISREG(st.st_mode)) return Fail(EINVAL, TRefusal::kUntrustedType);
    return {std::make_unique<TPosixFile>(fd.release(), path, st), 0};
  }

  std::vector<std::string> TrustedOwners() override { return {std::to_string(::geteuid()), "0"}; }

  TRefusal CheckLinks(const std::string& path) override {
    std::string p = path;
    for (int hop = 0; hop < 40; ++hop) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return TRefusal::kNone;
      if (!Trusted(st.st_uid)) return TRefusal::kUntrustedLink;
      std::optional<std::string> next = LinkTarget(p);
      if (!next) return TRefusal::kNone;
      p = *next;
    }
    return TRefusal::kNone;
  }

  std::uint32_t CreationMask() override { return creation_mask_; }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int RenameNoReplace(const std::string& from, const std::string& to) override {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return kNameTaken;
    // File systems that cannot do it in one step: a look, then the rename.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    return TFileSystem::RenameNoReplace(from, to);
  }

  int Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int FlushFolder(const std::string& path) override {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    TDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    while (::fsync(fd.get()) != 0) {
      // Some file systems cannot sync a folder and keep its names durable by other means.
      if (errno == EINVAL || errno == ENOTSUP) return 0;
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  std::string FinalPath(const std::string& path) override {
    std::string p = path;
    // As many links as the system itself follows before it calls it a loop.
    for (int hop = 0; hop < 40; ++hop) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
      std::optional<std::string> next = LinkTarget(p);
      if (!next) return p;
      p = *next;
    }
    return path;
  }

 private:
  // The path that the link at `p` leads to, relative links taken from the link's folder.
  static std::optional<std::string> LinkTarget(const std::string& p) {
    std::vector<char> link(PATH_MAX + 1);
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string to(link.data(), static_cast<std::size_t>(n));
    std::size_t slash = p.rfind('/');
    return to[0] == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
  }

  // The runner and root: the users whose links and folders a run follows and writes into.
  static bool Trusted(uid_t uid) { return uid == ::geteuid() || uid == 0; }

  // Read once, before any thread starts: umask() both reads and sets it.
  static std::uint32_t ReadCreationMask() {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<std::uint32_t>(mask);
  }
  std::uint32_t creation_mask_ = ReadCreationMask();
};

}  // namespace

TFileSystem& DefaultFileSystem() {
  static TPosixFileSystem fs;
  return fs;
}

}  // namespace kvt
