// Sync records: the lines a requester and a serving node exchange on one network stream during a pull.
// On the wire each record is one JSON object whose member "kind" names the variant, followed by the
// variant's fields (an internally tagged record). `ndjson` turns records into lines and back.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/oneof.hpp"

namespace kiv::sync {

struct Request {
  std::string sync_id;
  std::vector<std::string> refs;
  std::map<std::string, std::string> have_tips;  // byte order of branch names
  bool operator==(const Request&) const = default;
  static const json::Schema<Request>& json_schema();
};

struct Deny {
  std::string sync_id;
  std::vector<std::string> refs;
  std::string message;
  bool operator==(const Deny&) const = default;
  static const json::Schema<Deny>& json_schema();
};

struct Chunk {
  std::string sync_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const Chunk&) const = default;
  static const json::Schema<Chunk>& json_schema();
};

struct Done {
  std::string sync_id;
  std::uint64_t total = 0;
  std::vector<std::string> refs;
  bool operator==(const Done&) const = default;
  static const json::Schema<Done>& json_schema();
};

struct Err {
  std::string sync_id;
  std::string message;
  bool operator==(const Err&) const = default;
  static const json::Schema<Err>& json_schema();
};

struct SyncRecord : OneOf<Request, Deny, Chunk, Done,
                          Err> {  // The "kind" of the variant: "request", "deny", "chunk", "done" or "err".
  const char* kind() const;
  const std::string& sync_id() const;
  bool operator==(const SyncRecord&) const = default;
};

// The text every denial carries.
inline constexpr const char* DENY_MESSAGE = "refused: not synced/visible to this origin";
// The most bytes one chunk carries.
inline constexpr std::size_t CHUNK_BYTES = 65536;

// The record as one JSON object, "kind" first, then the variant's fields in wire order.
json::Value to_json(const SyncRecord& r);
// One line's text (without its newline): exactly one JSON object; "kind" anywhere, one of the five
// names; every field of the variant present, none twice; other members ignored.
[[nodiscard]] tl::expected<SyncRecord, json::Error> decode_line(std::string_view text);

}  // namespace kiv::sync
