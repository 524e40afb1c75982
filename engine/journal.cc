// SPDX-License-Identifier: MIT
#include "journal.h"

#include <algorithm>
#include <cstring>

#include "header_block.h"

namespace kvt {
namespace {

constexpr std::uint8_t kMagic[8] = {'K', 'V', 'T', 'J', 'R', 'N', 'L', '2'};
// The first layout, whose seal was written on its own once the rest was on stable storage.
constexpr std::uint8_t kMagicSealedApart[8] = {'K', 'V', 'T', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint64_t kJournalSeal = 0x4c41455354564b21;  // "!KVTSEAL" as a number
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSealedApartHeaderSize = 48;
constexpr std::size_t kSealOffset = 8;
constexpr std::size_t kRecordHead = 16;  // offset, kind, length
// No record is longer than a header block; anything longer is damage.
constexpr std::uint32_t kMaxRecord = 82;
// Records are written and read in pieces of this size: memory stays the same for any file.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// Records up to this length stay in memory once written (TJournalWriter::records).
constexpr std::uint64_t kKeptRecords = 2048;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325;
constexpr std::uint64_t kFnvPrime = 0x100000001b3;

std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * kFnvPrime;
  }
  return hash;
}

void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A file of fewer than two bytes comes out of a conversion as the two bytes of its checksum.
std::uint64_t ConvertedSize(std::uint64_t size) { return size < 2 ? 2 : size; }

// The hash of the last part of `path`, ASCII letters in lower case: names that differ only in
// case count as one, as some file systems see them.
std::uint64_t NameHash(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Fnv(kFnvOffset, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

// A journal's header, in either layout.
struct THeader {
  bool sealed = false;
  bool sealed_apart = false;     // the first layout
  std::uint64_t size = 0;        // the file's size before the run
  std::uint64_t index = 0;       // the file's index
  std::uint64_t own_index = 0;   // the journal's own index when it was written; 0: not known
  std::uint64_t own_name = 0;    // NameHash of the name it was written under
  std::uint64_t records_at = 0;  // where the records start
  std::uint64_t records_length = 0;
  std::uint64_t hash = 0;         // of the fields after the seal, then of the records
  std::uint64_t fields_hash = 0;  // the hash of the fields, to be folded in after the records'
  std::uint8_t fields[40] = {};   // the bytes hashed after the records
  std::size_t fields_size = 0;
};

// Reads a journal's header; false when it is too short to hold one or of neither layout. A
// journal that is not sealed needs nothing more than its seal.
bool ReadHeader(TFile& journal, THeader& header) {
  std::uint8_t bytes[kHeaderSize];
  SeekOrThrow(journal, 0, TSeekOrigin::kBegin);
  std::size_t got = ReadFully(journal, bytes, sizeof bytes);
  if (got < kSealedApartHeaderSize) return false;
  header.sealed = Get64(bytes + kSealOffset) == kJournalSeal;
  header.size = Get64(bytes + 16);
  header.index = Get64(bytes + 24);
  if (std::memcmp(bytes, kMagicSealedApart, sizeof kMagicSealedApart) == 0) {
    header.sealed_apart = true;
    header.records_at = kSealedApartHeaderSize;
    header.records_length = Get64(bytes + 32);
    header.hash = Get64(bytes + 40);
    header.fields_size = 24;
  } else if (std::memcmp(bytes, kMagic, sizeof kMagic) == 0 && got == kHeaderSize) {
    header.own_index = Get64(bytes + 32);
    header.own_name = Get64(bytes + 40);
    header.records_at = kHeaderSize;
    header.records_length = Get64(bytes + 48);
    header.hash = Get64(bytes + 56);
    header.fields_size = 40;
  } else {
    return false;
  }
  std::memcpy(header.fields, bytes + 16, header.fields_size);
  return true;
}

// The FNV-1a hash of `length` bytes of the journal from `at`, into `hash`; false when the journal
// ends before them.
bool HashRecords(TFile& journal, std::uint64_t at, std::uint64_t length, std::uint64_t& hash) {
  std::uint64_t size = SizeOrThrow(journal);
  if (size < at || size - at < length) return false;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length)));
  hash = kFnvOffset;
  SeekOrThrow(journal, static_cast<std::int64_t>(at), TSeekOrigin::kBegin);
  for (std::uint64_t remaining = length; remaining > 0;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    if (ReadFully(journal, buffer.data(), want) != want) return false;
    hash = Fnv(hash, buffer.data(), want);
    remaining -= want;
  }
  return true;
}

// Whether the records that a header announces are all there and match its hash.
bool RecordsWhole(TFile& journal, const THeader& header) {
  std::uint64_t hash = 0;
  return HashRecords(journal, header.records_at, header.records_length, hash) &&
         Fnv(hash, header.fields, header.fields_size) == header.hash;
}

// Whether `record` lies where a conversion of a file of `size` bytes writes (see CheckJournal).
bool AtConvertedPlace(const TJournalRecord& record, std::uint64_t size, TSourceKind kind,
                      TFile& file) {
  std::uint64_t length = record.bytes.size();
  // Compared without adding to the offset, which a forged record may set near 2^64.
  if (record.offset > size || length > size - record.offset) return false;
  switch (record.kind) {
    case TJournalRecordKind::kHeaderBlock: {
      if (length != HeaderBlockSize || record.offset < 4 || record.offset % 2 != 0) return false;
      // A .lay file's conversion rewrites only the block behind a marker at its very start.
      if (!EveryBlock(kind) && record.offset != 4) return false;
      std::uint8_t marker[4];
      SeekOrThrow(file, static_cast<std::int64_t>(record.offset - 4), TSeekOrigin::kBegin);
      return ReadFully(file, marker, sizeof marker) == sizeof marker &&
             std::memcmp(marker, "MHGO", sizeof marker) == 0;
    }
    case TJournalRecordKind::kChecksumWord:
      if (!HasChecksum(kind)) return false;
      // The last whole word, or the single byte of a one-byte file.
      return size >= 2 ? length == 2 && record.offset == (size / 2 - 1) * 2
                       : length == 1 && record.offset == 0;
  }
  return false;
}

}  // namespace

// The buffer starts with the header's place, filled in by WriteHeader.
TJournalWriter::TJournalWriter(TFile& journal)
    : journal_(journal), buffer_(kHeaderSize, 0), hash_(kFnvOffset) {}

void TJournalWriter::Add(std::uint64_t offset, TJournalRecordKind kind,
                         std::span<const std::uint8_t> bytes) {
  std::uint8_t head[kRecordHead];
  Put64(head, offset);
  Put32(head + 8, static_cast<std::uint32_t>(kind));
  Put32(head + 12, static_cast<std::uint32_t>(bytes.size()));
  if (buffer_.size() + sizeof head + bytes.size() > kBufferSize) WriteBuffered();
  buffer_.insert(buffer_.end(), head, head + sizeof head);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  hash_ = Fnv(Fnv(hash_, head, sizeof head), bytes.data(), bytes.size());
  records_length_ += sizeof head + bytes.size();
  ++record_count_;
  if (kind == TJournalRecordKind::kHeaderBlock && first_changed_.bytes.empty() &&
      bytes.size() == HeaderBlockSize) {
    std::uint8_t after[HeaderBlockSize];
    std::copy(bytes.begin(), bytes.end(), after);
    RewriteHeaderBlock(after);
    if (!std::equal(bytes.begin(), bytes.end(), after)) {
      first_changed_ = {offset, kind, {bytes.begin(), bytes.end()}};
    }
  }
}

void TJournalWriter::WriteBuffered() {
  WriteFully(journal_, buffer_.data(), buffer_.size());
  if (!kept_) buffer_.clear();
  written_ = true;
}

void TJournalWriter::WriteHeader(std::uint64_t size, std::uint64_t index, const std::string& name,
                                 std::uint64_t own_index) {
  std::uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  Put64(header + kSealOffset, kJournalSeal);
  Put64(header + 16, size);
  Put64(header + 24, index);
  Put64(header + 32, own_index);
  Put64(header + 40, NameHash(name));
  Put64(header + 48, records_length_);
  // The fields are hashed after the records: the records' hash was built while they streamed.
  Put64(header + 56, Fnv(hash_, header + 16, 40));
  if (!written_) {
    // A small journal goes out in one write, its header in the place kept for it.
    std::copy_n(header, kHeaderSize, buffer_.begin());
    // Few records are kept for the rewrite, which then need not read them back: most files of an
    // archive have few blocks, and this is little beside what each run of a batch holds anyway.
    kept_ = records_length_ <= kKeptRecords;
    WriteBuffered();
    if (kept_) return;
  } else {
    WriteBuffered();
    SeekOrThrow(journal_, 0, TSeekOrigin::kBegin);
    WriteFully(journal_, header, sizeof header);
  }
  // The writer lives on until the file is rewritten, beside those of the other files of a batch:
  // its buffer goes now.
  std::vector<std::uint8_t>().swap(buffer_);
}

std::span<const std::uint8_t> TJournalWriter::records() const {
  if (!kept_) return {};
  return {buffer_.data() + kHeaderSize, static_cast<std::size_t>(records_length_)};
}

void Unseal(TFile& journal) {
  std::uint8_t zero[8] = {};
  SeekOrThrow(journal, kSealOffset, TSeekOrigin::kBegin);
  WriteFully(journal, zero, sizeof zero);
}

TJournalReader::TJournalReader(std::span<const std::uint8_t> records)
    : journal_(nullptr),
      remaining_(0),
      buffer_(records.begin(), records.end()),
      end_(records.size()) {}

TJournalReader::TJournalReader(TFile& journal, std::uint64_t records_length,
                               std::uint64_t records_at)
    : journal_(&journal),
      remaining_(records_length),
      // No larger than the records need: small files make small journals.
      buffer_(static_cast<std::size_t>(
          std::min<std::uint64_t>(kBufferSize, records_length + kRecordHead + kMaxRecord))) {
  SeekOrThrow(*journal_, static_cast<std::int64_t>(records_at), TSeekOrigin::kBegin);
}

bool TJournalReader::Fill(std::size_t need) {
  if (end_ - begin_ >= need) return true;
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size() - end_));
  std::size_t got = want == 0 ? 0 : ReadFully(*journal_, buffer_.data() + end_, want);
  if (got != want) throw OwnIoError(kReadBeyondEnd);
  end_ += got;
  remaining_ -= got;
  return end_ - begin_ >= need;
}

bool TJournalReader::Next(TJournalRecord& record) {
  if (!Fill(kRecordHead)) {
    if (end_ == begin_) return false;
    throw OwnIoError(kReadBeyondEnd);
  }
  const std::uint8_t* head = buffer_.data() + begin_;
  record.offset = Get64(head);
  record.kind = static_cast<TJournalRecordKind>(Get32(head + 8));
  std::uint32_t length = Get32(head + 12);
  if (length > kMaxRecord || !Fill(kRecordHead + length)) throw OwnIoError(kReadBeyondEnd);
  head = buffer_.data() + begin_ + kRecordHead;
  record.bytes.assign(head, head + length);
  begin_ += kRecordHead + length;
  return true;
}

bool TJournalReader::Unchanged(TFile& journal, std::uint64_t records_length, std::uint64_t hash) {
  std::uint64_t read = 0;
  return HashRecords(journal, kHeaderSize, records_length, read) && read == hash;
}

TJournalCheck CheckJournal(TFile& journal, std::uint64_t index, std::uint64_t size,
                           TSourceKind kind, TFile& file) {
  TJournalCheck check;
  THeader header;
  bool known = ReadHeader(journal, header);
  if (known && !header.sealed) return check;  // kUnsealed
  check.state = TJournalState::kForeign;
  if (!known) {
    // Too short for a header, or of no layout known: unsealed, or never to be applied.
    std::uint8_t seal[kSealOffset + 8];
    SeekOrThrow(journal, 0, TSeekOrigin::kBegin);
    if (ReadFully(journal, seal, sizeof seal) != sizeof seal ||
        Get64(seal + kSealOffset) != kJournalSeal) {
      check.state = TJournalState::kUnsealed;
    }
    return check;
  }
  check.size = header.size;
  if (header.index != index) {
    // The very file written, but under another name: a journal taken over from one file by
    // another, cut off before both its new name and its new header were on stable storage. The
    // file it was taken from was converted and on stable storage before it let the journal go,
    // and the file it was taken for is not touched until then: neither needs it. A copy of
    // another file's journal (another index of its own) is never applied.
    std::optional<TFileIdentity> own = journal.Identity();
    if (!header.sealed_apart && header.own_index != 0 && own && own->index == header.own_index &&
        header.own_name != NameHash(journal.Path())) {
      check.state = TJournalState::kUnsealed;
    }
    return check;
  }
  if (size != check.size && size != ConvertedSize(check.size)) return check;
  if (header.sealed_apart && SizeOrThrow(journal) != header.records_at + header.records_length) {
    return check;
  }
  if (!RecordsWhole(journal, header)) {
    // Sealed with its records, the journal was cut off before the file was touched. Sealed on
    // its own, it was whole once: it is damaged.
    if (!header.sealed_apart) check.state = TJournalState::kUnsealed;
    return check;
  }
  // Each record must lie where a conversion of the file as it was writes.
  TJournalReader reader(journal, header.records_length, header.records_at);
  TJournalRecord record;
  try {
    while (reader.Next(record)) {
      if (!AtConvertedPlace(record, check.size, kind, file)) return check;
    }
  } catch (const TIoError& e) {
    if (e.code() != kReadBeyondEnd) throw;
    return check;  // records that do not fit their length: damage
  }
  check.state = TJournalState::kValid;
  check.records_at = header.records_at;
  check.records_length = header.records_length;
  return check;
}

void RollBack(TFile& journal, const TJournalCheck& check, TFile& file) {
  TJournalReader reader(journal, check.records_length, check.records_at);
  TJournalRecord record;
  while (reader.Next(record)) {
    SeekOrThrow(file, static_cast<std::int64_t>(record.offset), TSeekOrigin::kBegin);
    WriteFully(file, record.bytes.data(), record.bytes.size());
  }
  if (SizeOrThrow(file) != check.size) TruncateOrThrow(file, check.size);
  FlushOrThrow(file);
}

namespace {

class TMemoryJournal : public TFile {
 public:
  TIoResult Read(void* data, std::size_t size) override {
    std::size_t got = pos_ < bytes_.size() ? std::min(size, bytes_.size() - pos_) : 0;
    std::memcpy(data, bytes_.data() + pos_, got);
    pos_ += got;
    return TIoResult::Done(got);
  }
  TIoResult Write(const void* data, std::size_t size) override {
    if (pos_ + size > bytes_.size()) bytes_.resize(pos_ + size);
    std::memcpy(bytes_.data() + pos_, data, size);
    pos_ += size;
    return TIoResult::Done(size);
  }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    pos_ = static_cast<std::size_t>(offset) +
           (origin == TSeekOrigin::kCurrent ? pos_ : std::size_t{0});
    return TIoResult::Done(pos_);
  }
  TIoResult Size() override { return TIoResult::Done(bytes_.size()); }
  TIoResult Close() override { return TIoResult::Done(0); }
  std::optional<TFileIdentity> Identity() override { return std::nullopt; }
  TIoResult Flush() override { return TIoResult::Done(0); }
  TIoResult Truncate(std::uint64_t size) override {
    bytes_.resize(static_cast<std::size_t>(size));
    return TIoResult::Done(0);
  }
  std::optional<std::uint32_t> Permissions() override { return std::nullopt; }
  const std::string& Path() const override { return path_; }

 private:
  std::string path_ = "(journal in memory)";
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<TFile> MemoryJournal() { return std::make_unique<TMemoryJournal>(); }

}  // namespace kvt
