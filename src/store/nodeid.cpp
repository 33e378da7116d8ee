/*
 * Turns key text and environment values into optional results: the key path narrows file text to
 * trimmed hex, to bytes, to a signing key, and gives up at the first step that fails.
 */
#include "store/nodeid.hpp"

#include <unistd.h>

#include <climits>

#include "platform/env.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::nodeid {

std::optional<identity::Bytes32> parse_hex32(std::string_view text) {
  identity::Bytes32 out{};
  if (!identity::hex_decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<identity::SigningKey> read_key_file(const std::filesystem::path& path) {
  auto text = atomic::read_file(path);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  auto bytes = parse_hex32(unicode::trim(*text));
  if (!bytes) return std::nullopt;
  identity::SigningKey key = identity::signing_key_from_bytes(*bytes);
  bytes->fill(0);
  return key;
}

std::optional<identity::SigningKey> load_node_key() {
  return read_key_file(perch::node_key_path());
}

std::optional<std::string> machine_label() {
  std::optional<std::string> raw;
  // A COMPUTERNAME that is set but unreadable or blank ends in none; the host name is not tried
  // instead.
  if (env::is_set("COMPUTERNAME")) {
    raw = env::get_utf8("COMPUTERNAME");
  } else {
    // The zeroed buffer and the one byte held back keep the text terminated even when a long name
    // is cut.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && utf8::valid(buf)) raw = std::string(buf);
  }
  if (!raw) return std::nullopt;
  std::string_view trimmed = unicode::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kiv::nodeid
