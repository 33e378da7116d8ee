#include "runtime/tomldecode.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kiv::tomldecode {

namespace {

Error at(const toml::node& node, std::string message) {
  return Error{std::move(message), node.source(), {}};
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEna") == std::string::npos) s += ".0";  // keep 5.0 visibly a float
  return s;
}

template <class V>
std::string streamed(const V& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::make_unexpected(Error{std::string(e.description()), e.source(), {}});
  } catch (const std::exception& e) {
    return tl::make_unexpected(Error{e.what(), {}, {}});
  }
}

std::optional<std::size_t> byte_offset(std::string_view text, const toml::source_position& pos) {
  if (!pos) return std::nullopt;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // inside a code point
    if (line == pos.line && column == pos.column) return i;
    if (b == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  if (line == pos.line && column == pos.column) return text.size();
  return std::nullopt;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quote::debug_str(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
      return fmt::format("date `{}`", streamed(node.as_date()->get()));
    case toml::node_type::time:
      return fmt::format("time `{}`", streamed(node.as_time()->get()));
    case toml::node_type::date_time:
      return fmt::format("date-time `{}`", streamed(node.as_date_time()->get()));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
    default:
      return "map";
  }
}

Error invalid_type(const toml::node& found, std::string_view expected) {
  return at(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_value(const toml::node& found, std::string_view expected) {
  return at(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error missing_field(const toml::node& table, std::string_view key) {
  return at(table, fmt::format("missing field `{}`", key));
}

Error duplicate_field(const toml::node& table, std::string_view key) {
  return at(table, fmt::format("duplicate field `{}`", key));
}

Error invalid_length(const toml::node& array, std::size_t index, std::string_view expected) {
  return at(array, fmt::format("invalid length {}, expected {}", index, expected));
}

Error unknown_variant(const toml::node& found, std::string_view given, const std::string_view* names,
                      std::size_t count) {
  std::string list;
  if (count == 0) {
    list = "there are no variants";
  } else if (count == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return at(found, fmt::format("unknown variant `{}`, expected {}", given, list));
}

Error enum_shape(const toml::node& found) {
  if (const auto* t = found.as_table()) {
    return at(found, fmt::format("invalid type: map with {} entries, expected a string or a one-entry table",
                                 t->size()));
  }
  return at(found, fmt::format("invalid type: {}, expected a string or a one-entry table", describe(found)));
}

Error enum_payload(const toml::node& found) {
  return at(found, fmt::format("invalid type: {}, expected an empty table or array", describe(found)));
}

std::vector<std::pair<const toml::key*, const toml::node*>> document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  // A key's own position is where it was first written, also for a table opened by a later header.
  const auto pos = [](const std::pair<const toml::key*, const toml::node*>& e) {
    return e.first->source().begin ? e.first->source().begin : e.second->source().begin;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return pos(a) < pos(b); });
  return out;
}

}  // namespace kiv::tomldecode
