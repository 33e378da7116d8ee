/*
 * Wraps local-socket listen and connect, and runs the one-way hello handshake: send_hello encodes
 * and writes one frame, while accept_hello reads one and leaves the judgement to check_hello,
 * which also serves callers that already hold the frame.
 */
#include "ipc/transport.hpp"

#include "ipc/codec.hpp"
#include "platform/quote.hpp"

namespace kiv::transport {

tl::expected<localsock::Listener, IoError> listen(std::string_view name) {
  return localsock::Listener::listen(name);
}

tl::expected<localsock::Stream, IoError> connect(std::string_view name) {
  return localsock::connect(name);
}

tl::expected<void, IoError> send_hello(localsock::Writer& w, frame::Role role) {
  auto v = json::encode(frame::Hello::make(role));
  if (!v) return tl::unexpected(IoError(IoErrorKind::InvalidData, v.error().message));
  return codec::write_frame(w, frame::Envelope::make("hello", std::move(*v)));
}

tl::expected<frame::Hello, IoError> accept_hello(localsock::Reader& r, frame::Role expected) {
  KIV_TRY(const auto env, codec::read_frame(r));
  return check_hello(env, expected);
}

tl::expected<frame::Hello, IoError> check_hello(const frame::Envelope& env, frame::Role expected) {
  if (env.kind != "hello") {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidData, "expected hello frame, got kind " + quote::debug_str(env.kind)));
  }
  // The kind is tested first, so another kind's payload is reported by its kind and not as a
  // malformed hello. Role validation comes last because it needs the decoded record.
  auto hello = json::decode<frame::Hello>(env.payload);
  if (!hello) return tl::unexpected(IoError(IoErrorKind::InvalidData, hello.error().message));
  auto ok = hello->validate(expected);
  if (!ok) return tl::unexpected(IoError(IoErrorKind::InvalidData, ok.error().to_string()));
  return std::move(*hello);
}

}  // namespace kiv::transport
