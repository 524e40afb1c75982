// SPDX-License-Identifier: MIT
// SHA-256, from the system's implementation: Nettle on Linux, BCrypt (CNG) on Windows.
#ifndef KVT_CLI_SHA256_H_
#define KVT_CLI_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_system.h"

namespace kvt::cli_detail {

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(const std::uint8_t* data, std::size_t size);
  // The digest of what was given, in lower-case hexadecimal, as sha256sum writes it.
  std::string HexDigest();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The SHA-256 of the bytes of the file at `path`, read through `fs`; throws TIoError.
std::string Sha256Of(TFileSystem& fs, const std::string& path);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_SHA256_H_
