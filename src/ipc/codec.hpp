// Framing of the broker IPC: each frame is a 4-byte big-endian body length, then the body, the compact
// JSON of one Envelope. Bodies above frame::MAX_FRAME_LEN (16 MiB) are refused on both sides before any
// body byte is read or any byte is written.
//
// FrameDecoder is the framing without a socket: bytes in, whole envelopes out. read_frame drives one over
// a blocking reader; an event-driven reader feeds one what each read brings.
//
// Thread-safety: a FrameDecoder is used by one thread at a time. The functions keep no state of their own.
// A reader or writer is used by one thread per call; threads that share a writer must hold a lock around
// each whole write_frame (prefix and body are two writes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/localsock.hpp"

namespace kiv::codec {

// Bytes in, envelopes out. The buffer holds what has arrived and not yet been given out as an envelope;
// it grows with the frame being read (never to a frame's full declared size on its prefix alone), and the
// length is checked before any body byte is wanted, so a peer cannot make it hold more than one frame
// over what it has really sent.
class FrameDecoder {
 public:
  // Appends bytes as they came from the peer.
  void feed(std::span<const char> bytes);
  // Room for up to `max` more bytes at the end of the buffer; commit says how many were written there.
  // For reading straight into the decoder.
  std::span<char> prepare(std::size_t max);
  void commit(std::size_t n);

  // The next whole envelope, nullopt when more bytes are needed, or the frame's error: InvalidData
  // "frame too large: {n} bytes" (checked on the prefix alone) or InvalidData with the JSON text. After an
  // error the stream is out of step and the decoder gives that error again on every call.
  [[nodiscard]] tl::expected<std::optional<frame::Envelope>, IoError> next();

  // The bytes still missing from the frame being read: its prefix first, then its body. Call after next
  // gave nullopt. A body is asked for in steps that double with what has arrived (64 KiB at least), so a
  // reader that reads exactly this much holds no more than twice what the peer sent.
  std::size_t read_hint() const;
  // True when a frame has begun but not ended (an end of stream now cuts it).
  bool mid_frame() const { return end_ > pos_; }
  // Bytes held and not yet given out.
  std::size_t buffered() const { return end_ - pos_; }
  // Frees the buffer and drops what it held, so its memory can go back before the decoder itself goes.
  void release();

 private:
  // A frame that starts the buffer has its body 64 bytes in, aligned as the allocation is, so copying it
  // out runs at full speed.
  static constexpr std::size_t HEAD_ROOM = 60;
  std::string buf_;  // [pos_, end_) holds the bytes not yet given out; [end_, size) is spare room
  std::size_t pos_ = HEAD_ROOM;
  std::size_t end_ = HEAD_ROOM;
  std::optional<IoError> failed_;
};

// One envelope. Errors: the stream's own (an end of stream before a whole frame, at its start too, is
// UnexpectedEof "failed to fill whole buffer"), InvalidData "frame too large: {n} bytes" (the body is left
// unread), or InvalidData with the JSON text. Reads no byte past the frame.
[[nodiscard]] tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r);

// The next envelope of a stream that `d` alone reads: one held in `d` already, else reads into `d` (up to
// 64 KiB beyond the frame at a time, so frames that follow usually come with it and stay there for the
// next call) until one is whole. Errors as read_frame; after one the stream is out of step.
[[nodiscard]] tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r, FrameDecoder& d);

// The same on a socket read by nobody else (bytes a reader took ahead of it must be fed to `d` first).
// It sleeps in poll rather than in the receive: a blocking receive is also woken each time the peer
// takes bytes this side sent, only to sleep again, where poll waits for bytes to read alone.
[[nodiscard]] tl::expected<frame::Envelope, IoError> read_frame_socket(int fd, FrameDecoder& d);
// The same until `deadline` (none: no limit): TimedOut "read deadline elapsed" once it passes with no
// whole frame; what came of the frame stays in `d` for the next call.
[[nodiscard]] tl::expected<frame::Envelope, IoError> read_frame_socket(
    int fd, FrameDecoder& d, std::optional<std::chrono::steady_clock::time_point> deadline);

// Writes one frame and flushes. Errors: InvalidData "frame too large: {n} bytes" with nothing written,
// or the stream's own (a failure after the prefix leaves a partial frame).
[[nodiscard]] tl::expected<void, IoError> write_frame(localsock::Writer& w, const frame::Envelope& env);

// Writes one frame whose body the caller wrote as envelope JSON text, and flushes. Errors as write_frame.
[[nodiscard]] tl::expected<void, IoError> write_frame_text(localsock::Writer& w, std::string_view body);

// The 4-byte length prefix of a body of `n` bytes, followed by nothing: for writers that queue frames.
// Error: InvalidData "frame too large: {n} bytes".
[[nodiscard]] tl::expected<std::string, IoError> frame_prefix(std::size_t n);

}  // namespace kiv::codec
