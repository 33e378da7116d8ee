/*
 * Turns close causes into one-line display texts and checks the length of ALPN identifiers. The
 * two local helpers give either a ready-made suffix or an empty string, so messages append them
 * unconditionally.
 */
#include "platform/quic/types.hpp"

#include <fmt/format.h>

namespace kiv::quic {

namespace {

std::string tls_alert_suffix(std::uint64_t code) {
  // Codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x12a gives " (TLS alert 42)".
  if (code >= 0x100 && code <= 0x1ff) return fmt::format(" (TLS alert {})", code - 0x100);
  return "";
}

std::string reason_suffix(const std::string& reason) {
  return reason.empty() ? "" : ": " + reason;
}

}  // namespace

std::string CloseInfo::to_string() const {
  switch (kind) {
    case Kind::Local:
      return fmt::format("closed locally with code {}{}", code, reason_suffix(reason));
    case Kind::PeerApplication:
      return fmt::format("peer closed: application code {}{}", code, reason_suffix(reason));
    case Kind::PeerTransport:
      return fmt::format("peer closed: transport error {:#x}{}{}", code, tls_alert_suffix(code),
                         reason_suffix(reason));
    case Kind::IdleTimeout:
      return "idle timeout";
    case Kind::StatelessReset:
      return "stateless reset received";
    case Kind::HandshakeTimeout:
      return "handshake timeout";
    case Kind::LocalError:
      // A reason replaces the code here instead of following it.
      return reason.empty() ? fmt::format("local transport error {:#x}", code) : reason;
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

bool valid_alpn(const std::string& alpn) {
  // TLS writes the identifier's length in one byte, hence 255.
  return !alpn.empty() && alpn.size() <= 255;
}

}  // namespace kiv::quic
