// Role command templates: the input's first line is a command template, each further line a
// "key=value" substitution. Expansion must never add or split words, and with every placeholder mapped
// to its own text it must give the template back unchanged (values are inserted verbatim, not rescanned).
#include <map>
#include <string>

#include "check.hpp"
#include "runtime/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::runtime;
  std::string_view rest = kiv::fuzz::as_text(data, size);
  auto line = [&] {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return l;
  };
  const std::string_view tmpl = line();
  SubstitutionMap keys;
  while (!rest.empty()) {
    std::string_view kv = line();
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) keys[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }

  const auto words = split_command_words(tmpl);
  if (auto expanded = expand_command_words(tmpl, keys)) FUZZ_CHECK(expanded->size() == words.size());
  (void)expand_template(tmpl, keys);

  SubstitutionMap identity;
  for (int i = 0; i < 64; ++i) {
    auto out = expand_template(tmpl, identity);
    if (out) {
      FUZZ_CHECK(*out == tmpl, *out);
      break;
    }
    const std::string key = out.error().key();
    if (identity.count(key)) break;  // an unclosed "{": no map fills it
    identity[key] = "{" + key + "}";
  }
  return 0;
}
