#include "ipc/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kiv::codec {

namespace {

IoError too_large(std::uint64_t n) {
  return IoError(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

}  // namespace

tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r) {
  unsigned char prefix[4];
  auto p = localsock::read_exact(r, prefix, sizeof prefix);
  if (!p) return tl::unexpected(p.error());
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n > frame::MAX_FRAME_LEN) return tl::unexpected(too_large(n));
  // The body grows as its bytes arrive, so a prefix alone never makes the reader hold 16 MiB.
  std::string body;
  while (body.size() < n) {
    const std::size_t have = body.size();
    const std::size_t step = std::min<std::size_t>(n - have, std::max<std::size_t>(have, 65536));
    body.resize(have + step);
    auto b = localsock::read_exact(r, body.data() + have, step);
    if (!b) return tl::unexpected(b.error());
  }
  auto env = frame::Envelope::from_json(body);
  if (!env) return tl::unexpected(IoError(IoErrorKind::InvalidData, env.error().message));
  return std::move(*env);
}

tl::expected<void, IoError> write_frame(localsock::Writer& w, const frame::Envelope& env) {
  auto body = env.to_json();
  if (!body) return tl::unexpected(IoError(IoErrorKind::InvalidData, body.error().message));
  return write_frame_text(w, *body);
}

tl::expected<void, IoError> write_frame_text(localsock::Writer& w, std::string_view body) {
  if (body.size() > frame::MAX_FRAME_LEN) return tl::unexpected(too_large(body.size()));
  const auto n = static_cast<std::uint32_t>(body.size());
  const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  auto b = w.write_all2(prefix, sizeof prefix, body.data(), body.size());
  if (!b) return b;
  return w.flush();
}

}  // namespace kiv::codec
