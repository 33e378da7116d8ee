// The sync stream's NDJSON records: the input is what a serving node or a requester sends. A line that
// decodes must re-encode to a line that decodes equal; the splitter must give the same records however
// the bytes are cut into reads, and never hold more than its line limit.
#include <algorithm>
#include <string>
#include <vector>

#include "check.hpp"
#include "net/ndjson.hpp"
#include "net/sync.hpp"

namespace {

using namespace kiv;

void check_record(const sync::SyncRecord& rec) {
  const std::string line = ndjson::encode(rec);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  auto back = sync::decode_line(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(back.has_value(), back.error().message + " in " + line);
  FUZZ_CHECK(*back == rec, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto rec = sync::decode_line(text)) check_record(*rec);

  ndjson::NdjsonLines whole;
  const auto all = whole.push(text);
  for (const auto& rec : all) check_record(rec);

  // The same bytes in reads of 1..16 bytes, under a line limit of 16..271 bytes.
  const std::size_t chunk = size < 1 ? 1 : 1 + data[0] % 16;
  const std::size_t limit = size < 2 ? 16 : 16 + data[1];
  ndjson::NdjsonLines cut(limit);
  ndjson::NdjsonLines cut_unlimited;
  std::vector<sync::SyncRecord> pieces, pieces_unlimited;
  for (std::size_t pos = 0; pos < size; pos += chunk) {
    const auto part = text.substr(pos, chunk);
    for (auto& r : cut.push(part)) pieces.push_back(std::move(r));
    for (auto& r : cut_unlimited.push(part)) pieces_unlimited.push_back(std::move(r));
    FUZZ_CHECK(cut.buf().size() <= limit);
  }
  FUZZ_CHECK(pieces_unlimited == all);
  FUZZ_CHECK(cut_unlimited.buf() == whole.buf());
  if (!cut.overflowed()) FUZZ_CHECK(pieces == all);
  return 0;
}
