/*
 * Turns a role's command template into an argument list and finds the program to start. Splitting
 * comes before expansion, so spaces or quotes inside a value cannot change the number of
 * arguments. Expansion stops at the first key without a value. Malformed UTF-8 is carried through
 * byte by byte instead of being rejected.
 */
#include "runtime/template.hpp"

#include <system_error>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kiv::runtime {

namespace {

// One character of `s` at `pos`: its code point (nullopt for a malformed byte) and its bytes.
struct Char {
  std::optional<char32_t> cp;
  // A view into the scanned text, valid only as long as that text.
  std::string_view bytes;
};

Char next_char(std::string_view s, size_t& pos) {
  size_t start = pos;
  auto cp = utf8::next(s, pos);
  if (!cp) ++pos;  // a stray byte is an ordinary character
  return {cp, s.substr(start, pos - start)};
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view tmpl) {
  std::vector<std::string> words;
  std::string word;
  // `present` tells an empty quoted word from no word at all. The template `run "a b"c ""` gives
  // three words: run, a bc, and an empty one.
  bool in_quotes = false, present = false;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    Char c = next_char(tmpl, pos);
    if (c.cp == U'"') {
      in_quotes = !in_quotes;
      present = true;
    } else if (c.cp && !in_quotes && unicode::is_white_space(*c.cp)) {
      if (present) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word.
      word.clear();
      present = false;
    } else {
      word.append(c.bytes);
      present = true;
    }
  }
  if (present) words.push_back(std::move(word));
  return words;
}

tl::expected<std::string, RuntimeError> expand_template(std::string_view tmpl, const SubstitutionMap& keys) {
  std::string out;
  std::string_view rest = tmpl;
  for (;;) {
    // A "{" always opens a placeholder, with no way to escape it, while a "}" outside one is
    // copied as text.
    size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    std::string_view tail = rest.substr(open + 1);
    size_t close = tail.find('}');
    if (close == std::string_view::npos) {
      size_t pos = 0;
      // Counts characters, not bytes, so the excerpt never ends inside a multi-byte character.
      for (int n = 0; n < 16 && pos < tail.size(); ++n) next_char(tail, pos);
      return tl::unexpected(RuntimeError::MissingKey(std::string(tail.substr(0, pos)), std::string(tmpl)));
    }
    std::string key(tail.substr(0, close));
    auto it = keys.find(key);
    if (it == keys.end()) return tl::unexpected(RuntimeError::MissingKey(std::move(key), std::string(tmpl)));
    // The value goes straight to the output and the scan resumes behind the "}", so braces in a
    // value stay plain text.
    out.append(it->second);
    rest = tail.substr(close + 1);
  }
}

tl::expected<std::vector<std::string>, RuntimeError> expand_command_words(std::string_view tmpl,
                                                                          const SubstitutionMap& keys) {
  std::vector<std::string> words = split_command_words(tmpl);
  for (auto& w : words) {
    auto expanded = expand_template(w, keys);
    // expand_template saw one word only, so the error is rebuilt with the whole template. A key
    // containing a space needs quotes: unquoted, {my key} splits into "{my" and "key}" and fails
    // with key "my".
    if (!expanded) return tl::unexpected(RuntimeError::MissingKey(expanded.error().key(), std::string(tmpl)));
    w = std::move(*expanded);
  }
  return words;
}

std::filesystem::path resolve_program(std::string_view program, const std::filesystem::path& base_dir) {
  namespace fs = std::filesystem;
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    // The error_code overload makes a failed lookup count as "no file" instead of throwing.
    return fs::is_regular_file(p, ec);  // follows links
  };
  fs::path joined = base_dir / fs::path(program);
  if (is_file(joined)) return joined;
  std::string_view last =
      program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  // The search starts at index 1, so a leading dot is no extension: ".tool" still gets the ".exe"
  // attempt, "tool.sh" does not.
  bool has_extension = last.size() > 1 && last.find('.', 1) != std::string_view::npos;
  if (!has_extension) {
    fs::path with_exe = base_dir / fs::path(std::string(program) + ".exe");
    if (is_file(with_exe)) return with_exe;
  }
  return fs::path(program);
}

}  // namespace kiv::runtime
