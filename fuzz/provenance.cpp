// The provenance header of a context file: the input is a file's text. A header that reads must render
// to the one exact line that reads back equal, the split must keep every byte after the header line, and
// a version vector's text must reach its rendered form in one step.
#include <string>

#include "check.hpp"
#include "store/provenance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::provenance;
  const std::string_view text = kiv::fuzz::as_text(data, size);

  const auto header = parse_header(text);
  const SplitText split = split_header(text);
  FUZZ_CHECK(split.header == header);
  if (!header) {
    FUZZ_CHECK(split.body == text);
  } else {
    FUZZ_CHECK(split.body.size() < text.size());
    FUZZ_CHECK(text.substr(text.size() - split.body.size()) == split.body);
    const std::string line = render_header(*header);
    FUZZ_CHECK(line.find('\n') == std::string::npos, line);
    const auto back = parse_header(line);
    FUZZ_CHECK(back.has_value() && *back == *header, line);
    FUZZ_CHECK(render_header(*back) == line, line);
    const auto resplit = split_header(line + "\n" + split.body);
    FUZZ_CHECK(resplit.header == header && resplit.body == split.body, line);
  }

  const VersionVector v = VersionVector::parse(text);
  const std::string rendered = v.render();
  FUZZ_CHECK(VersionVector::parse(rendered) == v, rendered);
  FUZZ_CHECK(VersionVector::compare(v, v) == VectorOrder::Equal);
  const VersionVector merged = VersionVector::merge(v, VersionVector::parse(split.body));
  const auto order = VersionVector::compare(merged, v);
  FUZZ_CHECK(order == VectorOrder::Equal || order == VectorOrder::Ahead, rendered);
  return 0;
}
