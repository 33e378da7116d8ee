/*
 * Turns sync records into newline-ended JSON lines and back, holding an unfinished line in buf_
 * from one call to the next; both push forms collect what `each` hands out.
 */
#include "net/ndjson.hpp"

#include "platform/fatal.hpp"

namespace kiv::ndjson {

std::string encode(const sync::SyncRecord& record) {
  auto text = json::dump_compact(sync::to_json(record));
  if (!text) fatal("wire record serializes");
  text->push_back('\n');
  return std::move(*text);
}

std::vector<sync::SyncRecord> NdjsonLines::push(std::span<const std::uint8_t> bytes) {
  return push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<sync::SyncRecord> NdjsonLines::push(std::string_view bytes) {
  std::vector<sync::SyncRecord> out;
  each(bytes, [&](sync::SyncRecord&& rec) {
    out.push_back(std::move(rec));
    return true;
  });
  return out;
}

void NdjsonLines::each(std::string_view bytes, const std::function<bool(sync::SyncRecord&&)>& take) {
  // Bytes held from earlier calls contain no newline, so the search starts at the new ones: with
  // "ab" held, "c\nd" completes "abc" and leaves "d".
  std::size_t searched = buf_.size();
  buf_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = buf_.find('\n', searched);
    if (nl == std::string::npos) break;
    // A finished line over the limit also sets the flag, but the scan goes on behind it.
    if (nl - start > max_line_) {
      overflowed_ = true;
    } else if (auto rec = sync::decode_line(std::string_view(buf_).substr(start, nl - start))) {
      if (!take(std::move(*rec))) {
        buf_.clear();
        return;
      }
    }
    start = nl + 1;
    searched = start;
  }
  buf_.erase(0, start);
  if (buf_.size() > max_line_) {
    buf_.clear();
    buf_.shrink_to_fit();
    overflowed_ = true;
  }
}

}  // namespace kiv::ndjson
