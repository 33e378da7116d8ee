#include "platform/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fatal.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kiv::json {

namespace {

constexpr std::size_t MAX_DEPTH = 128;

std::string float_text(double d) {
  std::string s = Value(d).dump();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The message of a nlohmann exception without its "[json.exception...] " prefix.
std::string strip_prefix(const char* what) {
  std::string s(what);
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

// Line (1-based) and column (characters of the line read so far) at byte `pos`.
std::string at_position(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, pos - line_start);
}

// Builds the value like nlohmann's own DOM parser, but notes repeated members and bounds the depth.
//
// An object's members are gathered in a list of their own and moved into the object when it closes: the
// object's storage holds its keys const, so growing it copies every member value, and a copied object
// would leave its repeat notes behind at a freed address (where a later object could pick them up). Once
// closed, an object is only ever moved, so its address, and with it its notes, holds.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Builder(std::string_view text, Value& root, std::map<const void*, std::vector<std::string>>& repeats)
      : text_(text), root_(root), repeats_(repeats) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t x) { return put(Value(x)); }
  bool number_unsigned(number_unsigned_t x) { return put(Value(x)); }
  bool number_float(number_float_t x, const string_t&) { return put(Value(x)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Value* v = place(Value::object());
    stack_.push_back(Frame{v, true, {}, 0, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto it = std::find_if(f.members.begin(), f.members.end(), [&](const auto& m) { return m.first == k; });
    if (it != f.members.end()) {
      // The earlier value is replaced and freed: drop the notes of the objects inside it, or an object
      // parsed later at the same address would inherit them.
      forget(it->second);
      it->second = Value();
      if (std::find(f.repeats.begin(), f.repeats.end(), k) == f.repeats.end()) f.repeats.push_back(k);
    } else {
      f.members.emplace_back(std::move(k), Value());
      it = std::prev(f.members.end());
    }
    f.member = static_cast<std::size_t>(it - f.members.begin());
    return true;
  }
  bool end_object() {
    Frame& f = stack_.back();
    auto& obj = f.target->get_ref<Value::object_t&>();
    obj.reserve(f.members.size());
    for (auto& [k, v] : f.members) obj.emplace_back(std::move(k), std::move(v));
    if (!f.repeats.empty()) repeats_[&obj] = std::move(f.repeats);
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Value* v = place(Value::array());
    stack_.push_back(Frame{v, false, {}, 0, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (error_) return false;
    std::string msg;
    std::string what = strip_prefix(ex.what());
    // The lexer's echo of what it read may hold broken UTF-8; the message must stay valid text.
    const bool trailing = what.find("; expected end of input") != std::string::npos;
    if (auto cut = what.find("; last read:"); cut != std::string::npos) what.erase(cut);
    if (trailing) {
      msg = "trailing characters";
    } else if (what.find("unexpected end of input") != std::string::npos || position >= text_.size()) {
      msg = "EOF while parsing a value";
    } else {
      // "parse error at line 1, column 3: syntax error while parsing value - invalid literal"
      auto colon = what.find(": ");
      msg = colon == std::string::npos ? what : what.substr(colon + 2);
    }
    (void)last_token;
    error_ = Error{msg + at_position(text_, position)};
    return false;
  }

  std::optional<Error>& error() { return error_; }

 private:
  // An open object or array. An object's values live in `members` until it closes; `target` stays put
  // meanwhile (it is the last element of its parent's list, or the root).
  struct Frame {
    Value* target;
    bool is_object;
    std::vector<std::pair<std::string, Value>> members;
    std::size_t member;  // the member whose value comes next
    std::vector<std::string> repeats;
  };

  bool fail(std::string msg) {
    error_ = Error{std::move(msg)};
    return false;
  }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.target->push_back(std::move(v));
      return &f.target->back();
    }
    Value& slot = f.members[f.member].second;
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  void forget(const Value& v) {
    if (repeats_.empty()) return;
    if (v.is_object()) {
      repeats_.erase(v.get_ptr<const Value::object_t*>());
      for (const auto& [k, e] : v.items()) forget(e);
    } else if (v.is_array()) {
      for (const auto& e : v) forget(e);
    }
  }

  std::string_view text_;
  Value& root_;
  std::map<const void*, std::vector<std::string>>& repeats_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

#if defined(__x86_64__)
// The bytes of the 32 at `at` that plain_end looks for, as all-ones bytes (see there).
__attribute__((target("avx2"))) inline __m256i not_plain_avx2(const char* at) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(x, _mm256_set1_epi8(1))),
                         _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
}

// Skips 64-byte blocks free of the bytes plain_end looks for; gives where it stopped (a block holding
// such a byte, or fewer than 64 bytes left). For processors that have AVX2.
__attribute__((target("avx2"))) const char* skip_plain_blocks_avx2(const char* p, const char* const end) {
  for (; end - p >= 64; p += 64) {
    const __m256i any = _mm256_or_si256(not_plain_avx2(p), not_plain_avx2(p + 32));
    if (!_mm256_testz_si256(any, any)) break;
  }
  return p;
}
#endif

// The first byte from `p` on that a string cannot hold as it stands between quotes: below 0x20, 0x7f or
// above, a quote or a backslash; `end` when there is none. Large texts such as base64 data pass through
// here, so it looks at many bytes at a time where the processor can.
const char* plain_end(const char* p, const char* const end) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (end - p >= 128 && avx2) p = skip_plain_blocks_avx2(p, end);
#endif
#if defined(__SSE2__)
  // Plus one, as signed bytes, everything below 0x20 and from 0x7f up falls below 0x21.
  const __m128i one = _mm_set1_epi8(1), past_space = _mm_set1_epi8(0x21), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  const auto bad = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(x, one), past_space),
                        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(bad(p), bad(p + 16)), _mm_or_si128(bad(p + 32), bad(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    if (const int m = _mm_movemask_epi8(bad(p)); m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#else
  // Eight bytes at a time: a byte's top bit is set in `bad` when it is one of the bytes above.
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t bad = x | ((x - ones * 0x20) & ~x) | has_zero(x ^ (ones * 0x7f)) |
                              has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
    if ((bad & highs) != 0) break;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return p;
  }
  return end;
}

// True when the string is written as it stands between quotes. Others go through the library's writer,
// which escapes and checks UTF-8.
bool writes_plain(std::string_view s) {
  return plain_end(s.data(), s.data() + s.size()) == s.data() + s.size();
}

// A parser for the plain texts most frames are: strings of printable ASCII without escapes, integers of
// up to 18 digits, the three literals, no member repeated, nesting inside the bound. It gives up on
// anything else and leaves the text to the full parser, so every error text and every rarer form stays
// that parser's; on what it accepts it builds the same value the full parser would.
class PlainParser {
 public:
  explicit PlainParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run(Value& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  static constexpr std::size_t MAX_DIGITS = 18;  // always fits i64 and u64

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  bool value(Value& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    const bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || n > MAX_DIGITS || (digits[0] == '0' && n > 1)) return false;
    if (at('.') || at('e') || at('E')) return false;
    std::uint64_t x = 0;
    for (const char* d = digits; d != p_; ++d) x = x * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      out = Value(-static_cast<std::int64_t>(x));
    } else {
      out = Value(x);
    }
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    // The first byte that is not plain must be the closing quote: anything else is an escape, a control
    // byte or UTF-8, for the full parser.
    const char* quote = plain_end(p_, end_);
    if (quote == end_ || *quote != '"') return false;
    out.assign(p_, static_cast<std::size_t>(quote - p_));
    p_ = quote + 1;
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    // The members are gathered first and moved in at the end: the object's own storage holds its keys
    // const, so growing it would copy every member value (a large text included) each time. They gather
    // on one list for the whole text, the members of nested objects above those of the enclosing one.
    const std::size_t first = members_.size();
    skip_blanks();
    if (at('}')) {
      ++p_;
      out = Value::object();
      return true;
    }
    for (;;) {
      skip_blanks();
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (!at(':')) return false;
      ++p_;
      skip_blanks();
      for (std::size_t i = first; i < members_.size(); ++i)
        if (members_[i].first == key) return false;  // repeats need the full parser's notes
      Value v;
      if (!value(v, depth + 1)) return false;
      members_.emplace_back(std::move(key), std::move(v));
      skip_blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      break;
    }
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    obj.reserve(members_.size() - first);
    for (std::size_t i = first; i < members_.size(); ++i)
      obj.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(first);
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    if (depth >= MAX_DEPTH) return false;
    ++p_;
    out = Value::array();
    skip_blanks();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_blanks();
      out.push_back(Value());
      if (!value(out.back(), depth + 1)) return false;
      skip_blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  const char* p_;
  const char* end_;
  std::vector<std::pair<std::string, Value>> members_;  // of the objects still open
};

tl::expected<Value, Error> parse_full_into(std::string_view text,
                                           std::map<const void*, std::vector<std::string>>& repeats) {
  // Only white space may surround the value: a byte-order mark is refused like any other stray byte (the
  // reader would skip it).
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return tl::make_unexpected(
        Error{"syntax error while parsing value - invalid literal" + at_position(text, 1)});
  Value root;
  Builder b(text, root, repeats);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return tl::make_unexpected(Error{strip_prefix(e.what())});
  }
  if (!ok) {
    if (b.error()) return tl::make_unexpected(std::move(*b.error()));
    return tl::make_unexpected(Error{"invalid JSON"});
  }
  return root;
}

tl::expected<Value, Error> parse_into(std::string_view text,
                                      std::map<const void*, std::vector<std::string>>& repeats) {
  Value root;
  if (PlainParser(text).run(root)) return root;
  return parse_full_into(text, repeats);
}

void write_quoted(std::string_view s, std::string& out) {
  out += '"';
  out += s;
  out += '"';
}

// Compact text as Value::dump() writes it, with plain strings copied whole rather than byte by byte.
// Throws what dump() throws.
void write_compact(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (writes_plain(it.key())) {
          write_quoted(it.key(), out);
        } else {
          out += Value(it.key()).dump();
        }
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_compact(e, out);
      }
      out += ']';
      return;
    }
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (writes_plain(s)) {
        write_quoted(s, out);
      } else {
        out += v.dump();
      }
      return;
    }
    case Value::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
      return;
    default:
      out += v.dump();
      return;
  }
}

bool is_int(const Value& v) {
  return v.is_number_integer();
}  // signed or unsigned storage

}  // namespace

// ---- Error texts ----

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string:
      return "string " + quote::debug_str(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::object:
    case Value::value_t::discarded:
      break;
  }
  return "map";
}

Error invalid_type(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}
Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}
Error invalid_length(std::size_t len, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", len, expected)};
}
Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}
Error duplicate_field(std::string_view name) {
  return Error{fmt::format("duplicate field `{}`", name)};
}

std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

Error unknown_variant(std::string_view got, const std::vector<std::string_view>& names) {
  return Error{fmt::format("unknown variant `{}`, expected {}", got, one_of(names))};
}

// ---- Parsing and writing ----

Value Document::take() && {
  repeats_.clear();
  return std::move(value_);
}

bool Document::repeated(const Value& object, std::string_view key) const {
  auto* o = object.get_ptr<const Value::object_t*>();
  if (o == nullptr) return false;
  auto it = repeats_.find(o);
  if (it == repeats_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

tl::expected<Value, Error> parse(std::string_view text) {
  std::map<const void*, std::vector<std::string>> repeats;
  return parse_into(text, repeats);
}

std::optional<Value> detail::parse_plain(std::string_view text) {
  Value root;
  if (!PlainParser(text).run(root)) return std::nullopt;
  return root;
}

tl::expected<Value, Error> detail::parse_full(std::string_view text) {
  std::map<const void*, std::vector<std::string>> repeats;
  return parse_full_into(text, repeats);
}

tl::expected<Document, Error> parse_document(std::string_view text) {
  Document doc;
  KIV_TRY(doc.value_, parse_into(text, doc.repeats_));
  return doc;
}

tl::expected<std::string, Error> dump_compact(const Value& v) {
  std::string out;
  if (auto e = append_compact(v, out)) return tl::make_unexpected(std::move(*e));
  return out;
}

std::optional<Error> append_compact(const Value& v, std::string& out) {
  try {
    write_compact(v, out);
  } catch (const std::exception& e) {
    return Error{strip_prefix(e.what())};
  }
  return std::nullopt;
}

std::optional<Error> append_compact_string(std::string_view s, std::string& out) {
  if (writes_plain(s)) {
    write_quoted(s, out);
    return std::nullopt;
  }
  return append_compact(Value(std::string(s)), out);
}

tl::expected<std::string, Error> dump_indented(const Value& v) {
  try {
    return v.dump(2);
  } catch (const std::exception& e) {
    return tl::make_unexpected(Error{strip_prefix(e.what())});
  }
}

bool equal(const Value& a, const Value& b) {
  if (is_int(a) && is_int(b)) {
    bool an = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool bn = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (an != bn) return false;
    if (an) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !equal(it.value(), *jt)) return false;
      }
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// ---- Codecs ----

namespace detail {

tl::expected<std::uint64_t, Error> read_u64(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return tl::make_unexpected(invalid_value(describe(v), expected));
    return x;
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x < 0 || static_cast<std::uint64_t>(x) > max)
      return tl::make_unexpected(invalid_value(describe(v), expected));
    return static_cast<std::uint64_t>(x);
  }
  return tl::make_unexpected(invalid_type(v, expected));
}

tl::expected<std::int64_t, Error> read_i64(const Value& v, std::int64_t min, std::int64_t max,
                                           std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(max)) return tl::make_unexpected(invalid_value(describe(v), expected));
    return static_cast<std::int64_t>(x);
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x < min || x > max) return tl::make_unexpected(invalid_value(describe(v), expected));
    return x;
  }
  return tl::make_unexpected(invalid_type(v, expected));
}

}  // namespace detail

tl::expected<bool, Error> Codec<bool>::read(const Value& v, const Ctx&) {
  if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

tl::expected<std::string, Error> Codec<std::string>::read(const Value& v, const Ctx&) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

tl::expected<std::size_t, Error> read_unit_enum(const Value& v, const std::vector<std::string_view>& names) {
  auto by_name = [&](const std::string& s) -> tl::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return tl::make_unexpected(unknown_variant(s, names));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return tl::make_unexpected(invalid_value("map", "map with a single key"));
    auto it = v.begin();
    auto idx = by_name(it.key());
    if (!idx) return idx;
    if (!it.value().is_null()) return tl::make_unexpected(invalid_type(it.value(), "unit"));
    return idx;
  }
  return tl::make_unexpected(invalid_type(v, "string or map"));
}

std::optional<Error> check_utf8(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      if (!utf8::valid(v.get_ref<const std::string&>())) return Error{"invalid UTF-8 in JSON string"};
      return std::nullopt;
    case Value::value_t::array:
      for (const auto& e : v)
        if (auto err = check_utf8(e)) return err;
      return std::nullopt;
    case Value::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!utf8::valid(it.key())) return Error{"invalid UTF-8 in JSON member name"};
        if (auto err = check_utf8(it.value())) return err;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void fail_encode(std::string_view what, const Error& e) {
  kiv::fatal(fmt::format("{}: {}", what, e.message));
}

}  // namespace kiv::json
