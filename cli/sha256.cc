// SPDX-License-Identifier: MIT
#include "sha256.h"

#include <string>
#include <vector>

#if defined(_WIN32)
// windows.h first: bcrypt.h takes its types from it.
#include <windows.h>

#include <bcrypt.h>
#else
#include <nettle/sha2.h>
#endif

#include "messages.h"

namespace kvt::cli_detail {
namespace {

// Computes SHA-256 digests of byte streams and whole files, as hexadecimal text. Two builds of
// TSha256 share one interface: each keeps its library's state in TState, takes bytes through
// Update and ends in HexDigest, which formats the result with Hex. Sha256Of drives that sequence
// over a file read in pieces.
std::string Hex(const std::uint8_t* digest, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first: byte 0x3f gives '3', then 'f'.
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace

#if defined(_WIN32)

// A hash object of the system's provider; BCrypt's calls fail only for wrong arguments, which
// would be this program's fault.
struct TSha256::TState {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes before the provider it was created from. This also runs when the constructor
  // below throws half-way, since `state_` is already built; the null checks cover what was not
  // opened.
  ~TState() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

TSha256::TSha256() : state_(std::make_unique<TState>()) {
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
}

void TSha256::Update(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // BCrypt takes a 32-bit length, so larger input goes in parts of 1 GiB: 2.5 GiB makes three
    // calls.
    ULONG part = size > 1u << 30 ? 1u << 30 : static_cast<ULONG>(size);
    ::BCryptHashData(state_->hash, const_cast<PUCHAR>(data), part, 0);
    data += part;
    size -= part;
  }
}

// To be called once, after the last Update: the hash was created without the flag for reuse.
std::string TSha256::HexDigest() {
  std::uint8_t digest[32];
  ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  return Hex(digest, sizeof digest);
}

#else

struct TSha256::TState {
  sha256_ctx context;
};

TSha256::TSha256() : state_(std::make_unique<TState>()) { sha256_init(&state_->context); }

void TSha256::Update(const std::uint8_t* data, std::size_t size) {
  sha256_update(&state_->context, size, data);
}

std::string TSha256::HexDigest() {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  // Nettle also resets the context here, so a later Update would begin a new digest.
  sha256_digest(&state_->context, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}

#endif

// Defined here because unique_ptr needs the complete TState to delete it.
TSha256::~TSha256() = default;

std::string Sha256Of(TFileSystem& fs, const std::string& path) {
  TOpenResult opened = fs.OpenForReading(path);
  if (!opened.file) {
    // A nonzero error is the system's own; zero means the open was refused, and the words come
    // from `refusal`.
    if (opened.error != 0)
      throw std::move(SystemIoError(opened.error).At(path, TFileOperation::kOpen));
    throw std::move(TIoError(0, "cannot be read",
                             RefusalWords({TNoticeKind::nkCannotOpen, path, TFileOperation::kOpen,
                                           0, opened.refusal}))
                        .At(path, TFileOperation::kOpen));
  }
  TFileCloser file(std::move(opened.file));
  TSha256 hash;
  std::vector<std::uint8_t> buffer(1 << 20);
  // One buffer of 1 MiB serves any file size. An empty file skips the loop and gives the digest of
  // no bytes.
  for (std::size_t got; (got = ReadFully(*file, buffer.data(), buffer.size())) > 0;) {
    hash.Update(buffer.data(), got);
  }
  return hash.HexDigest();
}

}  // namespace kvt::cli_detail
