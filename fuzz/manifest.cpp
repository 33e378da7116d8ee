// Adapter manifests: the input is a manifest's TOML text. Loading must end in a manifest or an error;
// a parse error's place must lie inside the text, and a loaded manifest's roles must be the declared ones.
#include <string>

#include "check.hpp"
#include "runtime/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::manifest;
  const std::string_view text = kiv::fuzz::as_text(data, size);
  auto m = Manifest::from_toml(text);
  if (!m) {
    const ManifestError& e = m.error();
    if (e.kind() == ManifestError::Kind::Parse) {
      const ParseError& pe = e.parse_error();
      FUZZ_CHECK(!pe.message.empty());
      if (pe.span) {
        FUZZ_CHECK(pe.span->start <= pe.span->end && pe.span->end <= text.size(), pe.debug());
        FUZZ_CHECK(pe.span->line >= 1 && pe.span->column >= 1, pe.debug());
      }
      (void)pe.to_string();
    }
    (void)e.debug();
    return 0;
  }
  FUZZ_CHECK(m->validate().has_value());
  for (const auto& [key, role] : m->session.roles()) FUZZ_CHECK(role != nullptr && !key.empty());
  return 0;
}
