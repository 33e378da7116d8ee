// Node identity: Ed25519 keys, the 64-digit hex node id, and the rule for endpoint, mind and project names.
//
// A node id is the node's Ed25519 public key written as 64 lower-case hex digits (`pubkey_hex`); the
// roster, the peer-address store and every caller key their records by it.
//
// Thread-safety: all functions are pure or draw from the OS random source; call them from any thread.
// `platform::init()` (sodium_init) must have run before the first key operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kiv::identity {

using Bytes32 = std::array<std::uint8_t, 32>;

// An Ed25519 public key (the 32-byte encoded point).
class VerifyingKey {
 public:
  const Bytes32& bytes() const { return bytes_; }
  bool operator==(const VerifyingKey&) const = default;

 private:
  friend class SigningKey;
  friend struct Access;
  explicit VerifyingKey(const Bytes32& b) : bytes_(b) {}
  Bytes32 bytes_{};
};

// An Ed25519 secret key made from its 32 secret bytes (the seed); carries its public key. The secret is
// wiped when the key is destroyed.
class SigningKey {
 public:
  SigningKey(const SigningKey& other) = default;
  SigningKey& operator=(const SigningKey& other) = default;
  ~SigningKey();

  const Bytes32& seed() const { return seed_; }
  const VerifyingKey& public_key() const { return public_; }

 private:
  friend struct Access;
  SigningKey(const Bytes32& seed, const Bytes32& pub) : seed_(seed), public_(pub) {}
  Bytes32 seed_{};
  VerifyingKey public_;
};

// The error of turning 32 bytes into a public key.
struct PubkeyParseError {
  enum class Kind { InvalidKey };
  Kind kind = Kind::InvalidKey;
  std::string to_string() const { return "invalid ed25519 public key"; }
  bool operator==(const PubkeyParseError&) const = default;
};

// Two lower-case hex digits per byte, high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Fills `out` from exactly 2 x out.size() ASCII hex digits (either case), high half first; false (and
// `out` unspecified) for any other text.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

Bytes32 pubkey_bytes(const VerifyingKey& key);
// 64 lower-case hex digits: the node id.
std::string pubkey_hex(const VerifyingKey& key);
VerifyingKey verifying_key(const SigningKey& key);
Bytes32 secret_bytes(const SigningKey& key);
// A fresh key from the OS random source.
SigningKey generate_signing_key();
// Every 32-byte value is a valid secret.
SigningKey signing_key_from_bytes(const Bytes32& secret);
// Errors: InvalidKey when the bytes are not an acceptable curve point. libsodium's check is used, which
// besides decoding also refuses small-order and non-canonical encodings.
[[nodiscard]] tl::expected<VerifyingKey, PubkeyParseError> verifying_key_from_bytes(const Bytes32& bytes);

// ---- Endpoint-name rule (endpoint, mind and project names) ----

inline constexpr std::size_t MAX_ENDPOINT_ID_CHARS = 64;

struct EndpointIdError {
  enum class Kind { Empty, TooLong, BadChar };
  Kind kind = Kind::Empty;
  std::size_t chars = 0;     // TooLong: the name's length in characters
  std::size_t max = 0;       // TooLong: always MAX_ENDPOINT_ID_CHARS
  char32_t ch = 0;           // BadChar: the refused character
  std::size_t position = 0;  // BadChar: its 0-based character index

  static EndpointIdError empty() { return {}; }
  static EndpointIdError too_long(std::size_t chars, std::size_t max) {
    return {Kind::TooLong, chars, max, 0, 0};
  }
  static EndpointIdError bad_char(char32_t ch, std::size_t position) {
    return {Kind::BadChar, 0, 0, ch, position};
  }

  std::string to_string() const;
  bool operator==(const EndpointIdError&) const = default;
};

// ASCII letters and digits, '-', '_', U+3040..U+30FF, U+4E00..U+9FFF.
bool is_endpoint_id_char(char32_t ch);

// Checks, in order: not empty, at most 64 characters, every character allowed (the first refused one is
// reported). A malformed UTF-8 sequence counts as one character U+FFFD, which is refused.
[[nodiscard]] tl::expected<void, EndpointIdError> validate_endpoint_id(std::string_view name);

}  // namespace kiv::identity
