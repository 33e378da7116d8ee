// Strict JSON records over nlohmann::ordered_json.
//
// One layer serves every JSON record of the system: the identity records on disk and the IPC messages.
// A record type describes its fields once with a `Schema` (names, order, presence on reading and on
// writing); decoding and encoding then follow the rules every record shares:
//  - object form: members matched by exact name, other members skipped, the first failing member ends
//    the decode, then the first required field missing gives "missing field `x`";
//  - positional form: a JSON array of the field values in field order;
//  - integers checked against their exact width, never taken from a float;
//  - error texts in one fixed style, e.g. "invalid type: string \"a\", expected u64",
//    "invalid value: integer `70000`, expected u16", "invalid length 2, expected struct X with 3 elements".
//
// Repeated members: `parse` keeps the last value of a member the text repeats (as a JSON value holds each
// name once). `decode_text` parses and decodes in one step and then refuses a repeated member of any
// object read as a record ("duplicate field `x`"); repeats inside free JSON values and maps keep the last.
//
// Usage:
// clang-format off
//   struct KillReq {
//     std::uint64_t session_id = 0;
//     static const kiv::json::Schema<KillReq>& json_schema();
//   };
//   const kiv::json::Schema<KillReq>& KillReq::json_schema() {
//     static const kiv::json::Schema<KillReq> s{"KillReq",
//                                               {kiv::json::req("session_id", &KillReq::session_id)}};
//     return s;
//   }
//   auto rec = kiv::json::decode<KillReq>(payload);  // tl::expected<KillReq, json::Error>
//   auto val = kiv::json::encode(rec.value());        // tl::expected<Value, json::Error>
// clang-format on
//
// Field kinds: `req` (must be present), `def` (absent keeps the struct's member initializer; null is a
// type error unless the type is optional), `opt` (std::optional: absent or null is none, none is written
// as null), `opt_omit` (like `opt`, but none is left out when writing). Other value types plug in by
// specialising `Codec<T>`.
//
// Thread-safety: pure functions over values; schemas are immutable after construction (build them as
// function-local statics).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::json {

using Value = nlohmann::ordered_json;

// A parse, decode or write failure; `message` is the display text.
struct Error {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const Error&) const = default;
};

// ---- Error texts ----------------------------------------------------------------------------------------

// How a value is named in error texts: "null", "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"a\"", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(got)>, expected <expected>"
Error invalid_type(const Value& got, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>" (unexpected already described, e.g. "integer `7`")
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length <len>, expected <expected>"
Error invalid_length(std::size_t len, std::string_view expected);
// "missing field `<name>`"
Error missing_field(std::string_view name);
// "duplicate field `<name>`"
Error duplicate_field(std::string_view name);
// "unknown variant `<got>`, expected <one_of(names)>"
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& names);
// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`" / "there are no variants"
std::string one_of(const std::vector<std::string_view>& names);

// ---- Parsing and writing ----------------------------------------------------------------------------------

// A parsed text, with a note of every object member the text repeated (the value keeps the last one).
// Object nodes are identified by their storage, so a Document must not be changed after parsing; the notes
// of a value that a repeat replaced go with it.
class Document {
 public:
  const Value& value() const { return value_; }
  // Moves the value out; repeat notes are dropped with it.
  Value take() &&;
  // True when the text repeated member `key` in `object` (an object node of this document).
  bool repeated(const Value& object, std::string_view key) const;

 private:
  friend tl::expected<Document, Error> parse_document(std::string_view text);
  Value value_;
  std::map<const void*, std::vector<std::string>> repeats_;
};

// One JSON value with nothing but white space around it (no byte-order mark); a repeated member keeps its
// last value. Syntax errors read like "EOF while parsing a value at line 1 column 0". Nesting deeper than
// 128 levels is refused ("recursion limit exceeded").
[[nodiscard]] tl::expected<Value, Error> parse(std::string_view text);
// Same, keeping notes of repeated members for `decode_text`.
[[nodiscard]] tl::expected<Document, Error> parse_document(std::string_view text);

namespace detail {
// The two parsers `parse` chooses between, apart, so that checks can compare them: the fast parser of
// plain texts (nothing when it leaves the text to the full parser) and the full parser alone.
[[nodiscard]] std::optional<Value> parse_plain(std::string_view text);
[[nodiscard]] tl::expected<Value, Error> parse_full(std::string_view text);
}  // namespace detail

// Compact text: no white space between tokens, members in stored order, non-ASCII as UTF-8. Fails only
// when a string is not valid UTF-8.
[[nodiscard]] tl::expected<std::string, Error> dump_compact(const Value& v);
// Appends the same text to `out`; on failure `out` is left holding part of it.
[[nodiscard]] std::optional<Error> append_compact(const Value& v, std::string& out);
// Appends the compact text of the JSON string `s`, as append_compact writes a string value, without
// making one. Fails only when `s` is not valid UTF-8.
[[nodiscard]] std::optional<Error> append_compact_string(std::string_view s, std::string& out);
// Indented text: two blanks per level, one member or element per line, ": " after keys, empty arrays
// and objects as "[]" / "{}", no final line break.
[[nodiscard]] tl::expected<std::string, Error> dump_indented(const Value& v);

// Deep equality where object members compare by name, whatever their order. Integers compare by value
// (signed or unsigned storage alike); an integer never equals a float.
bool equal(const Value& a, const Value& b);

// ---- Decoding context -------------------------------------------------------------------------------------

// Passed down while decoding: the document whose repeat notes apply, or none when the input was already a
// JSON value.
struct Ctx {
  const Document* doc = nullptr;
};

// ---- Codecs
// -------------------------------------------------------------------------------------------------

// Codec<T>: static tl::expected<T, Error> read(const Value&, const Ctx&); static Value write(const T&).
// The primary template serves record types, which declare `static const Schema<T>& json_schema()`.
template <class T, class Enable = void>
struct Codec;

template <class T>
class Schema;

namespace detail {

template <class T, class = void>
struct has_schema : std::false_type {};
template <class T>
struct has_schema<T, std::void_t<decltype(T::json_schema())>> : std::true_type {};

tl::expected<std::uint64_t, Error> read_u64(const Value& v, std::uint64_t max, std::string_view expected);
tl::expected<std::int64_t, Error> read_i64(const Value& v, std::int64_t min, std::int64_t max,
                                           std::string_view expected);

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::has_schema<T>::value>> {
  static tl::expected<T, Error> read(const Value& v, const Ctx& ctx) { return T::json_schema().read(v, ctx); }
  // Like read, moving texts and free JSON values of the record's own fields out of `v`.
  static tl::expected<T, Error> take(Value& v, const Ctx& ctx) { return T::json_schema().take(v, ctx); }
  static Value write(const T& x) { return T::json_schema().write(x); }
};

#define KIV_JSON_UNSIGNED(TYPE, TEXT)                                                              \
  template <>                                                                                      \
  struct Codec<TYPE> {                                                                             \
    static tl::expected<TYPE, Error> read(const Value& v, const Ctx&) {                            \
      return detail::read_u64(v, std::numeric_limits<TYPE>::max(), TEXT).map([](std::uint64_t x) { \
        return static_cast<TYPE>(x);                                                               \
      });                                                                                          \
    }                                                                                              \
    static Value write(TYPE x) { return Value(static_cast<std::uint64_t>(x)); }                    \
  };
KIV_JSON_UNSIGNED(std::uint8_t, "u8")
KIV_JSON_UNSIGNED(std::uint16_t, "u16")
KIV_JSON_UNSIGNED(std::uint32_t, "u32")
KIV_JSON_UNSIGNED(std::uint64_t, "u64")
#undef KIV_JSON_UNSIGNED

#define KIV_JSON_SIGNED(TYPE, TEXT)                                                                        \
  template <>                                                                                              \
  struct Codec<TYPE> {                                                                                     \
    static tl::expected<TYPE, Error> read(const Value& v, const Ctx&) {                                    \
      return detail::read_i64(v, std::numeric_limits<TYPE>::min(), std::numeric_limits<TYPE>::max(), TEXT) \
          .map([](std::int64_t x) { return static_cast<TYPE>(x); });                                       \
    }                                                                                                      \
    static Value write(TYPE x) { return Value(static_cast<std::int64_t>(x)); }                             \
  };
KIV_JSON_SIGNED(std::int32_t, "i32")
KIV_JSON_SIGNED(std::int64_t, "i64")
#undef KIV_JSON_SIGNED

template <>
struct Codec<bool> {
  static tl::expected<bool, Error> read(const Value& v, const Ctx&);
  static Value write(bool x) { return Value(x); }
};

template <>
struct Codec<std::string> {
  static tl::expected<std::string, Error> read(const Value& v, const Ctx&);
  static Value write(const std::string& x) { return Value(x); }
};

// Any JSON value, null included, taken as it is.
template <>
struct Codec<Value> {
  static tl::expected<Value, Error> read(const Value& v, const Ctx&) { return v; }
  static Value write(const Value& x) { return x; }
};

// Null is none; anything else is read as the inner type. None is written as null.
template <class T>
struct Codec<std::optional<T>> {
  static tl::expected<std::optional<T>, Error> read(const Value& v, const Ctx& ctx) {
    if (v.is_null()) return std::optional<T>{};
    KIV_TRY(auto r, Codec<T>::read(v, ctx));
    return std::optional<T>(std::move(r));
  }
  static Value write(const std::optional<T>& x) { return x ? Codec<T>::write(*x) : Value(nullptr); }
};

// A JSON array ("a sequence"), each element read as T.
template <class T>
struct Codec<std::vector<T>> {
  static tl::expected<std::vector<T>, Error> read(const Value& v, const Ctx& ctx) {
    if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      KIV_TRY(auto r, Codec<T>::read(e, ctx));
      out.push_back(std::move(r));
    }
    return out;
  }
  static Value write(const std::vector<T>& xs) {
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

// A JSON object ("a map") from text keys to T; keys end up in byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static tl::expected<std::map<std::string, T>, Error> read(const Value& v, const Ctx& ctx) {
    if (!v.is_object()) return tl::make_unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      KIV_TRY(auto r, Codec<T>::read(e, ctx));
      out.insert_or_assign(k, std::move(r));
    }
    return out;
  }
  static Value write(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::write(x);
    return o;
  }
};

// Reads a unit enumeration the way every enumeration of the protocol is read: a string naming the value,
// or an object of exactly one member whose name names it and whose value is null. Gives the index into
// `names`. Errors: "unknown variant `x`, expected one of ...", "invalid type: ..., expected unit",
// "invalid value: map, expected map with a single key", "invalid type: ..., expected string or map".
tl::expected<std::size_t, Error> read_unit_enum(const Value& v, const std::vector<std::string_view>& names);

// ---- Record schemas ---------------------------------------------------------------------------------------

enum class Presence {
  required,   // absent: "missing field `x`"
  defaulted,  // absent: the member keeps its initial value
};
enum class Writing {
  always,     // always written (an empty optional as null)
  omit_none,  // an empty optional is left out
};

template <class T>
struct Field {
  std::string name;
  Presence presence = Presence::required;
  Writing writing = Writing::always;
  // In the positional form a defaulted field may be left off the end of the array, unless this is set.
  bool positional_required = false;
  std::function<std::optional<Error>(const Value&, const Ctx&, T&)> read;
  // The same, moving the field's text or JSON value out of the value instead of copying it (empty:
  // `read` serves). Whoever replaces `read` replaces or clears this too.
  std::function<std::optional<Error>(Value&, const Ctx&, T&)> take;
  // Adds the member to `obj`, or nothing when it is left out.
  std::function<void(const T&, Value& obj)> write;

  // Makes a defaulted field required in the positional form.
  Field in_array_required() && {
    positional_required = true;
    return std::move(*this);
  }
};

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T, class M>
Field<T> make_field(std::string_view name, M T::*member, Presence p, Writing w) {
  Field<T> f;
  f.name = std::string(name);
  f.presence = p;
  f.writing = w;
  f.positional_required = p == Presence::required;
  f.read = [member](const Value& v, const Ctx& ctx, T& out) -> std::optional<Error> {
    auto r = Codec<M>::read(v, ctx);
    if (!r) return std::move(r.error());
    out.*member = std::move(*r);
    return std::nullopt;
  };
  if constexpr (std::is_same_v<M, Value>) {
    f.take = [member](Value& v, const Ctx&, T& out) -> std::optional<Error> {
      out.*member = std::move(v);
      return std::nullopt;
    };
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    f.take = [member, read = f.read](Value& v, const Ctx& ctx, T& out) -> std::optional<Error> {
      if (!v.is_string()) return read(v, ctx, out);
      out.*member = std::move(v.get_ref<std::string&>());
      return std::nullopt;
    };
  }
  std::string key(name);
  if constexpr (is_optional<M>::value) {
    if (w == Writing::omit_none) {
      f.write = [member, key](const T& x, Value& obj) {
        if ((x.*member).has_value()) obj[key] = Codec<M>::write(x.*member);
      };
      return f;
    }
  }
  f.write = [member, key](const T& x, Value& obj) { obj[key] = Codec<M>::write(x.*member); };
  return f;
}

}  // namespace detail

// Required field.
template <class T, class M>
Field<T> req(std::string_view name, M T::*member) {
  return detail::make_field(name, member, Presence::required, Writing::always);
}
// Defaulted field: absent keeps the member's initial value (null is refused unless M is optional).
template <class T, class M>
Field<T> def(std::string_view name, M T::*member) {
  return detail::make_field(name, member, Presence::defaulted, Writing::always);
}
// Optional field (std::optional): absent or null is none; none is written as null.
template <class T, class M>
Field<T> opt(std::string_view name, std::optional<M> T::*member) {
  return detail::make_field<T, std::optional<M>>(name, member, Presence::defaulted, Writing::always);
}
// Optional field left out when none.
template <class T, class M>
Field<T> opt_omit(std::string_view name, std::optional<M> T::*member) {
  return detail::make_field<T, std::optional<M>>(name, member, Presence::defaulted, Writing::omit_none);
}

// The description of one record type: its name (for "struct <Name>") and its fields in declared order.
template <class T>
class Schema {
 public:
  Schema(std::string name, std::vector<Field<T>> fields, bool positional = true)
      : name_(std::move(name)), fields_(std::move(fields)), positional_(positional) {
    expected_ = "struct " + name_;
    expected_len_ = expected_ + " with " + std::to_string(fields_.size()) +
                    (fields_.size() == 1 ? " element" : " elements");
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }
  // "struct <Name>" and "struct <Name> with N elements".
  const std::string& expectation() const { return expected_; }
  const std::string& array_expectation() const { return expected_len_; }

  tl::expected<T, Error> read(const Value& v, const Ctx& ctx) const {
    T out{};
    if (v.is_object()) {
      if (auto e = read_members(v, ctx, out)) return tl::make_unexpected(std::move(*e));
      return out;
    }
    if (v.is_array() && positional_) {
      if (auto e = read_elements(v, ctx, out)) return tl::make_unexpected(std::move(*e));
      return out;
    }
    return tl::make_unexpected(invalid_type(v, expected_));
  }

  // Like read, moving the texts and JSON values of fields out of `v` (left in an unspecified state).
  tl::expected<T, Error> take(Value& v, const Ctx& ctx) const {
    if (!v.is_object()) return read(v, ctx);
    T out{};
    if (auto e = members_into(v, ctx, out)) return tl::make_unexpected(std::move(*e));
    return out;
  }

  // Object form, without the type check: the members of `obj` that name fields are read into `out`, then
  // missing fields are settled. Exposed for records that read some members by hand.
  std::optional<Error> read_members(const Value& obj, const Ctx& ctx, T& out) const {
    return members_into(obj, ctx, out);
  }

  Value write(const T& x) const {
    Value obj = Value::object();
    // Growing the member list would copy the members written so far, their values whole.
    obj.get_ref<Value::object_t&>().reserve(fields_.size());
    for (const auto& f : fields_) f.write(x, obj);
    return obj;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // read_members; with a value that is not const, the fields that can take their value do.
  template <class V>
  std::optional<Error> members_into(V& obj, const Ctx& ctx, T& out) const {
    // Which fields were read: in a word for records of up to 64 fields (all of them), else on the heap.
    std::uint64_t seen_word = 0;
    std::vector<bool> seen_many(fields_.size() > 64 ? fields_.size() : 0, false);
    const auto seen = [&](std::size_t i) { return i < 64 ? (seen_word >> i & 1) != 0 : seen_many[i]; };
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      std::size_t i = index_of(key);
      // A record refuses any member its text repeats, known or not.
      if (ctx.doc != nullptr && ctx.doc->repeated(obj, key)) return duplicate_field(key);
      if (i == npos) continue;
      if (seen(i)) return duplicate_field(key);
      std::optional<Error> e;
      if constexpr (std::is_const_v<V>) {
        e = fields_[i].read(it.value(), ctx, out);
      } else {
        e = fields_[i].take ? fields_[i].take(it.value(), ctx, out) : fields_[i].read(it.value(), ctx, out);
      }
      if (e) return e;
      if (i < 64) {
        seen_word |= std::uint64_t{1} << i;
      } else {
        seen_many[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen(i) && fields_[i].presence == Presence::required) return missing_field(fields_[i].name);
    }
    return std::nullopt;
  }

  std::size_t index_of(const std::string& key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == key) return i;
    return npos;
  }

  std::optional<Error> read_elements(const Value& arr, const Ctx& ctx, T& out) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < arr.size()) {
        if (auto e = fields_[i].read(arr[i], ctx, out)) return e;
      } else if (fields_[i].positional_required) {
        return invalid_length(i, expected_len_);
      }
    }
    if (arr.size() > fields_.size()) return invalid_length(arr.size(), "fewer elements in array");
    return std::nullopt;
  }

  std::string name_;
  std::vector<Field<T>> fields_;
  bool positional_ = true;
  std::string expected_;
  std::string expected_len_;
};

// ---- Entry points ---------------------------------------------------------------------------------------

// Reads a record (or any codec type) from a JSON value. Repeats cannot occur in a value.
template <class T>
[[nodiscard]] tl::expected<T, Error> decode(const Value& v) {
  return Codec<T>::read(v, Ctx{});
}

// Like decode, moving the record's texts and JSON values out of `v` where its codec can (records with a
// schema); `v` is left in an unspecified state.
template <class T>
[[nodiscard]] tl::expected<T, Error> decode_taking(Value&& v) {
  if constexpr (requires(Value & x) { Codec<T>::take(x, Ctx{}); }) {
    return Codec<T>::take(v, Ctx{});
  } else {
    return Codec<T>::read(v, Ctx{});
  }
}

// Parses `text` and reads it as T; a member repeated in an object read as a record fails with
// "duplicate field `x`". Syntax errors come first.
template <class T>
[[nodiscard]] tl::expected<T, Error> decode_text(std::string_view text) {
  KIV_TRY(const auto doc, parse_document(text));
  return Codec<T>::read(doc.value(), Ctx{&doc});
}

// Checks that every string and member name in `v` is valid UTF-8 ("invalid UTF-8 in JSON string").
[[nodiscard]] std::optional<Error> check_utf8(const Value& v);

// Turns a record into its JSON value. Fails only when a text is not valid UTF-8.
template <class T>
[[nodiscard]] tl::expected<Value, Error> encode(const T& x) {
  Value v = Codec<T>::write(x);
  if (auto e = check_utf8(v)) return tl::make_unexpected(std::move(*e));
  return v;
}

// Stops the program with "<what>: <error>" (e.g. "OutputEvent serializes: ...").
[[noreturn]] void fail_encode(std::string_view what, const Error& e);

// encode(), treating failure as a broken invariant: stops with "<type_name> serializes: <error>".
template <class T>
Value encode_or_die(const T& x, std::string_view type_name) {
  auto v = encode(x);
  if (!v) fail_encode(std::string(type_name) + " serializes", v.error());
  return std::move(*v);
}

}  // namespace kiv::json
