// SPDX-License-Identifier: MIT
// The limit that the benchmarks measure kvtconvert against: a converter in place that does only
// what the bytes require, written apart from the program (it shares none of its code), so that
// what the program spends beyond it shows as a ratio. It gives the same bytes as kvtconvert for
// the files the benchmarks make; the scripts check that they do.
//
//   bench_limit [--safe] [-j THREADS] [--batch FILES] PATH...
//
// PATH is a file, or a folder whose .img, .imi and .lay files (at any depth) are converted. Two
// forms:
// - unsafe: each file read once, its header blocks and checksum word written over it, and one
//   flush of the file system at the end (of the file, for a single file);
// - safe (--safe): the least that a converter must do for a file to be either wholly converted
//   or as it was after a power cut: the original bytes of what will change (blocks and checksum
//   words) written to a side file, flushed with its folder, before the rewrite; the rewrite
//   flushed; the side file removed and its folder flushed. Files are taken in batches that share
//   these flushes (--batch, default 512): the threads scan a batch's files side by side, then
//   one thread writes and flushes the side file, the threads rewrite the files, and one flushes.
// THREADS threads take the files in turn; a single file of 64 MiB or more is cut into THREADS
// parts, each read and scanned by its own thread, with the checksum's exclusive-or combined.
// Prints the files, the blocks rewritten, the most parts a file was cut into and the peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kFirst = 0x484D;   // "MH"
constexpr std::uint16_t kSecond = 0x4F47;  // "GO"
constexpr std::size_t kBlock = 82;
constexpr std::size_t kStep = 4 + kBlock;  // a marker and its block
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::uint64_t kLargeFile = std::uint64_t{64} << 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_limit: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The block in the order the converted files hold it, its first field zero.
void Permute(std::uint8_t* b) {
  std::uint8_t s[kBlock];
  std::memcpy(s, b, kBlock);
  std::memset(b, 0, 4);
  std::memcpy(b + 4, s + 78, 2);
  std::memcpy(b + 6, s + 44, 16);
  std::memcpy(b + 22, s + 76, 2);
  std::memcpy(b + 24, s + 60, 4);
  std::memcpy(b + 28, s + 4, 40);
  std::memcpy(b + 68, s + 80, 2);
  std::memcpy(b + 70, s + 64, 12);
}

// Every field stays at an even offset, so the rewrite changes the words' exclusive-or only by
// the first field, which becomes zero.
std::uint16_t LeadXor(const std::uint8_t* b) { return Word(b) ^ Word(b + 2); }

void ReadAt(int fd, std::uint8_t* to, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Fail("read");
    to += got, n -= static_cast<std::size_t>(got), at += static_cast<std::uint64_t>(got);
  }
}

void WriteAt(int fd, const std::uint8_t* from, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, from, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail("write");
    from += put, n -= static_cast<std::size_t>(put), at += static_cast<std::uint64_t>(put);
  }
}

// The first even offset q in [p, end) whose word is "MH", or `end`; the words before q go into
// `lanes` (16-bit lanes of 64-bit words, folded at the end).
__attribute__((target("avx2"))) std::size_t SearchAvx2(const std::uint8_t* b, std::size_t p,
                                                       std::size_t end, std::uint64_t& lanes) {
  using V = long long __attribute__((vector_size(32)));
  using W = short __attribute__((vector_size(32)));
  const W first = (W){} + static_cast<short>(kFirst);
  V sum = {0, 0, 0, 0};
  for (; p + 64 <= end; p += 64) {
    V v0, v1;
    std::memcpy(&v0, b + p, 32);
    std::memcpy(&v1, b + p + 32, 32);
    V hit = reinterpret_cast<V>((reinterpret_cast<W>(v0) == first) |
                                (reinterpret_cast<W>(v1) == first));
    if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) break;
    sum ^= v0 ^ v1;
  }
  lanes ^= static_cast<std::uint64_t>(sum[0] ^ sum[1] ^ sum[2] ^ sum[3]);
  return p;
}

std::size_t Search(const std::uint8_t* b, std::size_t p, std::size_t end, std::uint64_t& lanes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) p = SearchAvx2(b, p, end, lanes);
  for (; p < end; p += 2) {
    std::uint16_t w = Word(b + p);
    if (w == kFirst) break;
    lanes ^= w;
  }
  return p;
}

std::uint16_t Fold(std::uint64_t lanes) {
  lanes ^= lanes >> 32;
  lanes ^= lanes >> 16;
  return static_cast<std::uint16_t>(lanes);
}

struct TSaved {  // an original stretch, for the side file
  std::uint64_t at;
  std::array<std::uint8_t, kBlock> bytes;
};

// The scan of [from, to) of one file, which starts a step at `from`: the header blocks found
// (their offsets), the exclusive-or of the original words of [from, min(to, words_end)). With
// `rewrite`, blocks are rewritten at once, each chunk's changed stretch written back; without,
// their originals are kept for the side file and the rewrite comes later.
struct TPart {
  std::uint64_t from = 0, to = 0;
  std::vector<std::uint64_t> blocks;
  std::vector<TSaved> saved;
  std::uint64_t lanes = 0;
  std::uint16_t lead_xor = 0;
};

void ScanPart(int fd, std::uint64_t size, bool rewrite, TPart& part,
              std::vector<std::uint8_t>& buffer) {
  buffer.resize(kChunk + kStep + 2);
  std::uint8_t* b = buffer.data();
  const std::uint64_t words_end = size & ~std::uint64_t{1};
  std::uint64_t p = part.from;  // the next step
  while (p < part.to && p + 2 <= words_end) {
    // The buffer holds [p, p + len): a chunk and what a step at its end may need to look at.
    std::size_t len = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - p, std::min<std::uint64_t>(part.to - p, kChunk) + kStep));
    ReadAt(fd, b, len, p);
    std::size_t words = static_cast<std::size_t>(std::min<std::uint64_t>(words_end - p, len));
    std::size_t end =
        std::min(static_cast<std::size_t>(std::min<std::uint64_t>(part.to - p, kChunk)), words);
    std::size_t q = 0, dirty_from = len, dirty_to = 0;
    for (;;) {
      q = Search(b, q, end, part.lanes);
      if (q >= end) break;
      // A word "MH" at q.
      if (q + 4 > words) {  // the second half cut off by the end of the file
        part.lanes ^= kFirst;
        q = words;
        break;
      }
      part.lanes ^= kFirst ^ Word(b + q + 2);
      if (Word(b + q + 2) != kSecond || p + q + kStep > size) {
        q += 4;  // no marker ("MH" "MH" "GO" is none), or a block cut short: ordinary words
        continue;
      }
      std::uint8_t* block = b + q + 4;
      part.blocks.push_back(p + q + 4);
      for (std::size_t i = 0; i < kBlock; i += 2) part.lanes ^= Word(block + i);
      part.lead_xor ^= LeadXor(block);
      if (rewrite) {
        Permute(block);
        dirty_from = std::min(dirty_from, q + 4);
        dirty_to = q + kStep;
      } else {
        TSaved s{p + q + 4, {}};
        std::memcpy(s.bytes.data(), block, kBlock);
        part.saved.push_back(s);
      }
      q += kStep;
    }
    if (dirty_to > dirty_from) WriteAt(fd, b + dirty_from, dirty_to - dirty_from, p + dirty_from);
    p += q;
  }
}

// A .lay file: only its first word is a step, and only a marker at offset 0 counts.
void ScanLay(int fd, std::uint64_t size, bool rewrite, TPart& part) {
  if (size < kStep) return;
  std::uint8_t b[kStep];
  ReadAt(fd, b, kStep, 0);
  if (Word(b) != kFirst || Word(b + 2) != kSecond) return;
  part.blocks.push_back(4);
  if (rewrite) {
    Permute(b + 4);
    WriteAt(fd, b + 4, kBlock, 4);
  } else {
    TSaved s{4, {}};
    std::memcpy(s.bytes.data(), b + 4, kBlock);
    part.saved.push_back(s);
  }
}

// The blocks rewritten from the file's bytes (after the side file is on the disk): blocks close
// together are read and written back as one stretch.
void RewriteBlocks(int fd, const std::vector<std::uint64_t>& blocks,
                   std::vector<std::uint8_t>& buffer) {
  constexpr std::uint64_t kGap = 64 << 10;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j] - blocks[j - 1] <= kGap &&
           blocks[j] + kBlock - blocks[i] <= kChunk)
      ++j;
    std::uint64_t from = blocks[i];
    std::size_t n = static_cast<std::size_t>(blocks[j - 1] + kBlock - from);
    buffer.resize(std::max(buffer.size(), n));
    ReadAt(fd, buffer.data(), n, from);
    for (std::size_t k = i; k < j; ++k) Permute(buffer.data() + (blocks[k] - from));
    WriteAt(fd, buffer.data(), n, from);
    i = j;
  }
}

enum class TKind { kNone, kLay, kImg };

TKind KindOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return TKind::kNone;
  std::string ext = path.substr(dot);
  if (ext == ".lay") return TKind::kLay;
  if (ext == ".img" || ext == ".imi") return TKind::kImg;
  return TKind::kNone;
}

// One file's conversion, up to its flush.
struct TFileRun {
  std::string path;
  int fd = -1;
  std::uint64_t size = 0;
  TKind kind = TKind::kNone;
  std::vector<TPart> parts;
  std::uint64_t checksum_at = 0;  // where the checksum word goes
  std::uint8_t checksum[2] = {0, 0};
  std::uint8_t checksum_was[2] = {0, 0};  // its original bytes (the side file's)
  std::size_t checksum_len = 0;           // how many of them the file held
};

std::uint64_t SafeBoundary(int fd, std::uint64_t size, std::uint64_t at);

// Opens the file and cuts it into `parts` parts that each begin a step: a boundary s has no word
// "MH" at an even offset in [s - 86, s), so no marker, block or pair of words reaches over it
// whatever came before.
void Open(TFileRun& run, std::size_t parts) {
  run.fd = ::open(run.path.c_str(), O_RDWR | O_CLOEXEC);
  if (run.fd < 0) Fail(run.path);
  struct stat st;
  if (::fstat(run.fd, &st) != 0) Fail(run.path);
  run.size = static_cast<std::uint64_t>(st.st_size);
  if (run.kind != TKind::kImg || run.size < kLargeFile) parts = 1;
  std::uint64_t from = 0;
  for (std::size_t i = 1; i < parts; ++i) {
    std::uint64_t s = SafeBoundary(run.fd, run.size, (run.size / parts * i) & ~std::uint64_t{4095});
    if (s <= from || s >= run.size) continue;
    run.parts.push_back({from, s, {}, {}, 0, 0});
    from = s;
  }
  run.parts.push_back({from, run.size, {}, {}, 0, 0});
}

std::uint64_t SafeBoundary(int fd, std::uint64_t size, std::uint64_t at) {
  constexpr std::size_t kWindow = 64 << 10;
  if (at < kStep || at + kWindow > size) return 0;
  std::vector<std::uint8_t> b(kWindow);
  std::uint64_t base = at - kStep - (kStep & 1);
  ReadAt(fd, b.data(), kWindow, base);
  std::size_t last_mh = SIZE_MAX;
  for (std::size_t q = 0; q + 2 <= kWindow; q += 2) {
    std::uint64_t s = base + q;
    if (s >= at && (last_mh == SIZE_MAX || q >= last_mh + kStep)) return s;
    if (Word(b.data() + q) == kFirst) last_mh = q;
  }
  return 0;
}

// The checksum word from the parts' words: the exclusive-or of all whole words of the converted
// file but the last, written over the last (over offset 0 when there is none). `rewritten`: the
// blocks are in the file already.
void Checksum(TFileRun& run, bool rewritten) {
  std::uint64_t count = run.size / 2;
  std::uint64_t lanes = 0;
  std::uint16_t leads = 0;
  for (const TPart& part : run.parts) lanes ^= part.lanes, leads ^= part.lead_xor;
  std::uint16_t all = Fold(lanes) ^ leads;  // every whole word of the converted file
  run.checksum_at = count == 0 ? 0 : 2 * (count - 1);
  std::uint16_t sum = 0;
  run.checksum_len = static_cast<std::size_t>(std::min<std::uint64_t>(run.size, 2));
  if (run.checksum_len > 0) ReadAt(run.fd, run.checksum_was, run.checksum_len, run.checksum_at);
  if (count > 0) {
    // The last word as converted: from its block when the last block holds it.
    std::uint8_t last[2] = {run.checksum_was[0], run.checksum_was[1]};
    const TPart& tail = run.parts.back();
    if (!rewritten && !tail.blocks.empty() && tail.blocks.back() + kBlock > run.checksum_at) {
      std::uint8_t block[kBlock];
      ReadAt(run.fd, block, kBlock, tail.blocks.back());
      Permute(block);
      std::memcpy(last, block + (run.checksum_at - tail.blocks.back()), 2);
    }
    sum = all ^ Word(last);
  }
  run.checksum[0] = static_cast<std::uint8_t>(sum);
  run.checksum[1] = static_cast<std::uint8_t>(sum >> 8);
}

void ScanFile(TFileRun& run, bool rewrite, std::vector<std::uint8_t>& buffer) {
  if (run.kind == TKind::kLay) {
    ScanLay(run.fd, run.size, rewrite, run.parts[0]);
    return;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < run.parts.size(); ++i) {
    threads.emplace_back([&run, rewrite, i] {
      std::vector<std::uint8_t> own;
      ScanPart(run.fd, run.size, rewrite, run.parts[i], own);
    });
  }
  ScanPart(run.fd, run.size, rewrite, run.parts[0], buffer);
  for (std::thread& t : threads) t.join();
  Checksum(run, rewrite);
}

void WriteChecksum(const TFileRun& run) {
  if (run.kind == TKind::kImg) WriteAt(run.fd, run.checksum, 2, run.checksum_at);
}

void FlushFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail(folder);
  ::close(fd);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What the side file keeps of one file: its name, the original bytes of its blocks, and those of
// its checksum word.
void KeepOriginals(const TFileRun& run, std::vector<std::uint8_t>& side) {
  auto put = [&side](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    side.insert(side.end(), b, b + n);
  };
  put(run.path.data(), run.path.size() + 1);
  for (const TPart& part : run.parts)
    for (const TSaved& s : part.saved) put(&s, sizeof s);
  put(&run.checksum_at, sizeof run.checksum_at);
  put(run.checksum_was, run.checksum_len);
}

void Rewrite(TFileRun& run, std::vector<std::uint8_t>& buffer) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < run.parts.size(); ++i) {
    threads.emplace_back([&run, i] {
      std::vector<std::uint8_t> own;
      RewriteBlocks(run.fd, run.parts[i].blocks, own);
    });
  }
  RewriteBlocks(run.fd, run.parts[0].blocks, buffer);
  for (std::thread& t : threads) t.join();
  WriteChecksum(run);
}

// The side file of a batch, written and flushed with its folder before any file of the batch
// changes; removed, and its folder flushed, once the rewrite is on the disk.
void WriteSide(const std::string& side_path, const std::vector<std::vector<std::uint8_t>>& sides) {
  int fd = ::open(side_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(side_path);
  std::uint64_t at = 0;
  for (const std::vector<std::uint8_t>& side : sides) {
    WriteAt(fd, side.data(), side.size(), at);
    at += side.size();
  }
  if (::fdatasync(fd) != 0) Fail(side_path);
  ::close(fd);
  FlushFolder(FolderOf(side_path));
}

}  // namespace

int main(int argc, char** argv) {
  bool safe = false;
  std::size_t threads = 1, batch_limit = 512;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--safe") {
      safe = true;
    } else if (arg == "-j" && i + 1 < argc) {
      threads = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--batch" && i + 1 < argc) {
      batch_limit = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: bench_limit [--safe] [-j THREADS] [--batch FILES] PATH...\n");
    return 2;
  }
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max > batch_limit + 64) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The table of descriptors grown before the threads start: grown while threads share it, each
  // doubling waits for every processor (see the program's worker start).
  if (int high =
          ::fcntl(2, F_DUPFD_CLOEXEC,
                  static_cast<int>(std::min<std::size_t>(batch_limit + 64, files.rlim_cur - 1)));
      high >= 0)
    ::close(high);
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file() && KindOf(entry.path().string()) != TKind::kNone)
          names.push_back(entry.path().string());
      }
    } else {
      names.push_back(path);
    }
  }
  std::atomic<std::size_t> next{0}, blocks{0}, most_parts{1};
  const std::size_t parts = names.size() == 1 ? threads : 1;
  const std::size_t count =
      names.size() == 1 ? 1 : std::max<std::size_t>(1, std::min(threads, names.size()));
  auto open = [&](std::size_t i) {
    TFileRun run;
    run.path = names[i];
    run.kind = KindOf(run.path);
    Open(run, parts);
    if (run.parts.size() > most_parts) most_parts = run.parts.size();
    return run;
  };
  std::vector<std::thread> workers;
  if (!safe) {
    // Each thread takes the next file, converts it and closes it.
    auto work = [&] {
      std::vector<std::uint8_t> buffer;
      std::size_t mine = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
        TFileRun run = open(i);
        ScanFile(run, true, buffer);
        WriteChecksum(run);
        for (const TPart& part : run.parts) mine += part.blocks.size();
        if (names.size() == 1 && ::fsync(run.fd) != 0) Fail(run.path);
        ::close(run.fd);
      }
      blocks += mine;
    };
    for (std::size_t t = 1; t < count; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    if (names.size() > 1) ::sync();  // the one flush of the unsafe form
  } else {
    // Batch after batch, shared by all threads and their flushes with it: the threads scan the
    // batch's files, one writes the side file and flushes it, the threads rewrite the files, one
    // flushes them and removes the side file.
    std::vector<TFileRun> batch;
    std::vector<std::vector<std::uint8_t>> sides(count);
    std::atomic<std::size_t> scan{0}, rewrite{0};
    std::size_t first = 0;  // the batch's first name
    std::string side_path;
    std::barrier sync_point(static_cast<std::ptrdiff_t>(count));
    auto work = [&](std::size_t thread) {
      std::vector<std::uint8_t> buffer;
      std::size_t mine = 0;
      while (first < names.size()) {
        for (std::size_t i; (i = scan.fetch_add(1)) < batch.size();) {
          batch[i] = open(first + i);
          ScanFile(batch[i], false, buffer);
          KeepOriginals(batch[i], sides[thread]);
          for (const TPart& part : batch[i].parts) mine += part.blocks.size();
        }
        sync_point.arrive_and_wait();
        if (thread == 0) WriteSide(side_path, sides);
        sync_point.arrive_and_wait();
        for (std::size_t i; (i = rewrite.fetch_add(1)) < batch.size();) Rewrite(batch[i], buffer);
        sync_point.arrive_and_wait();
        if (thread == 0) {
          if (batch.size() == 1) {
            if (::fsync(batch[0].fd) != 0) Fail(batch[0].path);
          } else if (::syncfs(batch[0].fd) != 0) {
            Fail("syncfs");
          }
          if (::unlink(side_path.c_str()) != 0) Fail(side_path);
          FlushFolder(FolderOf(side_path));
          for (TFileRun& run : batch) ::close(run.fd);
          for (std::vector<std::uint8_t>& side : sides) side.clear();
          first += batch.size();
          std::size_t n = std::min(batch_limit, names.size() - first);
          batch.assign(n, TFileRun{});
          if (n > 0) side_path = FolderOf(names[first]) + "/.limit-side";
          scan = 0;
          rewrite = 0;
        }
        sync_point.arrive_and_wait();
      }
      blocks += mine;
    };
    batch.assign(std::min(batch_limit, names.size()), TFileRun{});
    if (!names.empty()) side_path = FolderOf(names[0]) + "/.limit-side";
    for (std::size_t t = 1; t < count; ++t) workers.emplace_back(work, t);
    work(0);
    for (std::thread& t : workers) t.join();
  }
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("files=%zu blocks=%zu parts=%zu peak_rss_kib=%ld\n", names.size(), blocks.load(),
              most_parts.load(), usage.ru_maxrss);
  return 0;
}
