// Framing of the broker IPC: each frame is a 4-byte big-endian body length, then the body, the compact
// JSON of one Envelope. Bodies above frame::MAX_FRAME_LEN (16 MiB) are refused on both sides before any
// body byte is read or any byte is written.
//
// Thread-safety: no state of its own. A reader or writer is used by one thread per call; threads that
// share a writer must hold a lock around each whole write_frame (prefix and body are two writes).
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/localsock.hpp"

namespace kiv::codec {

// One envelope. Errors: the stream's own (an end of stream inside a frame is UnexpectedEof),
// InvalidData "frame too large: {n} bytes" (the body is left unread), or InvalidData with the JSON text.
[[nodiscard]] tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r);

// Writes one frame and flushes. Errors: InvalidData "frame too large: {n} bytes" with nothing written,
// or the stream's own (a failure after the prefix leaves a partial frame).
[[nodiscard]] tl::expected<void, IoError> write_frame(localsock::Writer& w, const frame::Envelope& env);

// Writes one frame whose body the caller wrote as envelope JSON text, and flushes. Errors as write_frame.
[[nodiscard]] tl::expected<void, IoError> write_frame_text(localsock::Writer& w, std::string_view body);

}  // namespace kiv::codec
