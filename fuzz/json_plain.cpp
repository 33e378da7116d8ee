// The two JSON parsers: on every text the fast parser of plain texts accepts, the full parser must
// accept it too and build the same tree (same node types, down to signed or unsigned integers, same
// members in the same order); and `parse`, which tries the fast one first, must give what the full
// parser alone gives, value or error text.
#include <string>

#include "check.hpp"
#include "platform/json.hpp"

namespace {

using kiv::json::Value;

bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string shown(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kiv::json;
  const std::string_view text = kiv::fuzz::as_text(data, size);
  const auto full = json::detail::parse_full(text);
  const auto mixed = json::parse(text);
  if (const auto plain = json::detail::parse_plain(text)) {
    FUZZ_CHECK(full.has_value(), full.error().message);
    FUZZ_CHECK(identical(*plain, *full), shown(*plain) + " vs " + shown(*full));
  }
  FUZZ_CHECK(mixed.has_value() == full.has_value());
  if (full) {
    FUZZ_CHECK(identical(*mixed, *full), shown(*mixed) + " vs " + shown(*full));
  } else {
    FUZZ_CHECK(mixed.error() == full.error(), mixed.error().message + " vs " + full.error().message);
  }
  return 0;
}
