// SPDX-License-Identifier: MIT
// A conversion into a target. Internal to the engine.
#ifndef KVT_ENGINE_INTO_TARGET_H_
#define KVT_ENGINE_INTO_TARGET_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cancel.h"
#include "checksum.h"
#include "checksum_pass.h"
#include "conversion.h"
#include "examine.h"
#include "header_block.h"
#include "journal.h"
#include "run_support.h"
#include "scan.h"
#include "trust.h"

namespace kvt {

// A target that takes bytes as they come and cannot be written back (a device: /dev/null, a
// terminal): with `size`, the bytes of the last whole word of a file of that size, and what
// follows it, are held back, and Finish sends the checksum word in their place, then the odd
// byte. Such a target gets the same bytes a file would, and is never asked to seek.
class TStreamTarget : public TFile {
 public:
  TStreamTarget(TFile& target, std::optional<std::uint64_t> size)
      : target_(target), held_from_(size ? (*size >= 2 ? (*size / 2 - 1) * 2 : 0) : ~0ull) {}
  TIoResult Write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t pass = 0;
    if (written_ < held_from_) {
      pass = static_cast<std::size_t>(std::min<std::uint64_t>(size, held_from_ - written_));
      WriteFully(target_, bytes, pass);
    }
    held_.insert(held_.end(), bytes + pass, bytes + size);
    written_ += size;
    return TIoResult::Done(size);
  }
  // The checksum word `sum` where the last whole word was, then a final odd byte; a file of
  // fewer than two bytes is the two bytes of its checksum.
  void Finish(std::uint16_t sum) {
    std::vector<std::uint8_t> tail = {static_cast<std::uint8_t>(sum & 0xFF),
                                      static_cast<std::uint8_t>(sum >> 8)};
    if (held_.size() == 3) tail.push_back(held_[2]);
    WriteFully(target_, tail.data(), tail.size());
  }
  TIoResult Read(void* data, std::size_t size) override { return target_.Read(data, size); }
  TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
    return target_.Seek(offset, origin);
  }
  TIoResult Size() override { return TIoResult::Done(written_); }
  TIoResult Close() override { return TIoResult::Done(0); }
  std::optional<TFileIdentity> Identity() override { return target_.Identity(); }
  TIoResult Flush() override { return target_.Flush(); }
  TIoResult Truncate(std::uint64_t size) override { return target_.Truncate(size); }
  std::optional<std::uint32_t> Permissions() override { return target_.Permissions(); }
  const std::string& Path() const override { return target_.Path(); }

 private:
  TFile& target_;
  std::uint64_t held_from_;  // no byte is held back without a size
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> held_;
};

// Takes bytes as they come and compares them with the file `with`, read from its start: whether
// what was written is exactly what that file holds.
class TComparingTarget : public TFile {
 public:
  explicit TComparingTarget(TFile& with) : with_(with) {}
  TIoResult Write(const void* data, std::size_t size) override {
    if (!same_) return TIoResult::Done(size);
    buffer_.resize(size);
    same_ = ReadFully(with_, buffer_.data(), size) == size &&
            std::equal(buffer_.begin(), buffer_.end(), static_cast<const std::uint8_t*>(data));
    return TIoResult::Done(size);
  }
  // Whether everything written was the file's, and the file holds nothing more.
  bool Same() {
    std::uint8_t more;
    return same_ && ReadFully(with_, &more, 1) == 0;
  }
  TIoResult Read(void*, std::size_t) override { return TIoResult::Done(0); }
  TIoResult Seek(std::int64_t, TSeekOrigin) override { return TIoResult::Done(0); }
  TIoResult Size() override { return with_.Size(); }
  TIoResult Close() override { return TIoResult::Done(0); }
  std::optional<TFileIdentity> Identity() override { return with_.Identity(); }
  TIoResult Flush() override { return TIoResult::Done(0); }
  TIoResult Truncate(std::uint64_t) override { return TIoResult::Done(0); }
  std::optional<std::uint32_t> Permissions() override { return with_.Permissions(); }
  const std::string& Path() const override { return with_.Path(); }

 private:
  TFile& with_;
  std::vector<std::uint8_t> buffer_;
  bool same_ = true;
};

// Into a target, in two stages: Prepare writes the converted file under a temporary name beside
// the target; once that is on stable storage, Commit renames it over the target.
class TIntoTarget {
 public:
  TIntoTarget(TFileSystem& fs, const std::string& source_path, TFile& source,
              const std::string& target_path, TSourceKind kind, TConversionSink& sink,
              const TConvertOptions& options)
      : fs_(fs),
        source_path_(source_path),
        source_(source),
        target_path_(target_path),
        kind_(kind),
        sink_(sink),
        options_(options) {}

  // Returns false when the target was written where it is (a device, or a file in a folder
  // that may not be written), with nothing to commit.
  bool Prepare(TDurable& durable) {
    // Without the source's identity a target that names the source under another name could
    // not be told apart: such a target is not opened.
    std::optional<TFileIdentity> identity = source_.Identity();
    if (!identity) throw CannotOpen(target_path_, TFileOperation::kCreate);
    // Before the source is read, which may move its time of access.
    std::optional<TFileTimes> times;
    if (options_.keep_times) times = source_.Times();
    // A link at the target that another user made could send the converted file anywhere the
    // runner may write: followed only when it is the runner's or root's.
    if (TRefusal links = fs_.CheckLinks(target_path_); links != TRefusal::kNone) {
      TOpenResult refused;
      refused.refusal = links;
      throw CannotMake(target_path_, target_path_, TFileOperation::kCreate, refused);
    }
    // An existing target is held from here on, unchanged, so that every refusal comes before a
    // byte is written and no other run starts on it.
    TOpenResult opened = fs_.OpenTarget(target_path_, identity);
    if (!opened.file && opened.error != 0) {
      throw CannotOpen(target_path_, TFileOperation::kCreate, opened);
    }
    old_.Reset(std::move(opened.file));
    std::uint64_t size = SizeOrThrow(source_);

    if (old_.get() != nullptr && !opened.regular) {
      // A device such as /dev/null cannot be replaced: it takes the bytes as they come.
      TStreamTarget stream(*old_,
                           HasChecksum(kind_) ? std::optional<std::uint64_t>(size) : std::nullopt);
      TRun run(sink_, source_, &stream, nullptr, kind_, size, options_.chunk_size,
               SpreadOf(options_));
      run.Scan();
      sink_.Scanned(run.bytes_read(), run.blocks());
      if (HasChecksum(kind_)) stream.Finish(run.checksum().sum());
      return false;
    }

    // A symbolic link stays a link: the file it names is the one replaced.
    final_path_ = fs_.FinalPath(target_path_);
    temp_path_ = TemporaryPath(final_path_);
    if (options_.keep_complete_target && old_.get() != nullptr && HoldsConversion(size)) {
      // Converted by an earlier run, cut off after the target took its name, perhaps before
      // that name was flushed: what that run could not finish is done, and nothing written.
      sink_.AlreadyConverted();
      durable.files.push_back(old_.get());
      durable.folders.push_back(final_path_);
      return false;
    }
    // A target that exists keeps its permissions; a new one gets the source's, less the umask,
    // as cp gives them: a private source does not become a copy readable by all.
    std::optional<std::uint32_t> permissions;
    if (old_.get() != nullptr) {
      permissions = old_->Permissions();
    } else if (std::optional<std::uint32_t> source = source_.Permissions()) {
      permissions = *source & 0777 & ~fs_.CreationMask();
    }
    // A rename stores two changes in the folder, the temporary name gone and the target's name
    // made; a file system that writes them apart may keep only the second through a power cut.
    // The complete target then still has its temporary name too: not a leftover of another run,
    // which the target held here would make look busy, but a second name of the target's own
    // (a link to it that is no name of its own is refused below, as any link there), which goes.
    // A symbolic link there that another user made is not theirs to have removed: it is judged
    // below as any leftover.
    std::uint64_t links = 0;
    if (std::optional<TFileIdentity> target = fs_.IdentityAndLinksOf(final_path_, links);
        old_.get() != nullptr && target && links != 1 &&
        fs_.CheckLinks(temp_path_) == TRefusal::kNone && fs_.IdentityOf(temp_path_) == target) {
      ThrowIfError(fs_.Remove(temp_path_), temp_path_, TFileOperation::kRemove);
    }
    // What the probe below finds before the temporary file is made: a file left there by an
    // earlier run must not pass for the one this run makes.
    std::optional<TFileIdentity> probed_before = fs_.IdentityOf(Probe());
    // A new target's group bits are the source's, meant for the source's group: a folder whose
    // new files take its own group must not give them to that group.
    TOpenResult created = CreateBeside(fs_, temp_path_, WhileWritten(permissions), old_.get(),
                                       old_.get() != nullptr ? old_.get() : &source_);
    if (!created.file) {
      if (old_.get() == nullptr || !IsPermissionError(created.error)) {
        throw CannotMake(target_path_, temp_path_, TFileOperation::kCreate, created);
      }
      // A target in a folder that may not be written can only be rewritten where it is: whether
      // the source looks converted is told before the target is cut.
      if (options_.refuse_converted && ExamineFile(source_, kind_).checksum_holds) {
        throw TRefused{{TNoticeKind::nkLooksConverted, source_path_}};
      }
      SeekOrThrow(source_, 0, TSeekOrigin::kBegin);
      sink_.Unprotected(target_path_, TUnprotected::kNotWritable);
      TruncateOrThrow(*old_, 0);
      WriteInto(*old_, size);
      SetTimesOrThrow(*old_, times, target_path_);
      durable.files.push_back(old_.get());
      return false;
    }
    temp_.Reset(std::move(created.file));
    // A folder seen through another mount (a FUSE view such as bindfs, an overlay) shows its
    // files with other device and inode numbers, so a target that is the source seen that way
    // is not told apart by identity. It is told here: with the source's name, in a folder where
    // the temporary file just made shows up beside the source, the target is the source, and
    // renaming over it would replace the source.
    std::string final_name = final_path_.substr(FolderPart(final_path_).size());
    std::string source_name = source_path_.substr(FolderPart(source_path_).size());
    std::string probe = Probe();
    std::optional<TFileIdentity> probed = fs_.IdentityOf(probe);
    if (final_name == source_name && probe != temp_path_ && probed && probed != probed_before) {
      throw TRefused{{TNoticeKind::nkCannotOpen, target_path_, TFileOperation::kCreate, 0,
                      TRefusal::kSameAsSource}};
    }
    WriteInto(*temp_, size);
    ThrowIfChanged(fs_, source_path_, source_, size, *identity);
    SetTimesOrThrow(*temp_, times, temp_path_);
    SetFinalPermissions(*temp_, permissions);
    durable.files.push_back(temp_.get());
    return true;
  }

  void Commit(TDurable& durable) {
    ThrowIfCancelled();
    // Windows replaces no file that is held open. The temporary file stays held until it has
    // the target's name.
    if (old_.get() != nullptr) old_.CloseOrThrow();
    ThrowIfError(fs_.Rename(temp_path_, final_path_), target_path_, TFileOperation::kRename);
    renamed_ = true;
    durable.folders.push_back(final_path_);
  }

  void Close() {
    if (temp_.get() != nullptr) temp_.CloseOrThrow();
    if (old_.get() != nullptr) old_.CloseOrThrow();
  }

  // After a failure or a cancel: the temporary file is removed while still held, so that it
  // cannot be another run's file by then.
  void Discard() noexcept {
    if (temp_.get() != nullptr && !renamed_) fs_.Remove(temp_path_);
  }

  // The file written, on the file system of all the run writes.
  TFile* anchor() const { return temp_.get() != nullptr ? temp_.get() : old_.get(); }

 private:
  // The temporary file's name as seen from the source's folder.
  std::string Probe() const {
    return FolderPart(source_path_) + final_path_.substr(FolderPart(final_path_).size()) +
           TemporaryPath("");
  }

  // Whether the target holds exactly the conversion of the source, `size` bytes long: the
  // converted bytes compared with the target's as the scan delivers them, in the target's order
  // (the checksum word in its place). Both are read from their start; the positions are put
  // back.
  bool HoldsConversion(std::uint64_t size) {
    bool same = false;
    try {
      SeekOrThrow(*old_, 0, TSeekOrigin::kBegin);
      TComparingTarget compare(*old_);
      TStreamTarget stream(compare,
                           HasChecksum(kind_) ? std::optional<std::uint64_t>(size) : std::nullopt);
      TRun run(sink_, source_, &stream, nullptr, kind_, size, options_.chunk_size,
               SpreadOf(options_));
      run.Scan();
      if (HasChecksum(kind_)) stream.Finish(run.checksum().sum());
      same = compare.Same();
    } catch (const TIoError&) {
      // A target that cannot be read (one that may only be written) is not known complete: it is
      // replaced, as any other.
      same = false;
    }
    SeekOrThrow(source_, 0, TSeekOrigin::kBegin);
    SeekOrThrow(*old_, 0, TSeekOrigin::kBegin);
    return same;
  }

  // Writes the converted source into `target`, a file of the run's own; refuses a source that
  // looks converted (TConvertOptions::refuse_converted) before its checksum word is written.
  void WriteInto(TFile& target, std::uint64_t size) {
    TRun run(sink_, source_, &target, nullptr, kind_, size, options_.chunk_size,
             SpreadOf(options_));
    run.Scan();
    if (options_.refuse_converted && run.ChecksumHeld()) {
      throw TRefused{{TNoticeKind::nkLooksConverted, source_path_}};
    }
    sink_.Scanned(run.bytes_read(), run.blocks());
    if (HasChecksum(kind_)) WriteChecksum(target, &run.checksum());
  }

  TFileSystem& fs_;
  const std::string& source_path_;
  TFile& source_;
  const std::string& target_path_;
  TSourceKind kind_;
  TConversionSink& sink_;
  const TConvertOptions& options_;

  TFileCloser old_;
  TFileCloser temp_;
  std::string final_path_;
  std::string temp_path_;
  bool renamed_ = false;
};

}  // namespace kvt

#endif  // KVT_ENGINE_INTO_TARGET_H_
