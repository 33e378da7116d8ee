// The IPC transport: local-socket listen and connect by name, and the hello exchange that opens every
// connection (the client sends one "hello" envelope; the broker checks it and answers nothing).
//
// Thread-safety: no state of its own; see localsock for the streams.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/localsock.hpp"

namespace kiv::transport {

// A listener on the name (a plain file name such as "kiv-daemon-1-2.sock"). Errors: the socket layer's.
[[nodiscard]] tl::expected<localsock::Listener, IoError> listen(std::string_view name);

// A stream to the name's listener; fails at once when nobody listens.
[[nodiscard]] tl::expected<localsock::Stream, IoError> connect(std::string_view name);

// Writes the "hello" envelope carrying Hello::make(role); waits for no answer.
[[nodiscard]] tl::expected<void, IoError> send_hello(localsock::Writer& w, frame::Role role);

// Reads the first frame and checks it is a hello of the expected role. Errors (InvalidData unless the
// read failed): "expected hello frame, got kind \"...\"", the JSON text of a bad payload, or the
// HandshakeError's text.
[[nodiscard]] tl::expected<frame::Hello, IoError> accept_hello(localsock::Reader& r, frame::Role expected);
// The same check on a first frame already read. Errors as accept_hello's after its read.
[[nodiscard]] tl::expected<frame::Hello, IoError> check_hello(const frame::Envelope& env,
                                                              frame::Role expected);

}  // namespace kiv::transport
