// The pairing wire: frames (a u32 big-endian body length, 1..65,536, then the body), the eight messages
// (a tag byte, then big-endian fields and "lp" fields: a u32 count, then the bytes), the roster section of
// Seed, the abort reasons, and the error types every pairing step returns.
//
// Decoding is strict and bounded: a frame or lp length above 65,536 is refused before anything is
// allocated, and lists grow one decoded entry at a time, never by a peer's count. Bytes after the last
// field a message reads are ignored.
//
// Thread-safety: pure functions; the frame functions use the caller's stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/pairing/ratelimit.hpp"
#include "net/pairing/stream.hpp"
#include "net/pairing/totp.hpp"
#include "store/roster.hpp"

namespace kiv::pairing {

inline constexpr std::size_t MAX_FRAME_LEN = 65536;
inline constexpr std::size_t MAX_FIELD_LEN = 65536;
inline constexpr std::size_t TAG_LEN = 32;

using Tag = std::array<std::uint8_t, TAG_LEN>;
using Bytes = std::vector<std::uint8_t>;

// ---- Errors ----

struct SpakeError {
  enum class Kind { Handshake, KeyConfirmation };
  Kind kind = Kind::KeyConfirmation;
  std::string text;  // Handshake only

  static SpakeError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static SpakeError key_confirmation() { return {Kind::KeyConfirmation, {}}; }
  // "SPAKE2 handshake failed: {}" / "key confirmation failed — pairing aborted"
  std::string to_string() const;
  bool operator==(const SpakeError&) const = default;
};

struct PairingError {
  enum class Kind { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Spake, Stalled };
  Kind kind = Kind::Protocol;
  std::string text;          // Io, Protocol, Stalled: the detail; UnknownSubnet: the subnet name
  RateLimitError refused{};  // Refused
  SpakeError spake{};        // Spake

  static PairingError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
  static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static PairingError refusal(RateLimitError e) { return {Kind::Refused, {}, e, {}}; }
  static PairingError step_outside_window() { return {Kind::StepOutsideWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}, {}};
  }
  static PairingError from_spake(SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }
  static PairingError key_confirmation() { return from_spake(SpakeError::key_confirmation()); }
  // The peer let one step of the ceremony run past its bound.
  static PairingError stalled(std::string t) { return {Kind::Stalled, std::move(t), {}, {}}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // "pairing stalled: {}", or the SpakeError text.
  std::string to_string() const;
  bool operator==(const PairingError&) const = default;
};

template <class T>
using PairResult = tl::expected<T, PairingError>;

// ---- Messages ----

enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepOutsideWindow = 3,
  UnknownSubnet = 4,
  CannotServe = 5,
  KeyConfirmationFailed = 6,
};

struct JoinerIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const JoinerIntro&) const = default;
};

namespace wire {

// Decoded messages, in the order PairMsg holds them (which is not the wire-tag order).
struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<JoinerIntro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes msg;
  Tag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  Tag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool ok = false;
  bool operator==(const Done&) const = default;
};
struct Seed {
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  bool operator==(const Abort&) const = default;
};

// Writers: the complete body, tag byte first. They cannot fail.
Bytes hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro);
Bytes announce(std::uint64_t epoch);
Bytes spake1(std::span<const std::uint8_t> msg);
Bytes spake2(std::span<const std::uint8_t> msg, const Tag& tag);
Bytes confirm(const Tag& tag);
Bytes done(bool ok);
// Always carries the roster section (counts of zero for empty lists); the entries' subnet is not sent,
// and an address that cannot be written as JSON is sent empty.
Bytes seed(const TotpSeed& seed, std::uint64_t epoch, const std::vector<roster::RosterEntry>& members,
           const std::vector<roster::Tombstone>& tombstones);
Bytes abort(std::uint8_t reason, std::uint64_t value);

// Writes one frame: the length, then the body; neither flushed nor finished. Errors: Protocol "frame
// length {} out of range" for an empty body or one above 65,536 bytes (nothing is written); Io "write
// len: {}" / "write body: {}".
asio::awaitable<PairResult<void>> write_frame(bytestream::ByteStream& stream,
                                              std::span<const std::uint8_t> body);

}  // namespace wire

struct PairMsg {
  std::variant<wire::Hello, wire::Announce, wire::Spake1, wire::Spake2, wire::Confirm, wire::Done, wire::Seed,
               wire::Abort>
      v;
  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort"
  std::string_view name() const;
  bool operator==(const PairMsg&) const = default;
};

// A cursor over a body; every read fails with Protocol "frame truncated" when too few bytes remain.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}
  std::size_t remaining() const { return body_.size() - pos_; }
  PairResult<std::span<const std::uint8_t>> take(std::size_t n);
  PairResult<std::uint8_t> u8();
  PairResult<std::uint32_t> u32();
  PairResult<std::uint64_t> u64();
  // A u32 count (at most 65,536: "field length out of range") and the bytes.
  PairResult<std::span<const std::uint8_t>> lp();
  // An lp that must be UTF-8; `what_not_utf8` is the error text otherwise.
  PairResult<std::string> lp_string(std::string_view what_not_utf8);

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Errors: Protocol "frame truncated", "unknown frame tag {}", "field length out of range", the UTF-8
// texts per field, "roster address not json".
[[nodiscard]] PairResult<PairMsg> decode_pair_msg(std::span<const std::uint8_t> body);
[[nodiscard]] PairResult<std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>>>
decode_roster(BodyReader& r);

namespace wire {
// Reads one frame and decodes it. Errors: Io "read len: {}" / "read body: {}"; Protocol "frame length {} out
// of range" (nothing more is read); the decoder's errors.
asio::awaitable<PairResult<PairMsg>> read_frame(bytestream::ByteStream& stream);
}  // namespace wire

// Protocol "expected {}, got {}".
PairingError unexpected_msg(std::string_view expected, const PairMsg& got);
// The initiator's reading of an Abort from the responder.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);

}  // namespace kiv::pairing
