// SPDX-License-Identifier: MIT
#include "trust.h"

#include <algorithm>

#include "conversion.h"

namespace kvt {

TRefusal TrustOf(const std::optional<TFileOwnership>& leftover,
                 const std::optional<TFileOwnership>& file,
                 const std::vector<std::string>& trusted) {
  if (!leftover) return TRefusal::kNone;
  if (!leftover->regular) return TRefusal::kUntrustedType;
  // A second name may be a hard link to a file of someone else's, which removing or rewriting
  // would reach.
  if (leftover->links > 1) return TRefusal::kUntrustedLinks;
  bool owner_trusted = (file && leftover->owner == file->owner) ||
                       std::find(trusted.begin(), trusted.end(), leftover->owner) != trusted.end();
  if (!owner_trusted) return TRefusal::kUntrustedOwner;
  if (leftover->others_may_write) return TRefusal::kUntrustedWritable;
  return TRefusal::kNone;
}

TOpenResult OpenTrustedLeftover(TFileSystem& fs, const std::string& path, bool write, TFile* file) {
  TOpenResult opened = fs.OpenLeftover(path, write);
  if (!opened.file) return opened;
  std::optional<TFileOwnership> owner_of_file;
  if (file != nullptr) owner_of_file = file->Ownership();
  TRefusal refusal = TrustOf(opened.file->Ownership(), owner_of_file, fs.TrustedOwners());
  if (refusal == TRefusal::kNone) return opened;
  opened.file->Close();
  TOpenResult refused;
  refused.refusal = refusal;
  return refused;
}

TOpenResult CreateBeside(TFileSystem& fs, const std::string& path,
                         std::optional<std::uint32_t> permissions, TFile* file, TFile* bits_of) {
  if (bits_of == nullptr) bits_of = file;
  // Another run may make and remove the name meanwhile: a few rounds, then the name is busy.
  for (int attempt = 0; attempt < 8; ++attempt) {
    TOpenResult created = fs.CreateScratchBeside(
        path, permissions, bits_of != nullptr ? bits_of->Ownership() : std::nullopt);
    if (created.file || created.refusal != TRefusal::kExists) return created;
    TOpenResult left = OpenTrustedLeftover(fs, path, false, file);
    if (!left.file) {
      if (IsNotFound(left.error)) continue;  // gone meanwhile
      return left;
    }
    // A leftover of a run that was cut off, trusted: it goes, and the name is made anew. Closed
    // first: Windows removes no file that is held open without sharing.
    left.file->Close();
    left.file.reset();
    if (int error = fs.Remove(path); error != 0 && !IsNotFound(error)) {
      TOpenResult failed;
      failed.error = error;
      return failed;
    }
  }
  TOpenResult busy;
  busy.refusal = TRefusal::kHeld;
  return busy;
}

bool RemoveOwnLeftover(TFileSystem& fs, const std::string& leftover, const std::string& file) {
  TOpenResult opened = fs.OpenForReading(file);
  if (!opened.file) return false;
  TOpenResult left = OpenTrustedLeftover(fs, leftover, false, opened.file.get());
  opened.file->Close();
  if (!left.file) return false;
  // Closed first: Windows removes no file that is held open without sharing.
  left.file->Close();
  return fs.Remove(leftover) == 0;
}

TOpenResult OpenOwnFile(TFileSystem& fs, const std::string& path, bool& made) {
  made = false;
  TOpenResult opened;
  // Another program may make the name between the two calls: it is then opened as found, and
  // judged as any file found there.
  for (int attempt = 0; attempt < 8; ++attempt) {
    opened = fs.OpenLeftover(path, true);
    if (opened.file || opened.refusal != TRefusal::kNone || !IsNotFound(opened.error)) break;
    opened = fs.CreateScratch(path, std::nullopt);
    if (opened.file) made = true;
    if (opened.refusal != TRefusal::kExists) break;
  }
  if (opened.file) {
    TRefusal trust = TrustOf(opened.file->Ownership(), std::nullopt, fs.TrustedOwners());
    if (trust != TRefusal::kNone) {
      opened.file->Close();
      opened = {};
      opened.refusal = trust;
    }
  }
  return opened;
}

}  // namespace kvt
