// SPDX-License-Identifier: MIT
#include "json_lines.h"

#include <nlohmann/json.hpp>

#include <string>

#include "commands.h"
#include "messages.h"

namespace kvt::cli_detail {
namespace {

using nlohmann::json;

// A name as the objects give it (see json_lines.h).
void PutName(json& object, const std::string& name) {
  if (IsUtf8(name)) {
    object["path"] = name;
    return;
  }
  object["path"] = Printable(name);
  static const char kDigits[] = "0123456789abcdef";
  std::string bytes;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    bytes += kDigits[b >> 4];
    bytes += kDigits[b & 15];
  }
  object["path_bytes"] = bytes;
}

void Put(TCliOutput& output, const json& object) {
  // ensure_ascii: U+2028 and its like, which some readers take for line ends, are escaped too.
  output.Out(object.dump(-1, ' ', true) + "\n");
}

}  // namespace

void JsonOutcome(TCliOutput& output, const std::string& path, const char* outcome,
                 const std::string& message, const TJsonConversion* conversion) {
  if (!output.json()) return;
  json object;
  PutName(object, path);
  object["outcome"] = outcome;
  if (conversion != nullptr) {
    if (!conversion->kind.empty()) object["kind"] = std::string(conversion->kind);
    if (conversion->size) object["size"] = *conversion->size;
    if (conversion->blocks) object["blocks"] = *conversion->blocks;
    if (!conversion->sha256_before.empty()) object["sha256_before"] = conversion->sha256_before;
    if (!conversion->sha256_after.empty()) object["sha256_after"] = conversion->sha256_after;
  }
  // Messages name files as the messages on standard error do: always UTF-8.
  if (!message.empty()) object["message"] = Printable(message);
  Put(output, object);
}

void JsonChecked(TCliOutput& output, const std::string& path, const std::string& kind,
                 std::uint64_t size, std::uint64_t blocks, const std::string& checksum) {
  if (!output.json()) return;
  json object;
  PutName(object, path);
  object["outcome"] = "checked";
  object["kind"] = kind;
  object["size"] = size;
  object["blocks"] = blocks;
  object["checksum"] = checksum.empty() ? json(nullptr) : json(checksum);
  Put(output, object);
}

void JsonConvertSummary(TCliOutput& output, std::size_t converted, std::size_t failed,
                        std::size_t skipped, std::size_t before, std::size_t looked_converted,
                        std::size_t put_back, double seconds) {
  if (!output.json()) return;
  Put(output, {{"summary",
                {{"converted", converted},
                 {"failed", failed},
                 {"skipped", skipped},
                 {"converted_before", before},
                 {"looked_converted", looked_converted},
                 {"put_back", put_back},
                 {"seconds", seconds}}}});
}

void JsonCheckSummary(TCliOutput& output, const TCheckTally& tally, double seconds) {
  if (!output.json()) return;
  Put(output, {{"summary",
                {{"holding", tally.holding},
                 {"not_holding", tally.not_holding},
                 {"without", tally.without},
                 {"not_checked", tally.not_checked},
                 {"seconds", seconds}}}});
}

}  // namespace kvt::cli_detail
