// NDJSON lines of the sync stream: `encode` writes one record as a line of compact JSON ending in one
// newline; `NdjsonLines` splits received bytes back into records. A line that does not decode is dropped
// without a report; a final line without its newline is never decoded.
//
// A peer controls the line lengths, so the splitter holds at most `MAX_LINE` bytes of an unterminated
// line; past that it drops what it holds and reports the overflow, and the caller ends the exchange.
//
// Thread-safety: `encode` is pure; a splitter is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "net/sync.hpp"

namespace kiv::ndjson {

// Far above the longest record (a chunk line is under 90 KiB).
inline constexpr std::size_t MAX_LINE = 1 << 20;

// The record's line, newline included. Stops the program with "wire record serializes" when the record
// cannot be written (a text that is not UTF-8).
std::string encode(const sync::SyncRecord& record);

class NdjsonLines {
 public:
  explicit NdjsonLines(std::size_t max_line = MAX_LINE) : max_line_(max_line) {}

  // The records the bytes complete, in line order (possibly none).
  std::vector<sync::SyncRecord> push(std::span<const std::uint8_t> bytes);
  std::vector<sync::SyncRecord> push(std::string_view bytes);
  // Hands each record the bytes complete to `take`, in line order, until it returns false; the lines
  // after that one are dropped undecoded (the caller is done with the stream). Never more than one record
  // is held at a time.
  void each(std::string_view bytes, const std::function<bool(sync::SyncRecord&&)>& take);

  // True once an unterminated line grew past the limit; what it held was dropped.
  bool overflowed() const { return overflowed_; }
  std::size_t max_line() const { return max_line_; }
  // Bytes held that no newline has ended yet.
  const std::string& buf() const { return buf_; }

 private:
  std::string buf_;
  std::size_t max_line_;
  bool overflowed_ = false;
};

}  // namespace kiv::ndjson

namespace kiv::sync {
// The record's line as the serve and pull sides send it.
inline std::string encode_record(const SyncRecord& record) {
  return ndjson::encode(record);
}
}  // namespace kiv::sync
