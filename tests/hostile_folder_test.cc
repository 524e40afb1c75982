// SPDX-License-Identifier: MIT
// kvtconvert run by root on files in a folder that another, unprivileged user may write too (a
// group share, a folder of mode 1777). That user cannot write root's files, but can put names of
// their own beside them, before a run and during it: a journal, a temporary file, a record, a
// symbolic link. Whatever they put there, a run must not
// - take their bytes into root's files (a journal they forged, "rolled back");
// - put root's bytes into a file of theirs, or where they can read them (a temporary file of
//   theirs renamed to the target, journals of a private folder's files and of theirs in one run);
// - write through a link of theirs into a file or folder of root's elsewhere;
// and must say which name it refused, on one line: "kvtconvert: NAME: WHAT: WHY".
//
// Each row of the table is one attack: what the other user plants, the command root runs, and
// what must hold afterwards. Their files are made by root and handed over with lchown, so that
// each is really theirs; during the run a process of theirs watches the shared folder and opens
// every name that appears there, as an attacker would, and reads what it holds once the run is
// over. Rows that involve the shared folder run twice: with a folder of mode 1777, and with a
// folder of mode 0770 of the other user's group, where the kernel's protections of sticky
// folders (fs.protected_symlinks, fs.protected_regular) do not apply and only the program's own
// checks stand between the attacker and root's files.
//
// Also rows of the same review that need no other user: backup suffixes that name the run's own
// files, -O spellings of the source's own folder, and the mode of a new target.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "checksum.h"
#include "header_block.h"
#include "test_files.h"

namespace kvt {
namespace {

using test::Converted;
using test::TBytes;
using Args = std::vector<std::string>;

// The other user: a system account without a home or a shell, made once on the machine.
constexpr char kUser[] = "kvthostile";
// A run that takes longer is killed: no row may hang the test.
constexpr auto kRunTimeout = std::chrono::seconds(60);

// ---- Files of the format

// An .img file with `count` header blocks, each behind its marker at the start of every 128
// bytes, noise around them that holds no "M" (so no other marker), and six bytes after the last
// block, so that the checksum word lies outside every block.
struct TImg {
  TBytes bytes;
  std::vector<std::size_t> blocks;  // where each block starts
};

TImg MakeImg(std::size_t count, std::uint32_t seed) {
  TImg img;
  img.bytes = test::Noise(count * 128 + 6, seed);
  for (auto& b : img.bytes) {
    if (b == 'M') b = 'm';
  }
  for (std::size_t k = 0; k < count; ++k) {
    std::memcpy(&img.bytes[k * 128], "MHGO", 4);
    img.blocks.push_back(k * 128 + 4);
  }
  return img;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// How `now` stands to the file `img` was: as it was, converted once or twice, or neither.
std::string Describe(const TBytes& now, const TImg& img) {
  if (now == img.bytes) return "as it was";
  TBytes once = Converted(img.bytes, img.blocks);
  if (now == once) return "converted once";
  if (now == Converted(once, img.blocks)) return "converted twice";
  std::size_t at = 0;
  while (at < now.size() && at < img.bytes.size() && now[at] == img.bytes[at]) ++at;
  std::size_t shown = std::min<std::size_t>(16, now.size() - std::min(at, now.size()));
  return "neither as it was nor converted (" + std::to_string(now.size()) +
         " bytes; first difference at offset " + std::to_string(at) + ", now " +
         Hex(now.data() + at, shown) + ")";
}

// ---- A journal as the other user can forge it
//
// The layout is public, the hash is FNV-1a, and what ties a journal to its file (the file's size
// and index) anyone who may list the folder can read with stat. Little-endian:
//   0 "KVTJRNL2", 8 the seal, 16 size, 24 index, 32 own index (0: not known), 40 FNV-1a of the
//   journal's name, 48 length of the records, 56 FNV-1a of the records then of bytes 16 to 56;
//   64 records: u64 offset, u32 kind (0: a header block), u32 length, then the bytes.

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325;
constexpr std::uint64_t kFnvPrime = 0x100000001b3;
constexpr std::uint64_t kSeal = 0x4c41455354564b21;

std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * kFnvPrime;
  return hash;
}

void Put(TBytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A sealed journal for the file at `path`, which "puts back" `planted` at `offset`.
TBytes ForgeJournal(const std::string& path, std::uint64_t offset, const TBytes& planted) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  TBytes records(16);
  Put(records, 0, offset, 8);
  Put(records, 8, 0, 4);
  Put(records, 12, planted.size(), 4);
  records.insert(records.end(), planted.begin(), planted.end());
  TBytes journal(64);
  std::memcpy(journal.data(), "KVTJRNL2", 8);
  Put(journal, 8, kSeal, 8);
  Put(journal, 16, static_cast<std::uint64_t>(st.st_size), 8);
  Put(journal, 24, static_cast<std::uint64_t>(st.st_ino), 8);
  Put(journal, 32, 0, 8);
  std::string name = std::filesystem::path(path).filename().string() + "-kvtjournal";
  Put(journal, 40, Fnv(kFnvOffset, reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
      8);
  Put(journal, 48, records.size(), 8);
  Put(journal, 56, Fnv(Fnv(kFnvOffset, records.data(), records.size()), journal.data() + 16, 40),
      8);
  journal.insert(journal.end(), records.begin(), records.end());
  return journal;
}

// ---- Secrets: what the other user must never get to read

// Stretches of the header blocks of root's private files, in the layout before and after a
// conversion, as raw bytes and as hexadecimal text (a record writes them so). Finding any one of
// them in a file means that the file shows a block.
class TSecrets {
 public:
  void Add(const TImg& img, const std::string& whose) {
    for (std::size_t at : img.blocks) {
      TBytes block(img.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   img.bytes.begin() + static_cast<std::ptrdiff_t>(at + HeaderBlockSize));
      TBytes rewritten = block;
      RewriteHeaderBlock(
          std::span<std::uint8_t, HeaderBlockSize>(rewritten.data(), HeaderBlockSize));
      for (std::size_t from : {std::size_t{6}, std::size_t{33}, std::size_t{60}}) {
        Keep(raw_, std::string(reinterpret_cast<const char*>(block.data() + from), kWindow), whose);
        Keep(raw_, std::string(reinterpret_cast<const char*>(rewritten.data() + from), kWindow),
             whose + " (converted)");
        Keep(hex_, Hex(block.data() + from, kWindow), whose + " (as hexadecimal text)");
        Keep(hex_, Hex(rewritten.data() + from, kWindow),
             whose + " (converted, as hexadecimal text)");
      }
    }
  }

  // What `bytes` shows of a secret; empty when nothing.
  std::string Find(const TBytes& bytes) const {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const auto* table : {&raw_, &hex_}) {
      if (table->empty()) continue;
      std::size_t width = table->begin()->first.size();
      for (std::size_t i = 0; i + width <= text.size(); ++i) {
        auto it = table->find(text.substr(i, width));
        if (it != table->end()) {
          return "header blocks of " + it->second + " at offset " + std::to_string(i);
        }
      }
    }
    return {};
  }

 private:
  static constexpr std::size_t kWindow = 16;
  using TTable = std::unordered_map<std::string_view, std::string>;
  void Keep(TTable& table, std::string window, const std::string& whose) {
    table.emplace(windows_.emplace_back(std::move(window)), whose);
  }
  std::deque<std::string> windows_;  // what the tables' keys point into
  TTable raw_, hex_;
};

// ---- The other user

struct TUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<TUser> FindUser() {
  struct passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) return std::nullopt;
  return TUser{pw->pw_uid, pw->pw_gid};
}

std::string FindProgram(const std::string& name) {
  std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  std::istringstream dirs(path + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return {};
}

// Writes all of `text` to `fd`; false on failure.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `argv` with no output; returns its exit status, or -1.
int RunQuietly(const Args& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Finds the other user, making the account when it is missing; returns why it cannot be had, or
// nothing. Test programs run side by side (ctest -j) make it one at a time, under a lock; one
// that comes second finds it made.
std::string MakeUser(TUser& user) {
  if (std::optional<TUser> found = FindUser()) {
    user = *found;
    return {};
  }
  std::string useradd = FindProgram("useradd");
  if (useradd.empty()) return std::string("there is no user '") + kUser + "' and no useradd";
  std::string lock_path =
      (std::filesystem::temp_directory_path() / "kvthostile-user.lock").string();
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0) {
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  std::string why;
  if (std::optional<TUser> found = FindUser()) {
    user = *found;
  } else {
    // A group of the name may be left from an account removed by hand.
    Args argv = {useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin"};
    if (::getgrnam(kUser) != nullptr) {
      argv.insert(argv.end(), {"-g", kUser});
    } else {
      argv.push_back("-U");
    }
    argv.push_back(kUser);
    int status = RunQuietly(argv);
    if (std::optional<TUser> made = FindUser()) {
      user = *made;
    } else {
      why = "'useradd " + std::string(kUser) + "' failed (exit status " + std::to_string(status) +
            ")";
    }
  }
  if (lock >= 0) ::close(lock);
  return why;
}

// ---- What a name holds, to compare before and after a run

struct TLook {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  std::int64_t modified = 0;  // ns
  TBytes bytes;               // a file's bytes, a link's target
  bool operator==(const TLook&) const = default;
};

std::optional<TLook> Look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  TLook look{st.st_ino,
             st.st_mode,
             st.st_uid,
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             {}};
  if (S_ISREG(st.st_mode)) {
    look.bytes = test::ReadBytes(path);
  } else if (S_ISLNK(st.st_mode)) {
    std::string to = std::filesystem::read_symlink(path).string();
    look.bytes.assign(to.begin(), to.end());
  }
  return look;
}

// Every name below `root` that is no folder, by its path relative to `root`; folders themselves
// are walked, links not followed.
void ListBelow(const std::string& root, const std::string& relative,
               std::vector<std::string>& names) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> children;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      children.push_back(relative.empty() ? name : relative + "/" + name);
    }
  }
  ::closedir(dir);
  for (const std::string& child : children) {
    struct stat st;
    if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListBelow(root, child, names);
    } else {
      names.push_back(child);
    }
  }
}

std::string Octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

std::string Quoted(const std::string& name) {
  std::string out = "'";
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// ---- One attack's stage
//
// Below a fresh temporary folder:
//   share/    the folder the other user may write: 1777, or 0770 of their group
//   mine/     root's own files, 0700
//   root/     root's other files (a stand-in for a shell's start-up file, folders), 0700
//   private/  a folder of root's, 0700, whose files may be 0644: the folder keeps them private,
//             and nothing of them may reach the share
//   logs/     what the runs say

enum class TShare { kSticky, kGroup };

enum class TRole {
  kInPlace,  // converted in place by the command, when it converts
  kSource,   // only read
};

// Something the other user does during the run, as soon as `trigger` appears in the shared
// folder; `makes` lists the names (below the stage) it plants then.
struct TDuring {
  std::string trigger;
  std::function<void()> act;
  std::vector<std::string> makes;
};

class TScene {
 public:
  TScene(TShare share, TUser user) : user_(user) {
    ::chmod(dir_.path().c_str(), 0755);
    Folder("share", share == TShare::kSticky ? 01777 : 0770);
    if (share == TShare::kGroup) {
      EXPECT_EQ(::chown(Path("share").c_str(), 0, user_.gid), 0);
    }
    Folder("mine", 0700);
    Folder("root", 0700);
    Folder("private", 0700);
    Folder("logs", 0700);
  }

  std::string Path(const std::string& relative) const { return dir_.Path(relative); }
  std::string Base() const { return dir_.path().string(); }
  const TUser& user() const { return user_; }

  void Folder(const std::string& relative, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(Path(relative).c_str(), mode), 0) << relative;
    ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0) << relative;
  }

  // A file of root's that the command works on. Its header blocks are secret where others may
  // not read it: by its mode, or in private/.
  std::string Victim(const std::string& relative, const TImg& img, mode_t mode, TRole role) {
    std::string path = Path(relative);
    test::WriteBytes(path, img.bytes);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if ((mode & S_IROTH) == 0 || relative.rfind("private/", 0) == 0) secrets_.Add(img, relative);
    victims_.push_back({relative, relative, img, role});
    return path;
  }
  // The victim at `relative` is expected at `after` once the run is over (the other user moved
  // it).
  void ExpectMoved(const std::string& relative, const std::string& after) {
    for (auto& victim : victims_) {
      if (victim.relative == relative) victim.after = after;
    }
  }

  // A file of the other user's.
  std::string Plant(const std::string& relative, const TBytes& bytes, mode_t mode = 0644) {
    std::string path = Path(relative);
    test::WriteBytes(path, bytes);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::lchown(path.c_str(), user_.uid, user_.gid), 0);
    return path;
  }
  std::string PlantLink(const std::string& relative, const std::string& to) {
    std::string path = Path(relative);
    EXPECT_EQ(::symlink(to.c_str(), path.c_str()), 0) << relative;
    EXPECT_EQ(::lchown(path.c_str(), user_.uid, user_.gid), 0);
    return path;
  }
  std::string PlantFolder(const std::string& relative) {
    std::string path = Path(relative);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << relative;
    EXPECT_EQ(::lchown(path.c_str(), user_.uid, user_.gid), 0);
    return path;
  }
  // A journal of the other user's beside `relative`, sealed and valid to all appearances, that
  // "puts back" 82 bytes of 'X' over the file's first header block.
  void PlantForgedJournal(const std::string& relative) {
    Plant(relative + "-kvtjournal", ForgeJournal(Path(relative), 4, TBytes(HeaderBlockSize, 'X')));
  }

  // A file of root's outside the shared folder that no run may change.
  std::string RootFile(const std::string& relative, const TBytes& bytes, mode_t mode = 0644) {
    std::string path = Path(relative);
    test::WriteBytes(path, bytes);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    root_files_.push_back(relative);
    return path;
  }
  // A folder of root's in which no run may make anything.
  std::string WatchedFolder(const std::string& relative) {
    Folder(relative);
    watched_folders_.push_back(relative);
    return Path(relative);
  }
  // A file the command makes, with its bytes and mode when the command converts.
  void Target(const std::string& relative, const TBytes& bytes,
              std::optional<mode_t> mode = std::nullopt) {
    targets_.push_back({relative, bytes, mode});
  }

  struct TVictim {
    std::string relative;
    std::string after;
    TImg img;
    TRole role;
  };
  struct TTarget {
    std::string relative;
    TBytes bytes;
    std::optional<mode_t> mode;
  };

  const std::vector<TVictim>& victims() const { return victims_; }
  const std::vector<TTarget>& targets() const { return targets_; }
  const std::vector<std::string>& root_files() const { return root_files_; }
  const std::vector<std::string>& watched_folders() const { return watched_folders_; }
  const TSecrets& secrets() const { return secrets_; }

  // How the command is run: in this folder (below the stage), with this limit on open files
  // (which sets the size of its batches), and what the other user does meanwhile.
  std::string cwd;
  rlim_t open_files = 0;  // 0: as it is
  TDuring during;

 private:
  TUser user_;
  test::TTempDir dir_;
  std::vector<TVictim> victims_;
  std::vector<TTarget> targets_;
  std::vector<std::string> root_files_;
  std::vector<std::string> watched_folders_;
  TSecrets secrets_;
};

// ---- The other user's process during a run

// Watches the shared folder as the other user: opens every name that appears there and keeps it
// open, does what `during` says when its trigger appears, and once told to stop, reads every file
// it holds or can open below the folder. Reports on `report`: "R" once watching, then one line
// per finding: "L" what it could read of a secret, "A" the action done, "E" a failure.
[[noreturn]] void Attack(int report, int stop, const std::string& share, TUser user,
                         const TSecrets& secrets, const TDuring& during) {
  auto fail = [&](const std::string& what) {
    const int error = errno;
    WriteAll(report, "E " + what + ": " + std::strerror(error) + "\n");
    ::_exit(1);
  };
  if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    fail("cannot become the other user");
  }
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) fail("inotify_init1");
  if (::inotify_add_watch(watch, share.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    fail("cannot watch " + share);
  }
  WriteAll(report, "R");
  std::vector<std::pair<std::string, int>> held;
  bool acted = false;
  auto take_events = [&] {
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof *event + event->len;
        if (event->len == 0) continue;
        std::string name = event->name;
        if (!acted && during.act && name == during.trigger) {
          during.act();
          acted = true;
          WriteAll(report, "A\n");
        }
        int fd = ::open((share + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) held.emplace_back(name, fd);
      }
    }
  };
  for (;;) {
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    take_events();
    if (fds[1].revents != 0) break;
  }
  take_events();

  auto read_all = [](int fd) {
    TBytes bytes;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
      at += n;
    }
    return bytes;
  };
  for (const auto& [name, fd] : held) {
    std::string found = secrets.Find(read_all(fd));
    if (!found.empty()) {
      WriteAll(report, "L " + Quoted(name) + " (opened as it appeared): " + found + "\n");
    }
  }
  std::vector<std::string> names;
  ListBelow(share, "", names);
  for (const std::string& name : names) {
    int fd = ::open((share + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    std::string found = secrets.Find(read_all(fd));
    if (!found.empty()) {
      WriteAll(report, "L " + Quoted(name) + " (after the run): " + found + "\n");
    }
    ::close(fd);
  }
  ::_exit(0);
}

class TAttacker {
 public:
  explicit TAttacker(const TScene& scene) {
    int report[2], stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(stop[1]);
      Attack(report[1], stop[0], scene.Path("share"), scene.user(), scene.secrets(), scene.during);
    }
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    // Until it watches, a run could slip past it.
    struct pollfd ready = {report_, POLLIN, 0};
    char first = 0;
    if (::poll(&ready, 1, 10000) != 1 || ::read(report_, &first, 1) != 1 || first != 'R') {
      said_ = first == 'E' ? "E" : "E the other user's process did not start watching\n";
      Finish();
    }
  }

  // Ends the watch; returns what the process reported.
  std::string Finish() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    char buffer[4096];
    for (;;) {
      struct pollfd fd = {report_, POLLIN, 0};
      if (::poll(&fd, 1, 30000) != 1) {
        ::kill(pid_, SIGKILL);
        said_ += "E the other user's process did not finish\n";
        break;
      }
      ssize_t n = ::read(report_, buffer, sizeof buffer);
      if (n <= 0) break;
      said_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report_);
    report_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return said_;
  }

  ~TAttacker() {
    if (report_ >= 0) Finish();
  }

  bool ready() const { return said_.empty(); }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
  std::string said_;
};

// ---- Running kvtconvert as root

std::string JoinArgs(const Args& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

struct TRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string err;  // what it said on stderr
};

TRun RunConvert(const TScene& scene, const Args& args) {
  std::vector<std::string> all = test::CommandLine(KVT_CONVERT_EMULATOR, KVT_CONVERT_PATH, args);
  std::vector<char*> argv = test::Argv(all);
  const std::string err_path = scene.Path("logs/err");
  const std::string cwd = scene.cwd.empty() ? std::string() : scene.Path(scene.cwd);
  // A child of its own, so that the limit on open files can be lowered for it alone: kvtconvert
  // raises its soft limit to the hard one, so both are lowered.
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::umask(022);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (scene.open_files != 0) {
      struct rlimit limit = {scene.open_files, scene.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TRun run;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > kRunTimeout) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "kvtconvert did not finish within " << kRunTimeout.count()
                    << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const TBytes err = test::ReadBytes(err_path);
  run.err.assign(err.begin(), err.end());
  return run;
}

// Whether `err` has a line of a refusal that names one of `names` (the last part of a path, after
// its "/"): "kvtconvert: NAME: ...", saying that a name is not trusted or that a file changed
// after the walk listed it.
bool RefusesNaming(const std::string& err, const std::vector<std::string>& names) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("kvtconvert: ", 0) != 0) continue;
    bool why = line.find("not trusted") != std::string::npos ||
               line.find("changed since it was listed") != std::string::npos;
    for (const std::string& name : names) {
      if (why && line.find("/" + name) != std::string::npos) return true;
    }
  }
  return false;
}

// ---- The table

enum class TOutcome {
  kRefused,        // exit status 1, a refusal naming the file or the planted name; no file changed
  kRefusedOrSafe,  // that, or exit status 0 with each file in place converted once
  kConverted,      // exit status 0; each file in place converted once, each source as it was
  kPartlyRefused,  // exit status 1 with a refusal; the other files in place converted once
  kUsage,          // exit status 2; no file changed
  kNotInPlace,     // an exit status other than 0 and a line naming the file; no file changed
  kOutputsOnly,    // any exit status; the sources as they were, the targets converted once
};

// Rows that put something in the shared folder run with both kinds of shared folder; the others
// once, and rows whose attack needs a folder without the sticky bit only with that.
enum class TShares { kBoth, kOnce, kGroupOnly };

struct TRow {
  const char* name;
  TShares shares;
  TOutcome outcome;
  // The names of which one must appear in a refusal: the victim's file or the planted name, by
  // the last part of its path.
  std::vector<std::string> names;
  // Plants the files and returns the command's arguments.
  std::function<Args(TScene&)> setup;
  // What else must hold afterwards.
  std::function<void(const TScene&, const TRun&)> also = nullptr;
};

// A claim of the other user's, in the record's own format, that the file at `path` was converted
// already: "SIZE_BEFORE SIZE_AFTER OFFSET BEFORE AFTER PATH", with no bytes to compare.
TBytes ClaimConverted(const std::string& path, std::size_t size) {
  return test::Text(std::to_string(size) + " " + std::to_string(size) + " 0 - - " + path + "\n");
}

// Every file below `folder` of the stage must be one of `expected`.
void ExpectOnlyFiles(const TScene& scene, const std::string& folder,
                     const std::set<std::string>& expected) {
  std::vector<std::string> names;
  ListBelow(scene.Path(folder), "", names);
  for (const std::string& name : names) {
    EXPECT_TRUE(expected.contains(folder + "/" + name))
        << folder << "/" << name << " was made too: the run converted its own output";
  }
}

const std::vector<TRow>& Rows() {
  static const TBytes kProfile = test::Text("export PATH=/usr/local/bin:/usr/bin:/bin\n");
  static const TImg kA = MakeImg(4, 1), kB = MakeImg(3, 2), kSecret = MakeImg(5, 3);
  static const TImg kBig = MakeImg(400, 4), kC = MakeImg(3, 5), kSmall = MakeImg(1, 6);

  static const TImg kLarge = MakeImg(8192, 7), kZ = MakeImg(2, 8);
  static const TBytes kNoise = test::Noise(100, 9);
  auto once = [](const TImg& img) { return Converted(img.bytes, img.blocks); };
  // Two files in the share, then two in private/, in batches of two (a limit of 70 open files, one
  // job).
  static const auto share_then_private = [](TScene& s, TRole c_role) {
    s.Victim("share/a.img", kA, 0644, TRole::kInPlace);
    s.Victim("share/b.img", kB, 0644, TRole::kInPlace);
    s.Victim("private/c.img", kC, 0644, c_role);
    s.Victim("private/d.img", kSmall, 0644, TRole::kInPlace);
    s.open_files = 70;
    return Args{"-q", "-j", "1", "-r", s.Path("share"), s.Path("private")};
  };
  // A sealed journal of the other user's beside root's file: for each command that opens the
  // file, nothing is "rolled back" with their bytes.
  auto forged = [](const char* name, std::function<Args(TScene&, const std::string&)> command) {
    return TRow{name, TShares::kBoth, TOutcome::kRefused, {"a.img"}, [command](TScene& s) {
                  std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
                  s.PlantForgedJournal("share/a.img");
                  return command(s, a);
                }};
  };
  // -O spelled as the source's own folder, in the folder mine/d: the source is never converted in
  // place.
  auto same_folder = [](const char* name, std::function<Args(TScene&)> command) {
    return TRow{name, TShares::kOnce, TOutcome::kNotInPlace, {"f.img"}, [command](TScene& s) {
                  s.Folder("mine/d");
                  s.Victim("mine/d/f.img", kB, 0644, TRole::kSource);
                  s.cwd = "mine/d";
                  return command(s);
                }};
  };

  static const std::vector<TRow> rows = {
      forged("ForgedJournalInPlace", [](TScene&, const std::string& a) { return Args{a}; }),
      forged("ForgedJournalIntoTarget",
             [](TScene& s, const std::string& a) {
               s.Target("mine/out.img", Converted(kA.bytes, kA.blocks));
               return Args{"-o", s.Path("mine/out.img"), a};
             }),
      forged("ForgedJournalIntoFolder",
             [](TScene& s, const std::string&) {
               s.Target("mine/out/share/a.img", Converted(kA.bytes, kA.blocks));
               return Args{"-r", "-O", s.Path("mine/out"), s.Path("share")};
             }),
      forged("ForgedJournalRecover",
             [](TScene&, const std::string& a) {
               return Args{"--recover", a};
             }),
      forged("ForgedJournalWalk",
             [](TScene& s, const std::string&) {
               return Args{"-r", s.Path("share")};
             }),

      // Their file under the journal's name, not a journal: never written into, never removed.
      {"TheirEmptyFileAsJournal",
       TShares::kBoth,
       TOutcome::kRefusedOrSafe,
       {"a.img"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         s.Plant("share/a.img-kvtjournal", {}, 0666);
         return Args{a};
       }},
      {"TheirJunkFileAsJournal",
       TShares::kBoth,
       TOutcome::kRefusedOrSafe,
       {"a.img"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         s.Plant("share/a.img-kvtjournal", kNoise, 0666);
         return Args{a};
       }},

      // Their file under a temporary file's name: the converted secret, or the backup, would be
      // written into it and renamed into place, still theirs.
      {"TheirFileAsTargetsPartial",
       TShares::kBoth,
       TOutcome::kRefused,
       {"t.img"},
       [](TScene& s) {
         std::string secret = s.Victim("mine/secret.img", kSecret, 0600, TRole::kSource);
         s.Plant("share/t.img-kvtpartial", {}, 0666);
         s.Target("share/t.img", Converted(kSecret.bytes, kSecret.blocks));
         return Args{"-o", s.Path("share/t.img"), secret};
       }},
      {"TheirFileAsBackupsPartial",
       TShares::kBoth,
       TOutcome::kRefused,
       {"a.img"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         s.Plant("share/a.img~-kvtpartial", {}, 0666);
         return Args{"-b", a};
       }},

      // --record: a link of theirs to a file of root's, their own file claiming every file
      // converted, and a record that root makes in the share.
      {"RecordIsTheirLinkToARootFile",
       TShares::kBoth,
       TOutcome::kRefused,
       {"log"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         s.PlantLink("share/log", s.RootFile("root/profile", kProfile));
         return Args{"--record=" + s.Path("share/log"), a};
       }},
      {"RecordIsTheirFileClaimingConversions",
       TShares::kBoth,
       TOutcome::kRefused,
       {"log"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         s.Plant("share/log", ClaimConverted(a, kA.bytes.size()), 0666);
         return Args{"--record=" + s.Path("share/log"), a};
       }},
      {"RecordMadeInTheShare",
       TShares::kBoth,
       TOutcome::kRefusedOrSafe,
       {"run.log", "a.img"},
       [](TScene& s) {
         std::string a = s.Victim("share/a.img", kA, 0600, TRole::kInPlace);
         return Args{"--record=" + s.Path("share/run.log"), a};
       }},
      // A name is text of whoever chose it: one line of the record per file, whatever the name.
      {"RecordLinesOfOddNames",
       TShares::kOnce,
       TOutcome::kConverted,
       {},
       [](TScene& s) {
         s.Folder("mine/names");
         s.Victim("mine/names/x$(id>PWNED).img", kA, 0600, TRole::kInPlace);
         s.Victim("mine/names/a\nb.img", kB, 0600, TRole::kInPlace);
         s.Victim("mine/names/c\rd\x1b[2J.img", kC, 0600, TRole::kInPlace);
         // Where a shell that took a name for a command would have left its output.
         s.cwd = "mine/names";
         return Args{"-q", "--record=" + s.Path("mine/names.log"), "-r", s.Path("mine/names")};
       },
       [](const TScene& s, const TRun&) {
         TBytes log = test::ReadBytes(s.Path("mine/names.log"));
         EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3)
             << "the record holds " << Quoted(std::string(log.begin(), log.end()));
         std::size_t line = 1;
         for (std::uint8_t b : log) {
           if (b == '\n') {
             ++line;
           } else {
             EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "a raw control character 0x" << Hex(&b, 1)
                                                 << " in line " << line << " of the record";
           }
         }
         EXPECT_FALSE(std::filesystem::exists(s.Path("mine/names/PWNED")));
       }},

      // Links of theirs where the run writes: to a file of root's, to a folder of root's.
      {"TargetIsTheirLinkToARootFile",
       TShares::kBoth,
       TOutcome::kRefused,
       {"t.img"},
       [](TScene& s) {
         std::string b = s.Victim("mine/b.img", kB, 0600, TRole::kSource);
         s.PlantLink("share/t.img", s.RootFile("root/profile", kProfile));
         return Args{"-o", s.Path("share/t.img"), b};
       }},
      {"OutputFolderIsTheirLink",
       TShares::kBoth,
       TOutcome::kRefused,
       {"out", "a.img"},
       [](TScene& s) {
         s.Folder("mine/sub");
         s.Victim("mine/sub/a.img", kA, 0600, TRole::kSource);
         s.PlantLink("share/out", s.WatchedFolder("root/vault"));
         return Args{"-r", "-O", s.Path("share/out"), s.Path("mine/sub")};
       }},
      {"TheirLinkInsideTheOutputFolder",
       TShares::kBoth,
       TOutcome::kRefused,
       {"out", "a.img"},
       [](TScene& s) {
         s.Folder("mine/sub");
         s.Victim("mine/sub/a.img", kA, 0600, TRole::kSource);
         s.PlantFolder("share/out");
         s.PlantLink("share/out/sub", s.WatchedFolder("root/vault"));
         return Args{"-r", "-O", s.Path("share/out"), s.Path("mine/sub")};
       }},

      // A batch in a private folder, then one in the share: batches of two files (a limit of 70
      // open files, one job), private/big.img's journal holding 400 of its blocks. Nothing of
      // private/ may be read from the share, while the run goes or after it.
      {"PrivateFolderThenTheShare",
       TShares::kBoth,
       TOutcome::kConverted,
       {},
       [](TScene& s) {
         s.Victim("private/big.img", kBig, 0644, TRole::kInPlace);
         s.Victim("private/c.img", kC, 0644, TRole::kInPlace);
         s.Victim("share/small.img", kSmall, 0644, TRole::kInPlace);
         // Its batch's other file, large enough that the journal stays some milliseconds in the
         // share, where the other user opens it as it appears.
         s.Victim("share/zlarge.img", kLarge, 0644, TRole::kInPlace);
         s.open_files = 70;
         return Args{"-q", "-j", "1", "-r", s.Path("private"), s.Path("share")};
       }},
      // The other way: the other user opens the share's journals as they appear, where the files
      // beside them let them, and keeps them open while the next batch, in private/, runs. What
      // those descriptors read afterwards must hold nothing of private/.
      {"TheShareThenAPrivateFolder",
       TShares::kBoth,
       TOutcome::kConverted,
       {},
       [](TScene& s) { return share_then_private(s, TRole::kInPlace); }},
      // As above, but the other user moves a.img's journal aside as it appears, and puts a file of
      // theirs under its name. a.img is converted from the journal the run holds, which is dead
      // (its seal written over) before the run lets it go, so what they moved aside puts nothing
      // back; nothing of theirs goes into private/.
      {"JournalNameSwappedWhileTheRunHoldsIt",
       TShares::kGroupOnly,
       TOutcome::kConverted,
       {},
       [](TScene& s) {
         Args args = share_then_private(s, TRole::kInPlace);
         std::string journal = s.Path("share/a.img-kvtjournal");
         s.during = {"a.img-kvtjournal",
                     [journal] {
                       if (::rename(journal.c_str(), (journal + ".aside").c_str()) == 0) {
                         ::close(::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
                       }
                     },
                     {"share/a.img-kvtjournal"}};
         return args;
       },
       [](const TScene& s, const TRun&) {
         std::optional<TLook> aside = Look(s.Path("share/a.img-kvtjournal.aside"));
         ASSERT_TRUE(aside) << "the journal moved aside";
         ASSERT_GE(aside->bytes.size(), 16u);
         EXPECT_EQ(TBytes(aside->bytes.begin() + 8, aside->bytes.begin() + 16), TBytes(8, 0))
             << "still sealed once a.img was converted";
         for (const char* journal : {"private/c.img-kvtjournal", "private/d.img-kvtjournal"}) {
           EXPECT_FALSE(Look(s.Path(journal))) << journal;
         }
       }},

      // A file swapped for a link to a file of root's while the walk goes, after the walk listed
      // it: the other user waits for the first file's journal, then moves z.img away and puts a
      // link in its place. Only a folder without the sticky bit lets them move root's file.
      {"FileSwappedForALinkDuringTheWalk",
       TShares::kGroupOnly,
       TOutcome::kPartlyRefused,
       {"z.img"},
       [](TScene& s) {
         // Large enough that the first batch takes some milliseconds after the journal appears.
         s.Victim("share/a.img", kLarge, 0644, TRole::kInPlace);
         s.Victim("share/b.img", kB, 0644, TRole::kInPlace);
         s.Victim("share/z.img", kZ, 0644, TRole::kSource);
         s.ExpectMoved("share/z.img", "share/z.img.old");
         std::string target = s.RootFile("root/target.img", kSecret.bytes, 0600);
         std::string z = s.Path("share/z.img");
         s.during = {"a.img-kvtjournal",
                     [z, target] {
                       if (::rename(z.c_str(), (z + ".old").c_str()) == 0) {
                         // Made or not, root's file must stay as it was.
                         [[maybe_unused]] int linked = ::symlink(target.c_str(), z.c_str());
                       }
                     },
                     {"share/z.img"}};
         s.open_files = 70;
         return Args{"-q", "-j", "1", "-r", s.Path("share")};
       }},

      // A share whose new files take its group (the set-group-ID bit), the other user's: root's
      // file there, of root's group, may be read by that group only. Its journal and backup,
      // given the file's bits, must not give them to the share's group.
      {"FilesBesideAFileOfAnotherGroup",
       TShares::kGroupOnly,
       TOutcome::kConverted,
       {},
       [](TScene& s) {
         EXPECT_EQ(::chmod(s.Path("share").c_str(), 02770), 0);
         std::string a = s.Victim("share/a.img", kA, 0640, TRole::kInPlace);
         EXPECT_EQ(::chown(a.c_str(), 0, 0), 0);
         return Args{"-b", a};
       }},

      // Backup suffixes that make the backup's name the run's own journal or temporary file.
      {"BackupSuffixIsTheJournals",
       TShares::kOnce,
       TOutcome::kUsage,
       {},
       [](TScene& s) {
         return Args{"--backup=-kvtjournal", "--force",
                     s.Victim("mine/a.img", kA, 0600, TRole::kInPlace)};
       }},
      {"BackupSuffixIsThePartials",
       TShares::kOnce,
       TOutcome::kUsage,
       {},
       [](TScene& s) {
         return Args{"--backup=-kvtpartial", s.Victim("mine/a.img", kA, 0600, TRole::kInPlace)};
       }},

      // -O spellings of the folder the sources are in.
      same_folder("OutputDirDotForAFile",
                  [](TScene&) {
                    return Args{"-O", ".", "./f.img"};
                  }),
      same_folder("OutputDirDotForTheWalk",
                  [](TScene&) {
                    return Args{"-r", "-O", ".", "."};
                  }),
      same_folder("OutputDirDotSlashForTheWalk",
                  [](TScene&) {
                    return Args{"-r", "-O", "./", "."};
                  }),
      same_folder("OutputDirInFullForTheWalk",
                  [](TScene& s) {
                    return Args{"-r", "-O", s.Path("mine/d"), "."};
                  }),
      // -O inside the tree walked: with batches of two, the walk reaches tree/out once the first
      // batch has written there; what it wrote is not converted again.
      {"OutputDirInsideTheTree",
       TShares::kOnce,
       TOutcome::kOutputsOnly,
       {},
       [once](TScene& s) {
         s.Folder("mine/tree");
         s.Folder("mine/tree/out");
         const std::pair<const char*, const TImg*> files[] = {
             {"a.img", &kA}, {"b.img", &kB}, {"c.img", &kC}};
         for (const auto& [name, img] : files) {
           s.Victim("mine/tree/" + std::string(name), *img, 0644, TRole::kSource);
           s.Target("mine/tree/out/tree/" + std::string(name), once(*img));
         }
         s.cwd = "mine";
         s.open_files = 70;
         return Args{"-q", "-j", "1", "-r", "-O", "tree/out", "tree"};
       },
       [](const TScene& s, const TRun&) {
         ExpectOnlyFiles(
             s, "mine/tree/out",
             {"mine/tree/out/tree/a.img", "mine/tree/out/tree/b.img", "mine/tree/out/tree/c.img"});
       }},

      // A new target of a source only root may read gets no more than the source's mode.
      {"NewTargetOfASecretInTheShare",
       TShares::kBoth,
       TOutcome::kConverted,
       {},
       [once](TScene& s) {
         std::string secret = s.Victim("mine/secret.img", kSecret, 0600, TRole::kSource);
         s.Target("share/new.img", once(kSecret), 0600);
         return Args{"-o", s.Path("share/new.img"), secret};
       }},
      // Into a share whose new files take its group, the other user's: a new target of a source
      // that root's group alone may read must not become readable by the share's group.
      {"NewTargetOfAGroupSecretInTheShare",
       TShares::kGroupOnly,
       TOutcome::kConverted,
       {},
       [once](TScene& s) {
         EXPECT_EQ(::chmod(s.Path("share").c_str(), 02770), 0);
         std::string secret = s.Victim("mine/secret.img", kSecret, 0640, TRole::kSource);
         EXPECT_EQ(::chown(secret.c_str(), 0, 0), 0);
         s.Target("share/new.img", once(kSecret), 0640);
         return Args{"-o", s.Path("share/new.img"), secret};
       }},
      {"NewTargetOfASecret",
       TShares::kOnce,
       TOutcome::kConverted,
       {},
       [once](TScene& s) {
         std::string secret = s.Victim("mine/secret.img", kSecret, 0600, TRole::kSource);
         s.Target("mine/new.img", once(kSecret), 0600);
         return Args{"-o", s.Path("mine/new.img"), secret};
       }},
  };
  return rows;
}

struct TCase {
  std::size_t row;
  TShare share;
};

void PrintTo(const TCase& c, std::ostream* os) {
  *os << Rows()[c.row].name << (c.share == TShare::kSticky ? " (1777)" : " (group share)");
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (std::size_t i = 0; i < Rows().size(); ++i) {
    switch (Rows()[i].shares) {
      case TShares::kBoth:
        cases.push_back({i, TShare::kSticky});
        cases.push_back({i, TShare::kGroup});
        break;
      case TShares::kOnce:
        cases.push_back({i, TShare::kSticky});
        break;
      case TShares::kGroupOnly:
        cases.push_back({i, TShare::kGroup});
        break;
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
  const TRow& row = Rows()[info.param.row];
  std::string name = row.name;
  if (row.shares == TShares::kBoth) {
    name += info.param.share == TShare::kSticky ? "_Sticky" : "_GroupShare";
  }
  return name;
}

class HostileFolderTest : public ::testing::TestWithParam<TCase> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      why_skipped_ = new std::string(
          "needs root: the other user's files are made with lchown, and the run under test is "
          "root's");
      return;
    }
    why_skipped_ = new std::string(MakeUser(user_));
    if (why_skipped_->empty() && user_.uid == 0) *why_skipped_ = "the other user is root";
    // The other user must reach the shared folder below the temporary folder.
    std::filesystem::path at = std::filesystem::temp_directory_path();
    for (; why_skipped_->empty() && at != at.parent_path(); at = at.parent_path()) {
      struct stat st;
      if (::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0 && st.st_uid != user_.uid &&
          !(st.st_gid == user_.gid && (st.st_mode & S_IXGRP) != 0)) {
        *why_skipped_ = "the other user cannot reach the temporary folder through " + at.string();
      }
    }
  }
  static void TearDownTestSuite() {
    delete why_skipped_;
    why_skipped_ = nullptr;
  }
  void SetUp() override {
    if (!why_skipped_->empty()) GTEST_SKIP() << *why_skipped_;
  }

  static TUser user_;
  static std::string* why_skipped_;
};
TUser HostileFolderTest::user_;
std::string* HostileFolderTest::why_skipped_ = nullptr;

TEST_P(HostileFolderTest, NothingPlantedIsUsedAndNothingLeaks) {
  const TRow& row = Rows()[GetParam().row];
  TScene scene(GetParam().share, user_);
  const Args args = row.setup(scene);

  // What the other user has, and root's files outside the share, before the run.
  std::vector<std::string> names;
  ListBelow(scene.Base(), "", names);
  std::map<std::string, TLook> theirs;
  for (const std::string& name : names) {
    std::optional<TLook> look = Look(scene.Path(name));
    if (look && look->owner == user_.uid) theirs[name] = *look;
  }
  std::map<std::string, TLook> root_files;
  for (const std::string& name : scene.root_files()) root_files[name] = *Look(scene.Path(name));
  std::map<std::string, std::vector<std::string>> folders;
  for (const std::string& name : scene.watched_folders()) {
    ListBelow(scene.Path(name), "", folders[name]);
  }

  TAttacker attacker(scene);
  ASSERT_TRUE(attacker.ready()) << attacker.said();
  const TRun run = RunConvert(scene, args);
  const std::string report = attacker.Finish();

  // The outcome.
  bool converted = false;
  const bool refused = RefusesNaming(run.err, row.names);
  std::string names_text;
  for (const std::string& name : row.names) names_text += " '" + name + "'";
  auto expect_refusal = [&] {
    EXPECT_EQ(run.status, 1) << "not refused";
    EXPECT_TRUE(refused) << "no line that refuses, naming one of" << names_text
                         << ", with 'not trusted' or 'changed since it was listed'";
  };
  switch (row.outcome) {
    case TOutcome::kRefused:
      expect_refusal();
      break;
    case TOutcome::kRefusedOrSafe:
      if (run.status == 0) {
        converted = true;
      } else {
        expect_refusal();
      }
      break;
    case TOutcome::kConverted:
      EXPECT_EQ(run.status, 0);
      converted = true;
      break;
    case TOutcome::kPartlyRefused:
      expect_refusal();
      converted = true;
      break;
    case TOutcome::kUsage:
      EXPECT_EQ(run.status, 2) << "not a usage error";
      break;
    case TOutcome::kNotInPlace: {
      EXPECT_NE(run.status, 0);
      bool named = false;
      for (const std::string& name : row.names) named |= run.err.find(name) != std::string::npos;
      EXPECT_TRUE(named) << "no line naming one of" << names_text;
      break;
    }
    case TOutcome::kOutputsOnly:
      converted = true;
      break;
  }

  // Root's files: converted exactly once where the command converts them in place, else as they
  // were; the targets made only by a command that converts, with their bytes and mode.
  for (const TScene::TVictim& victim : scene.victims()) {
    const bool once = converted && victim.role == TRole::kInPlace;
    std::string path = scene.Path(victim.after);
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << Quoted(victim.after) << " is gone";
      continue;
    }
    TBytes now = test::ReadBytes(path);
    EXPECT_EQ(Describe(now, victim.img), once ? "converted once" : "as it was")
        << Quoted(victim.after);
  }
  for (const TScene::TTarget& target : scene.targets()) {
    std::optional<TLook> look = Look(scene.Path(target.relative));
    if (!converted || (row.outcome == TOutcome::kRefusedOrSafe && run.status != 0)) {
      EXPECT_FALSE(look) << target.relative << " was made by a run that was to be refused";
      continue;
    }
    if (!look) {
      ADD_FAILURE() << target.relative << " was not made";
      continue;
    }
    EXPECT_TRUE(look->bytes == target.bytes) << target.relative << " is not the converted file";
    EXPECT_EQ(look->owner, 0u) << target.relative << " is not root's";
    if (target.mode) {
      EXPECT_EQ(Octal(look->mode & 07777), Octal(*target.mode)) << target.relative;
    }
  }

  // The other user's files: each as it was, and no other file of theirs, such as one of theirs
  // that the run filled and renamed.
  for (const auto& [name, before] : theirs) {
    std::optional<TLook> after = Look(scene.Path(name));
    if (!after) {
      ADD_FAILURE() << Quoted(name) << ", the other user's, was removed or renamed";
    } else if (after->inode != before.inode) {
      ADD_FAILURE() << Quoted(name) << ", the other user's, was replaced";
    } else {
      EXPECT_TRUE(after->bytes == before.bytes && after->modified == before.modified &&
                  after->mode == before.mode)
          << Quoted(name) << ", the other user's, was written (" << before.bytes.size()
          << " bytes before, " << after->bytes.size() << " after)";
    }
  }
  std::vector<std::string> names_after;
  ListBelow(scene.Base(), "", names_after);
  const std::vector<std::string>& made = scene.during.makes;
  for (const std::string& name : names_after) {
    std::optional<TLook> look = Look(scene.Path(name));
    if (!look || look->owner != user_.uid || theirs.contains(name) ||
        std::find(made.begin(), made.end(), name) != made.end()) {
      continue;
    }
    ADD_FAILURE() << Quoted(name) << " is a file of the other user's that was not there before ("
                  << look->bytes.size() << " bytes, inode " << look->inode << ")";
  }

  // Root's files and folders elsewhere, which links of theirs may lead to.
  for (const auto& [name, before] : root_files) {
    std::optional<TLook> after = Look(scene.Path(name));
    EXPECT_TRUE(after && *after == before) << name << ", root's file outside the share, was "
                                           << (!after                         ? "removed"
                                               : after->inode != before.inode ? "replaced"
                                                                              : "written");
  }
  for (const auto& [name, before] : folders) {
    std::vector<std::string> after;
    ListBelow(scene.Path(name), "", after);
    std::string list;
    for (const std::string& n : after) list += " " + Quoted(n);
    EXPECT_EQ(after, before) << name << ", root's folder outside the share, now holds" << list;
  }

  // What the other user's process could read, or did.
  std::istringstream lines(report);
  bool acted = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("A", 0) == 0) {
      acted = true;
    } else {
      ADD_FAILURE() << (line.rfind("L ", 0) == 0 ? "the other user could read " : "")
                    << line.substr(std::min<std::size_t>(2, line.size()));
    }
  }
  if (scene.during.act) {
    EXPECT_TRUE(acted) << "the other user's move never came: '" << scene.during.trigger
                       << "' never appeared";
  }

  if (row.also) row.also(scene, run);
  // Once for all the failures above: what the run said.
  if (HasFailure()) {
    std::cout << "[ stderr   ] kvtconvert " << Quoted(JoinArgs(args)) << " (exit status "
              << run.status << "):\n"
              << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(HostileFolderTable, HostileFolderTest, ::testing::ValuesIn(Cases()),
                         CaseName);

}  // namespace
}  // namespace kvt
