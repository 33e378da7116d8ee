// A descriptor-driven decoder from toml++ trees into plain records. A record type describes itself once (its
// type name and its keys in key order, each bound to a member and marked required or defaulted); every
// table, list, map, integer and enumeration is then decoded by the same rules and fails with the same fixed
// messages. Defaulted members take the record's own member initialisers.
//
// toml++ keeps table entries in sorted maps; entries are visited in document order (by their source
// positions) so that the first bad value of the document is the one reported.
//
// Thread-safety: pure functions over immutable trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::tomldecode {

// A decode or reader failure: the message, the region of the innermost table or value where it arose, and
// the keys on the way to it from the root.
struct Error {
  std::string message;
  toml::source_region region;
  std::vector<std::string> keys;
};

template <class T>
using Result = tl::expected<T, Error>;

// Bounds on what reaches the TOML reader, which recurses once per level of dotted keys and tables and
// would run out of stack on a hostile document long before it ran out of memory.
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{1} << 20;
// Levels from the root: the parts of the table header, plus those of the dotted keys and the arrays and
// inline tables on the way to a value.
inline constexpr std::size_t MAX_DEPTH = 128;

// Reads the whole text as a TOML document. A reader failure carries the reader's own description. A text
// longer than MAX_TEXT_BYTES or nested deeper than MAX_DEPTH is refused before the reader sees it
// ("manifest of N bytes is larger than the limit of 1048576 bytes", "keys and tables nested deeper than
// 128 levels", the latter placed at the key or bracket that goes too deep).
[[nodiscard]] Result<toml::table> parse(std::string_view text);

// The byte offset in `text` of a reader position (1-based line, column counted in code points); none for a
// position the reader did not record.
std::optional<std::size_t> byte_offset(std::string_view text, const toml::source_position& pos);

// "string \"x\"", "integer `5`", "floating point `2.5`", "boolean `true`", "sequence", "map".
std::string describe(const toml::node& node);

Error invalid_type(const toml::node& found, std::string_view expected);
Error invalid_value(const toml::node& found, std::string_view expected);
Error missing_field(const toml::node& table, std::string_view key);
Error invalid_length(const toml::node& array, std::size_t index, std::string_view expected);
Error unknown_variant(const toml::node& found, std::string_view given, const std::string_view* names,
                      std::size_t count);
Error duplicate_field(const toml::node& table, std::string_view key);
// An enumeration value that is neither a string nor a one-entry table; the value of such an entry that is
// neither an empty table nor an empty array.
Error enum_shape(const toml::node& found);
Error enum_payload(const toml::node& found);

// The entries of `table` in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> document_order(const toml::table& table);

// Adds one key to the front of an error's key path as the error travels out of that key's value.
inline Error within(Error e, std::string_view key) {
  e.keys.insert(e.keys.begin(), std::string(key));
  return e;
}

// ---- Describing types ----

// Specialise for an enumeration: `static constexpr std::array<std::string_view, N> names` in value order.
template <class E>
struct EnumNames;

template <class T>
struct Field {
  std::string_view key;
  bool required;
  Result<void> (*decode)(const toml::node&, T&);
};

template <class T>
struct TableDesc {
  std::string_view name;  // the type name shown in messages, without "struct "
  std::vector<Field<T>> fields;
};

// Specialise for a record: `static const TableDesc<T>& desc()`.
template <class T>
struct Record;

// ---- Codecs: one per value type ----

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Result<std::string> decode(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return tl::make_unexpected(invalid_type(n, "a string"));
  }
};

template <>
struct Codec<bool> {
  static Result<bool> decode(const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    return tl::make_unexpected(invalid_type(n, "a boolean"));
  }
};

template <class U>
struct Codec<U, std::enable_if_t<std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>>> {
  static constexpr std::string_view width = sizeof(U) == 4 ? "u32" : "u64";
  static Result<U> decode(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) return tl::make_unexpected(invalid_type(n, width));
    const std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      return tl::make_unexpected(invalid_value(n, width));
    }
    return static_cast<U>(v);
  }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> decode(const toml::node& n) {
    constexpr auto& names = EnumNames<E>::names;
    std::string_view given;
    if (const auto* s = n.as_string()) {
      given = s->get();
    } else if (const auto* t = n.as_table(); t && t->size() == 1) {
      given = t->begin()->first.str();
    } else {
      return tl::make_unexpected(enum_shape(n));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != given) continue;
      if (const auto* t = n.as_table()) {
        const toml::node& inner = t->begin()->second;
        const bool empty = (inner.is_table() && inner.as_table()->empty()) ||
                           (inner.is_array() && inner.as_array()->empty());
        if (!empty) return tl::make_unexpected(enum_payload(inner));
      }
      return static_cast<E>(i);
    }
    return tl::make_unexpected(unknown_variant(n, given, names.data(), names.size()));
  }
};

template <class V>
struct Codec<std::optional<V>> {
  static Result<std::optional<V>> decode(const toml::node& n) {
    KIV_TRY(auto r, Codec<V>::decode(n));
    return std::optional<V>(std::move(r));
  }
};

template <class V>
struct Codec<std::vector<V>> {
  static Result<std::vector<V>> decode(const toml::node& n) {
    const auto* a = n.as_array();
    if (!a) return tl::make_unexpected(invalid_type(n, "a sequence"));
    std::vector<V> out;
    out.reserve(a->size());
    for (const toml::node& el : *a) {
      KIV_TRY(auto r, Codec<V>::decode(el));
      out.push_back(std::move(r));
    }
    return out;
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static Result<std::map<std::string, V>> decode(const toml::node& n) {
    const auto* t = n.as_table();
    if (!t) return tl::make_unexpected(invalid_type(n, "a map"));
    std::map<std::string, V> out;
    for (const auto& [key, value] : document_order(*t)) {
      auto r = Codec<V>::decode(*value);
      if (!r) return tl::make_unexpected(within(std::move(r.error()), key->str()));
      out.emplace(std::string(key->str()), std::move(*r));
    }
    return out;
  }
};

// Records: the table form by key, or the sequence form by position.
template <class T, class>
struct Codec {
  static Result<T> decode(const toml::node& n) {
    const TableDesc<T>& d = Record<T>::desc();
    T out{};
    if (const auto* t = n.as_table()) {
      std::vector<bool> given(d.fields.size(), false);
      for (const auto& [key, value] : document_order(*t)) {
        const std::string_view k = key->str();
        std::size_t i = 0;
        while (i < d.fields.size() && d.fields[i].key != k) ++i;
        if (i == d.fields.size()) continue;  // unknown keys are skipped unread
        if (given[i]) return tl::make_unexpected(duplicate_field(n, k));
        given[i] = true;
        if (auto r = d.fields[i].decode(*value, out); !r) {
          return tl::make_unexpected(within(std::move(r.error()), k));
        }
      }
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        if (d.fields[i].required && !given[i]) return tl::make_unexpected(missing_field(n, d.fields[i].key));
      }
      return out;
    }
    if (const auto* a = n.as_array()) {
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        if (i < a->size()) {
          KIV_TRY(d.fields[i].decode(*a->get(i), out));
        } else if (d.fields[i].required) {
          const std::size_t count = d.fields.size();
          return tl::make_unexpected(invalid_length(n, i,
                                                    "struct " + std::string(d.name) + " with " +
                                                        std::to_string(count) +
                                                        (count == 1 ? " element" : " elements")));
        }
      }
      return out;
    }
    return tl::make_unexpected(invalid_type(n, "struct " + std::string(d.name)));
  }
};

// ---- Building descriptors ----

template <class T, class M>
T member_owner(M T::*);
template <class T, class M>
M member_type(M T::*);

// field<&Adapter::name>("name", required): the member's type picks its codec.
template <auto Member>
auto field(std::string_view key, bool required = false) {
  using T = decltype(member_owner(Member));
  using M = decltype(member_type(Member));
  return Field<T>{key, required, [](const toml::node& n, T& rec) -> Result<void> {
                    KIV_TRY(rec.*Member, Codec<M>::decode(n));
                    return {};
                  }};
}

constexpr bool required = true;

// Decodes one value of type T.
template <class T>
[[nodiscard]] Result<T> decode(const toml::node& n) {
  return Codec<T>::decode(n);
}

}  // namespace kiv::tomldecode
