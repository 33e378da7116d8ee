// The subnet seed proof's messages and cryptography: the Offer and Proofs codec (with the two reserved
// kinds), the big-endian cursor and length-prefixed fields the other seed-proof frames share, the mesh key
// derived from a subnet seed, and the role-bound proof MAC.
//
// Decoders never trust peer input: a short field, a count above its limit, invalid UTF-8, an unknown tag
// or trailing bytes give nothing. Declared counts never size an allocation beyond a small fixed reserve.
//
// Thread-safety: plain values and pure functions.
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

#include "proto/identity.hpp"

namespace kiv::seedproof {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = identity::Bytes32;

inline constexpr std::size_t MK_LEN = 32;
using MeshKey = std::array<std::uint8_t, MK_LEN>;
using Mac = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

// At most this many entries in one Proofs message (a current and a previous epoch).
inline constexpr std::uint32_t MAX_PROOF_ENTRIES = 2;

// ---- Big-endian cursor and length-prefixed fields ----

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}
  // The next n bytes; nothing (and no move) when fewer remain.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  std::optional<std::uint32_t> read_u32();
  std::optional<std::uint64_t> read_u64();
  // A u32 count, then that many bytes.
  std::optional<std::span<const std::uint8_t>> read_bytes();
  // read_bytes, valid UTF-8 only.
  std::optional<std::string> read_string();
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// ---- Messages ----

struct SeedProofMsg {
  struct Reserved0 {
    Bytes32 data{};
    bool operator==(const Reserved0&) const = default;
  };
  struct Reserved1 {
    Bytes32 data{};
    bool operator==(const Reserved1&) const = default;
  };
  struct Offer {
    Nonce nonce{};
    std::vector<std::string> subnets;
    bool operator==(const Offer&) const = default;
  };
  struct ProofEntry {
    std::uint64_t epoch = 0;
    Mac mac{};
    bool operator==(const ProofEntry&) const = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;
    bool operator==(const Proofs&) const = default;
  };

  std::variant<Reserved0, Reserved1, Offer, Proofs> v;
  bool operator==(const SeedProofMsg&) const = default;
};

// Tag byte, then the kind's fields in order (tags 0, 1, 2, 3).
Bytes encode_seedproof_msg(const SeedProofMsg& msg);
std::optional<SeedProofMsg> decode_seedproof_msg(std::span<const std::uint8_t> body);

// ---- Keys and proofs ----

enum class Role : std::uint8_t { Dialer = 0, Acceptor = 1 };
// "dialer" or "acceptor".
std::string_view role_name(Role role);

// Everything one subnet's proof MAC binds, for one epoch. Keys and nonces are always in
// dialer-then-acceptor order, whichever side builds the context.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  Bytes32 dialer_key{};
  Bytes32 acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  MeshKey mk{};

  // Derives the mesh key of (seed, subnet, epoch) and stores it with the transcript fields.
  static ProofContext make(std::span<const std::uint8_t> seed, std::string subnet, std::uint64_t epoch,
                           const identity::VerifyingKey& dialer_key,
                           const identity::VerifyingKey& acceptor_key, const Nonce& dialer_nonce,
                           const Nonce& acceptor_nonce);
};

// HKDF-SHA-256, no salt, IKM the seed, info = label || u32 len || subnet || u64 epoch; 32 bytes.
MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);
// HMAC-SHA-256 under `mk` of label || role name || u32 len || subnet || u64 epoch || keys || nonces.
Mac seed_proof(const ProofContext& ctx, const MeshKey& mk, Role role);
// Constant time over all 32 bytes; any other length never matches.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& mk, Role role,
                       std::span<const std::uint8_t> received);

}  // namespace kiv::seedproof
