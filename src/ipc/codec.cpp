/*
 * Cuts a byte stream into envelopes and writes envelopes as length-prefixed frames. The read
 * functions share one cycle: ask the decoder for a whole envelope with next, and if there is none,
 * size a read with read_hint, get room from prepare, read into it and commit what came. Frames
 * already buffered are therefore given out before the stream is touched. Writing builds the prefix
 * first, so an oversized body fails before the writer is used.
 */
#include "ipc/codec.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace kiv::codec {

namespace {

constexpr std::size_t PREFIX_LEN = 4;
constexpr std::size_t MIN_BODY_STEP = 65536;

IoError too_large(std::uint64_t n) {
  return IoError(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

// Goes through unsigned char because a plain char may be signed, and a byte such as 0x80 would
// then spread its sign over the higher bytes. The bytes 00 00 01 02 give 258.
std::uint32_t read_prefix(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

}  // namespace

// ---- FrameDecoder

void FrameDecoder::feed(std::span<const char> bytes) {
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// The span points into buf_, so it is good only until the next call that changes the buffer. end_
// does not move here: without a commit, the next prepare hands out the same room.
std::span<char> FrameDecoder::prepare(std::size_t max) {
  // With size 1000, pos_ 600 and end_ 700, the 100 held bytes move to offset 60 and end_ becomes
  // 160.
  if (pos_ > HEAD_ROOM && (pos_ == end_ || pos_ >= buf_.size() / 2)) {
    // Given-out bytes are dropped once they are half the buffer, so moving the rest stays cheap.
    std::memmove(buf_.data() + HEAD_ROOM, buf_.data() + pos_, end_ - pos_);
    end_ = HEAD_ROOM + (end_ - pos_);
    pos_ = HEAD_ROOM;
  }
  if (buf_.size() < end_ + max) {
    // Capacities in powers of two, as a frame's body alone would grow: the allocator then reuses what the
    // last frame freed instead of mapping fresh pages for each one.
    const std::size_t need = end_ + max;
    if (need > buf_.capacity()) buf_.reserve(std::bit_ceil(need));
    buf_.resize(need);
  }
  return {buf_.data() + end_, max};
}

void FrameDecoder::commit(std::size_t n) {
  // The count is clamped to the room that exists. The comparison keeps the subtraction from
  // wrapping when buf_ is empty while end_ still stands at HEAD_ROOM.
  end_ += std::min(n, buf_.size() > end_ ? buf_.size() - end_ : 0);
}

void FrameDecoder::release() {
  // Swapping gives the memory back, where clear would usually keep the capacity. failed_ stays
  // set, so a failed decoder still reports its error after this.
  std::string().swap(buf_);
  pos_ = end_ = HEAD_ROOM;
}

tl::expected<std::optional<frame::Envelope>, IoError> FrameDecoder::next() {
  if (failed_) return tl::unexpected(*failed_);
  const std::size_t have = end_ - pos_;
  if (have < PREFIX_LEN) return std::nullopt;
  const std::uint32_t n = read_prefix(buf_.data() + pos_);
  if (n > frame::MAX_FRAME_LEN) {
    failed_ = too_large(n);
    return tl::unexpected(*failed_);
  }
  // A length of 0 passes and hands an empty text to the JSON parser.
  if (have - PREFIX_LEN < n) return std::nullopt;
  // The view points into buf_, so parsing has to come before the buffer is reset or freed below.
  auto env = frame::Envelope::from_json(std::string_view(buf_.data() + pos_ + PREFIX_LEN, n));
  pos_ += PREFIX_LEN + n;
  // Only with nothing left over can the offsets go back to the start; bytes of a following frame
  // stay where they are.
  if (pos_ == end_) {
    pos_ = end_ = HEAD_ROOM;
    // A large frame's room is given back once it is read, so an idle decoder holds little.
    if (buf_.size() > 2 * MIN_BODY_STEP) std::string().swap(buf_);
  }
  if (!env) {
    failed_ = IoError(IoErrorKind::InvalidData, env.error().message);
    return tl::unexpected(*failed_);
  }
  return std::optional<frame::Envelope>(std::move(*env));
}

// For a body of 1000000 bytes, the prefix alone gives a hint of 65536; once 200000 body bytes are
// in, it is 200000, less than the 800000 missing.
std::size_t FrameDecoder::read_hint() const {
  const std::size_t have = end_ - pos_;
  if (have < PREFIX_LEN) return PREFIX_LEN - have;
  const std::size_t n = read_prefix(buf_.data() + pos_);
  const std::size_t body_have = have - PREFIX_LEN;
  if (body_have >= n) return 0;
  return std::min(n - body_have, std::max(body_have, MIN_BODY_STEP));
}

// ---- Blocking reads and writes

namespace {

// Reads into `d` until it gives an envelope, asking for what the frame still misses but at least
// `least_step` bytes at a time.
tl::expected<frame::Envelope, IoError> read_into(localsock::Reader& r, FrameDecoder& d,
                                                 std::size_t least_step) {
  for (;;) {
    auto env = d.next();
    if (!env) return tl::unexpected(env.error());
    if (*env) return std::move(**env);
    // After next gave nullopt the hint is above zero, so a read of 0 bytes below means end of
    // stream and not an empty request.
    auto room = d.prepare(std::max(d.read_hint(), least_step));
    auto got = r.read_some(room.data(), room.size());
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return tl::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    d.commit(*got);
  }
}

}  // namespace

tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r) {
  FrameDecoder d;
  // The decoder dies with this call, so a least step of 0 keeps it from taking bytes of the next
  // frame and losing them.
  return read_into(r, d, 0);
}

tl::expected<frame::Envelope, IoError> read_frame(localsock::Reader& r, FrameDecoder& d) {
  // A step at least as large as a socket's read-ahead goes straight into the decoder, without a copy.
  return read_into(r, d, MIN_BODY_STEP);
}

tl::expected<frame::Envelope, IoError> read_frame_socket(int fd, FrameDecoder& d) {
  return read_frame_socket(fd, d, std::nullopt);
}

tl::expected<frame::Envelope, IoError> read_frame_socket(
    int fd, FrameDecoder& d, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    auto env = d.next();
    if (!env) return tl::unexpected(env.error());
    if (*env) return std::move(**env);
    auto room = d.prepare(std::max(d.read_hint(), MIN_BODY_STEP));
    // MSG_DONTWAIT holds whatever mode the descriptor is in, which leaves the waiting to ppoll,
    // where the deadline applies.
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      d.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return tl::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::last());
    timespec wait{};
    if (deadline) {
      // Worked out anew on each wait, so early wake-ups do not stretch the deadline. It is looked
      // at only when the socket is empty: bytes already there are still read after it has passed.
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return tl::unexpected(IoError(IoErrorKind::TimedOut, "read deadline elapsed"));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 seconds left becomes tv_sec 1 and tv_nsec 500000000.
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout, a signal and a hang-up all go round again: the next recv finds the data, the end
    // or the error, and an empty socket leads back to the deadline test.
    if (::ppoll(&p, 1, deadline ? &wait : nullptr, nullptr) < 0 && errno != EINTR)
      return tl::unexpected(IoError::last());
  }
}

tl::expected<void, IoError> write_frame(localsock::Writer& w, const frame::Envelope& env) {
  auto body = env.to_json();
  if (!body) return tl::unexpected(IoError(IoErrorKind::InvalidData, body.error().message));
  return write_frame_text(w, *body);
}

tl::expected<std::string, IoError> frame_prefix(std::size_t n) {
  // The limit also proves that the length fits 32 bits, so the four casts lose nothing.
  if (n > frame::MAX_FRAME_LEN) return tl::unexpected(too_large(n));
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

tl::expected<void, IoError> write_frame_text(localsock::Writer& w, std::string_view body) {
  auto prefix = frame_prefix(body.size());
  if (!prefix) return tl::unexpected(prefix.error());
  auto b = w.write_all2(prefix->data(), prefix->size(), body.data(), body.size());
  if (!b) return b;
  return w.flush();
}

}  // namespace kiv::codec
