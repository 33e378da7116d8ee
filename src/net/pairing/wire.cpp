/*
 * Turns pairing messages into length-prefixed frames and back, and words the errors of the pairing
 * steps. To send, a builder such as hello or seed makes a tagged body and write_frame puts it on
 * the stream. To receive, read_frame bounds the length, reads the body and hands it to
 * decode_pair_msg, which chooses the layout by the tag byte and pulls the fields through one
 * BodyReader. The first read that fails ends the decoding with its error. Fields carry no names or
 * types, so each builder and its decoder case must keep the same field order.
 */
#include "net/pairing/wire.hpp"

#include <fmt/format.h>

#include "net/endpoint.hpp"
#include "platform/bytes.hpp"
#include "platform/ioerror.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace kiv::pairing {
namespace {

// Wire tags.
constexpr std::uint8_t T_ABORT = 0, T_HELLO = 1, T_ANNOUNCE = 2, T_SPAKE1 = 3, T_SPAKE2 = 4, T_CONFIRM = 5,
                       T_DONE = 6, T_SEED = 7;

PairingError truncated() {
  return PairingError::protocol("frame truncated");
}

}  // namespace

std::string SpakeError::to_string() const {
  if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + text;
  return "key confirmation failed \u2014 pairing aborted";
}

std::string PairingError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "pairing wire io: " + text;
    case Kind::Protocol:
      return "pairing wire protocol error: " + text;
    case Kind::Refused:
      return "pairing refused: " + refused.to_string();
    case Kind::StepOutsideWindow:
      return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + text;
    case Kind::Spake:
      return spake.to_string();
    case Kind::Stalled:
      return "pairing stalled: " + text;
  }
  // Each enumerator returns above, so this is reached only for a kind outside the enum.
  return {};
}

namespace wire {

// The intro has no presence flag: the decoder infers it from bytes left after the step. For subnet
// "ab" without an intro the body is 1 + 4 + 2 + 8 = 15 bytes, and a 16th byte would already be
// read as the start of a label.
Bytes hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro) {
  Bytes b{T_HELLO};
  put_lp(b, subnet);
  put_u64(b, step);
  if (intro) {
    put_lp(b, intro->label);
    put_lp(b, intro->machine_id);
  }
  return b;
}
Bytes announce(std::uint64_t epoch) {
  Bytes b{T_ANNOUNCE};
  put_u64(b, epoch);
  return b;
}
Bytes spake1(std::span<const std::uint8_t> msg) {
  Bytes b{T_SPAKE1};
  put_lp(b, msg);
  return b;
}
Bytes spake2(std::span<const std::uint8_t> msg, const Tag& tag) {
  Bytes b{T_SPAKE2};
  put_lp(b, msg);
  put_raw(b, tag);
  return b;
}
Bytes confirm(const Tag& tag) {
  Bytes b{T_CONFIRM};
  put_raw(b, tag);
  return b;
}
Bytes done(bool ok) {
  return Bytes{T_DONE, static_cast<std::uint8_t>(ok ? 1 : 0)};
}
// Does not check the total size; a roster that takes the body above MAX_FRAME_LEN is refused later
// by write_frame.
Bytes seed(const TotpSeed& seed, std::uint64_t epoch, const std::vector<roster::RosterEntry>& members,
           const std::vector<roster::Tombstone>& tombstones) {
  Bytes b{T_SEED};
  put_raw(b, seed);
  put_u64(b, epoch);
  put_u32(b, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_lp(b, m.pubkey_hex);
    put_lp(b, m.label);
    put_lp(b, m.machine_id);
    // Stays empty when there is no address or it cannot be dumped. The field is still written,
    // because the decoder expects six fields per member.
    std::string addr;
    if (m.address) {
      if (auto text = json::dump_compact(*m.address)) addr = std::move(*text);
    }
    put_lp(b, addr);
    put_lp(b, m.last_seen);
    put_u64(b, m.lease_epoch);
  }
  put_u32(b, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_lp(b, t.pubkey_hex);
    put_lp(b, t.stamp);
  }
  return b;
}
Bytes abort(std::uint8_t reason, std::uint64_t value) {
  Bytes b{T_ABORT, reason};
  put_u64(b, value);
  return b;
}

// The stream and the bytes behind body must outlive the awaits, as both are held by reference. If
// a write fails partway, the peer may hold a length without its full body, so the stream can't
// carry another frame.
asio::awaitable<PairResult<void>> write_frame(bytestream::ByteStream& stream,
                                              std::span<const std::uint8_t> body) {
  // Also keeps the size within 32 bits for the cast below.
  if (body.empty() || body.size() > MAX_FRAME_LEN) {
    co_return tl::unexpected(
        PairingError::protocol(fmt::format("frame length {} out of range", body.size())));
  }
  Bytes len;
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  auto w = co_await stream.write_all(len);
  if (!w) co_return tl::unexpected(PairingError::io("write len: " + w.error()));
  auto wb = co_await stream.write_all(body);
  if (!wb) co_return tl::unexpected(PairingError::io("write body: " + wb.error()));
  co_return PairResult<void>{};
}

asio::awaitable<PairResult<PairMsg>> read_frame(bytestream::ByteStream& stream) {
  auto len = co_await stream.read_exact(4);
  if (!len) co_return tl::unexpected(PairingError::io("read len: " + len.error()));
  // Each byte is widened before shifting, so a first byte of 0x80 or more does not shift into the
  // sign bit of an int. Bytes 00 01 00 00 give 65,536, the largest length accepted.
  std::uint32_t n = (std::uint32_t{(*len)[0]} << 24) | (std::uint32_t{(*len)[1]} << 16) |
                    (std::uint32_t{(*len)[2]} << 8) | std::uint32_t{(*len)[3]};
  if (n == 0 || n > MAX_FRAME_LEN) {
    co_return tl::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", n)));
  }
  auto body = co_await stream.read_exact(n);
  if (!body) co_return tl::unexpected(PairingError::io("read body: " + body.error()));
  // The decoded message owns copies of its fields, so the body buffer can go when this coroutine
  // ends.
  co_return decode_pair_msg(*body);
}

}  // namespace wire

std::string_view PairMsg::name() const {
  static constexpr std::string_view names[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                               "Confirm", "Done",     "Seed",   "Abort"};
  // Indexed by position in the variant, not by wire tag: Abort has tag 0 but index 7. Reordering
  // the variant means reordering this table.
  return names[v.index()];
}

// Returns a view into the body, valid only while the caller's buffer lives. On failure the cursor
// does not move.
PairResult<std::span<const std::uint8_t>> BodyReader::take(std::size_t n) {
  // Compared with what is left rather than by adding n to pos_, so a huge n cannot wrap around.
  if (n > remaining()) return tl::unexpected(truncated());
  auto s = body_.subspan(pos_, n);
  pos_ += n;
  return s;
}
PairResult<std::uint8_t> BodyReader::u8() {
  KIV_TRY(auto s, take(1));
  return s[0];
}
PairResult<std::uint32_t> BodyReader::u32() {
  KIV_TRY(auto s, take(4));
  std::uint32_t v = 0;
  // Big-endian: each step pushes the earlier bytes up, so 00 00 01 02 becomes 258.
  for (auto c : s) v = (v << 8) | c;
  return v;
}
PairResult<std::uint64_t> BodyReader::u64() {
  KIV_TRY(auto s, take(8));
  std::uint64_t v = 0;
  for (auto c : s) v = (v << 8) | c;
  return v;
}
PairResult<std::span<const std::uint8_t>> BodyReader::lp() {
  KIV_TRY(auto n, u32());
  // A larger count gets its own error here; a count within the limit but beyond the body fails in
  // take as truncated.
  if (n > MAX_FIELD_LEN) return tl::unexpected(PairingError::protocol("field length out of range"));
  return take(n);
}
PairResult<std::string> BodyReader::lp_string(std::string_view what_not_utf8) {
  KIV_TRY(auto s, lp());
  std::string text(reinterpret_cast<const char*>(s.data()), s.size());
  if (!utf8::valid(text)) return tl::unexpected(PairingError::protocol(std::string(what_not_utf8)));
  return text;
}

// Reads from the caller's cursor and leaves it after the last tombstone. An error in one entry
// discards both lists.
PairResult<std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>>> decode_roster(
    BodyReader& r) {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  KIV_TRY(auto count, r.u32());
  // Grown one decoded entry at a time: a count the body cannot hold runs out of bytes first.
  for (std::uint32_t i = 0; i < count; ++i) {
    roster::RosterEntry m;
    KIV_TRY(auto pk, r.lp_string("roster pubkey not utf-8"));
    KIV_TRY(auto label, r.lp_string("roster label not utf-8"));
    KIV_TRY(auto mid, r.lp_string("roster machine_id not utf-8"));
    KIV_TRY(auto addr, r.lp());
    // An empty field means no address and leaves m.address unset.
    if (!addr.empty()) {
      std::string_view text(reinterpret_cast<const char*>(addr.data()), addr.size());
      auto v = json::parse(text);
      // Text that parses as JSON but does not describe an endpoint address is refused too. The
      // converted address is dropped and the JSON value itself is kept.
      if (!v || !endpoint::endpoint_addr_from_json(*v)) {
        return tl::unexpected(PairingError::protocol("roster address not json"));
      }
      m.address = std::move(*v);
    }
    KIV_TRY(auto seen, r.lp_string("roster last_seen not utf-8"));
    KIV_TRY(auto lease, r.u64());
    m.pubkey_hex = std::move(pk);
    m.label = std::move(label);
    m.machine_id = std::move(mid);
    m.last_seen = std::move(seen);
    m.lease_epoch = lease;
    members.push_back(std::move(m));
  }
  KIV_TRY(auto tcount, r.u32());
  for (std::uint32_t i = 0; i < tcount; ++i) {
    KIV_TRY(auto pk, r.lp_string("tombstone pubkey not utf-8"));
    KIV_TRY(auto stamp, r.lp_string("tombstone stamp not utf-8"));
    // The middle member stays at its default because the frame carries only the key and the stamp.
    tombstones.push_back(roster::Tombstone{std::move(pk), {}, std::move(stamp)});
  }
  return std::make_pair(std::move(members), std::move(tombstones));
}

PairResult<PairMsg> decode_pair_msg(std::span<const std::uint8_t> body) {
  BodyReader r(body);
  KIV_TRY(auto tag, r.u8());
  switch (tag) {
    case T_ABORT: {
      KIV_TRY(auto reason, r.u8());
      KIV_TRY(auto value, r.u64());
      return PairMsg{wire::Abort{reason, value}};
    }
    case T_HELLO: {
      wire::Hello h;
      KIV_TRY(auto subnet, r.lp_string("subnet name not utf-8"));
      KIV_TRY(auto step, r.u64());
      h.subnet = std::move(subnet);
      h.step = step;
      // Any leftover byte commits the decoder to a full intro, so a single stray byte fails as
      // truncated instead of being ignored.
      if (r.remaining() > 0) {
        KIV_TRY(auto label, r.lp_string("intro label not utf-8"));
        KIV_TRY(auto mid, r.lp_string("intro machine id not utf-8"));
        h.intro = JoinerIntro{std::move(label), std::move(mid)};
      }
      return PairMsg{std::move(h)};
    }
    case T_ANNOUNCE: {
      KIV_TRY(auto epoch, r.u64());
      return PairMsg{wire::Announce{epoch}};
    }
    case T_SPAKE1: {
      KIV_TRY(auto msg, r.lp());
      return PairMsg{wire::Spake1{Bytes(msg.begin(), msg.end())}};
    }
    case T_SPAKE2: {
      KIV_TRY(auto msg, r.lp());
      KIV_TRY(auto tag_bytes, r.take(TAG_LEN));
      wire::Spake2 s{Bytes(msg.begin(), msg.end()), {}};
      std::copy(tag_bytes.begin(), tag_bytes.end(), s.tag.begin());
      return PairMsg{std::move(s)};
    }
    case T_CONFIRM: {
      KIV_TRY(auto tag_bytes, r.take(TAG_LEN));
      wire::Confirm c;
      std::copy(tag_bytes.begin(), tag_bytes.end(), c.tag.begin());
      return PairMsg{c};
    }
    case T_DONE: {
      KIV_TRY(auto ok, r.u8());
      // Any nonzero byte counts as success, though done writes only 1 or 0.
      return PairMsg{wire::Done{ok != 0}};
    }
    case T_SEED: {
      wire::Seed s;
      KIV_TRY(auto seed_bytes, r.take(TOTP_SEED_LEN));
      KIV_TRY(auto epoch, r.u64());
      std::copy(seed_bytes.begin(), seed_bytes.end(), s.seed.begin());
      s.epoch = epoch;
      // A body that ends after the epoch, at 1 + 20 + 8 = 29 bytes, is accepted with empty lists.
      // Once more bytes follow, both counts must be present.
      if (r.remaining() > 0) {
        KIV_TRY(auto lists, decode_roster(r));
        s.members = std::move(lists.first);
        s.tombstones = std::move(lists.second);
      }
      return PairMsg{std::move(s)};
    }
    default:
      return tl::unexpected(PairingError::protocol(fmt::format("unknown frame tag {}", tag)));
  }
}

PairingError unexpected_msg(std::string_view expected, const PairMsg& got) {
  return PairingError::protocol(fmt::format("expected {}, got {}", expected, got.name()));
}

// The case numbers are the AbortReason values. Only reason 2 uses value, and only reason 4 uses
// subnet, which the caller supplies because an Abort frame carries no name.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  switch (reason) {
    case 1:
      return PairingError::refusal(RateLimitError::busy());
    case 2:
      return PairingError::refusal(RateLimitError::rate_limited(value));
    case 3:
      return PairingError::step_outside_window();
    case 4:
      return PairingError::unknown_subnet(std::string(subnet));
    // CannotServe and KeyConfirmationFailed give the same error, so the initiator's caller cannot
    // tell them apart.
    case 5:
    case 6:
      return PairingError::key_confirmation();
    default:
      return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

}  // namespace kiv::pairing
