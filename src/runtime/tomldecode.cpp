/*
 * Stands between raw manifest text and the codecs of the header. Text is checked for size, then
 * scanned for nesting depth by a forward-only cursor, and only then handed to toml::parse, whose
 * exceptions are turned into Error values. When a node does not fit, the codecs come back here for
 * the message; the error takes that node's source region and starts with an empty key path, which
 * the codecs fill in on the way out. Reader positions count code points while text is indexed by
 * bytes, so converting between them walks the text from its start.
 */
#include "runtime/tomldecode.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kiv::tomldecode {

namespace {

Error at(const toml::node& node, std::string message) {
  return Error{std::move(message), node.source(), {}};
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // An exponent, "nan" and "inf" also contain one of these letters, so "1e+30" or "inf" gets no
  // ".0" appended.
  if (s.find_first_of(".eEna") == std::string::npos) s += ".0";  // keep 5.0 visibly a float
  return s;
}

template <class V>
std::string streamed(const V& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A lexical pass that bounds how deep the reader would nest the document, without parsing it. It follows
// TOML closely enough for valid text (strings, comments, headers, keys, arrays, inline tables) and errs
// towards counting too deep: only dotted keys, headers and brackets add levels, and floats or dates hold at
// most one dot, so valid text is refused only when it really nests that deep.
class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : t_(text) {}

  // The byte offset where nesting first goes beyond MAX_DEPTH, or none.
  std::optional<std::size_t> too_deep() {
    std::size_t table_depth = 0;    // parts of the last header
    std::size_t depth = 0;          // of the value being read
    std::vector<std::size_t> open;  // for each open bracket: the depth of its elements
    std::vector<char> kinds;
    bool line_start = true;
    while (i_ < t_.size()) {
      // Only a line that starts outside all brackets can hold a header or a key; within an open
      // array, a leading '[' is a nested array.
      if (open.empty() && line_start) {
        skip_blanks();
        if (i_ >= t_.size()) break;
        const char c = t_[i_];
        if (c == '\n' || c == '\r') {
          ++i_;
          continue;
        }
        if (c == '#') {
          skip_comment();
          continue;
        }
        line_start = false;
        const std::size_t start = i_;
        if (c == '[') {
          const bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
          i_ += array ? 2 : 1;
          // Headers are written from the root, so this replaces the previous depth instead of
          // adding to it. [[a.b]] gives 3: two parts and one for the array element.
          table_depth = key_parts() + (array ? 1 : 0);
          if (table_depth > MAX_DEPTH) return start;
          while (i_ < t_.size() && t_[i_] != '\n') ++i_;  // the rest of a header line holds no levels
          continue;
        }
        depth = table_depth + key_parts();
        if (depth > MAX_DEPTH) return start;
        continue;
      }
      const std::size_t at = i_;
      const char c = t_[i_];
      switch (c) {
        case '\n':
          ++i_;
          if (open.empty()) line_start = true;
          break;
        case '#':
          skip_comment();
          break;
        case '"':
        case '\'':
          skip_string();
          break;
        case '[':
        case '{':
          ++i_;
          // The stored depth leaves out the keys of an inline table, so that each later sibling
          // can start again from it.
          open.push_back(++depth);
          kinds.push_back(c);
          if (depth > MAX_DEPTH) return at;
          if (c == '{' && (depth = open.back() + key_parts()) > MAX_DEPTH) return at;
          break;
        case ',':
          ++i_;
          if (open.empty()) break;
          // Siblings do not add up: in x = { a.b = 1, c = 2 } the brace stores 2, a.b reaches 4,
          // and the comma goes back to 2 before c makes it 3.
          depth = open.back();
          if (kinds.back() == '{' && (depth += key_parts()) > MAX_DEPTH) return at;
          break;
        case ']':
        case '}':
          ++i_;
          if (open.empty()) break;
          // Back to the depth of the value that held the bracket, so a following sibling or
          // closing bracket counts from the right level.
          depth = open.back() - 1;
          open.pop_back();
          kinds.pop_back();
          break;
        // Covers '=', digits, dots in numbers and the like, none of which nests. It also
        // guarantees progress on malformed text, which is left for the reader to reject.
        default:
          ++i_;
          break;
      }
    }
    return std::nullopt;
  }

 private:
  static bool bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  // A one-line string from its opening quote, to its closing quote or the line's end.
  void skip_line_string() {
    const char q = t_[i_++];
    while (i_ < t_.size() && t_[i_] != '\n') {
      // Single-quoted strings have no escapes, so 'C:\' ends at its second quote.
      if (q == '"' && t_[i_] == '\\') {
        // A backslash as the last byte moves the cursor one past the end, so bounds checks must
        // use < or >=, not equality.
        i_ += 2;
        continue;
      }
      if (t_[i_++] == q) return;
    }
  }
  // Any string value, multi-line ones included.
  void skip_string() {
    const char q = t_[i_];
    const std::string triple(3, q);
    // The empty string "" also lands here and closes at once.
    if (t_.substr(i_, 3) != triple) return skip_line_string();
    i_ += 3;
    while (i_ < t_.size()) {
      if (q == '"' && t_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (t_.substr(i_, 3) == triple) {
        i_ += 3;
        // One or two quotes may directly precede the closing three. A single one left behind would
        // open a new string and hide the brackets after it on that line.
        for (int extra = 0; extra < 2 && i_ < t_.size() && t_[i_] == q; ++extra) ++i_;  // """a"""""
        return;
      }
      ++i_;
    }
  }
  // The number of parts of the (dotted) key at the reading position; reads past it.
  std::size_t key_parts() {
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      if (i_ >= t_.size()) break;
      if (t_[i_] == '"' || t_[i_] == '\'') {
        skip_line_string();
      } else if (bare(t_[i_])) {
        while (i_ < t_.size() && bare(t_[i_])) ++i_;
      } else {
        break;
      }
      ++parts;
      skip_blanks();
      if (i_ >= t_.size() || t_[i_] != '.') break;
      ++i_;
    }
    return parts;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The reader's position (1-based line, column in code points) of byte `offset`.
toml::source_position position_of(std::string_view text, std::size_t offset) {
  toml::source_position pos{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    if (b == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

}  // namespace

Result<toml::table> parse(std::string_view text) {
  if (text.size() > MAX_TEXT_BYTES) {
    return tl::make_unexpected(Error{
        fmt::format("manifest of {} bytes is larger than the limit of {} bytes", text.size(), MAX_TEXT_BYTES),
        {},
        {}});
  }
  // Has to run before toml::parse, whose recursion is what the limit protects.
  if (auto at = DepthScan(text).too_deep()) {
    const toml::source_position pos = position_of(text, *at);
    return tl::make_unexpected(Error{
        fmt::format("keys and tables nested deeper than {} levels", MAX_DEPTH), {pos, pos, nullptr}, {}});
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // This handler must precede the general one, which would also catch parse errors but lose
    // their source region.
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
    // Tested before advancing, so a position on a newline yields the newline's own offset, and one
    // on a multi-byte character yields its first byte.
    if (line == pos.line && column == pos.column) return i;
    if (b == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // The position just past the last character is valid, for instance for an error at the end of
  // input. A column beyond its line's end matches nothing and gives none.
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

// For a value of the right type but out of range: -1 read as u32 gives "invalid value: integer
// `-1`, expected u32".
Error invalid_value(const toml::node& found, std::string_view expected) {
  return at(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// The missing key has no node, so the error points at the table that lacks it.
Error missing_field(const toml::node& table, std::string_view key) {
  return at(table, fmt::format("missing field `{}`", key));
}

Error duplicate_field(const toml::node& table, std::string_view key) {
  return at(table, fmt::format("duplicate field `{}`", key));
}

// The record codec passes the position of the first required field the array does not reach,
// counted from 0.
Error invalid_length(const toml::node& array, std::size_t index, std::string_view expected) {
  return at(array, fmt::format("invalid length {}, expected {}", index, expected));
}

// Three or more names read "one of `a`, `b`, `c`". `names` is not touched when `count` is 0.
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
  // Tables get their entry count because "map" alone would not show why a table was refused when
  // one-entry tables are accepted.
  if (const auto* t = found.as_table()) {
    return at(found, fmt::format("invalid type: map with {} entries, expected a string or a one-entry table",
                                 t->size()));
  }
  return at(found, fmt::format("invalid type: {}, expected a string or a one-entry table", describe(found)));
}

Error enum_payload(const toml::node& found) {
  return at(found, fmt::format("invalid type: {}, expected an empty table or array", describe(found)));
}

// The pointers refer into `table`, which must outlive the result and stay unmodified while it is
// used.
std::vector<std::pair<const toml::key*, const toml::node*>> document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  // A key's own position is where it was first written, also for a table opened by a later header.
  const auto pos = [](const std::pair<const toml::key*, const toml::node*>& e) {
    return e.first->source().begin ? e.first->source().begin : e.second->source().begin;
  };
  // Stable, so entries with equal positions, such as those of a table built in code without any,
  // keep the table's own key order.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return pos(a) < pos(b); });
  return out;
}

}  // namespace kiv::tomldecode
