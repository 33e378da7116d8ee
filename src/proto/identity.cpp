/*
 * Builds Ed25519 keys with libsodium, converts bytes to and from hex, and checks endpoint names.
 * Both ways of making a signing key go through Access::make, which derives the public half from
 * the seed, so the two halves match. Public keys from outside are checked as curve points before
 * they are wrapped. Names are read one character at a time through take_char.
 */
#include "proto/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kiv::identity {

// The key classes have private constructors and name this struct as a friend, which lets the free
// functions below build keys without opening the constructors to other code.
struct Access {
  static SigningKey make(const Bytes32& seed) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    // libsodium's expanded secret key contains the seed; SigningKey keeps its own copy of the
    // seed, so this buffer is wiped.
    sodium_memzero(sk, sizeof sk);
    Bytes32 pub;
    std::copy(pk, pk + 32, pub.begin());
    return SigningKey(seed, pub);
  }
  static VerifyingKey make_public(const Bytes32& b) { return VerifyingKey(b); }
};

SigningKey::~SigningKey() {
  // sodium_memzero is used because a plain memset before the object dies may be optimised away.
  // Each copy of a key wipes its own bytes.
  sodium_memzero(seed_.data(), seed_.size());
}

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex_of(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(HEX_DIGITS[p[i] >> 4]);
    out.push_back(HEX_DIGITS[p[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_of(bytes.data(), bytes.size());
}

std::string hex_encode(std::string_view bytes) {
  return hex_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Also keeps the indexing below in bounds.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "7f" gives 7 << 4 | 15 = 127.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

Bytes32 pubkey_bytes(const VerifyingKey& key) {
  return key.bytes();
}

std::string pubkey_hex(const VerifyingKey& key) {
  return hex_encode(std::span<const std::uint8_t>(key.bytes()));
}

VerifyingKey verifying_key(const SigningKey& key) {
  return key.public_key();
}

Bytes32 secret_bytes(const SigningKey& key) {
  return key.seed();
}

SigningKey generate_signing_key() {
  Bytes32 seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = Access::make(seed);
  // The key holds its own copy, so the local seed must be wiped separately.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey signing_key_from_bytes(const Bytes32& secret) {
  return Access::make(secret);
}

tl::expected<VerifyingKey, PubkeyParseError> verifying_key_from_bytes(const Bytes32& bytes) {
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return tl::unexpected(PubkeyParseError{});
  return Access::make_public(bytes);
}

std::string EndpointIdError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "endpoint id must not be empty";
    case Kind::TooLong:
      return fmt::format("endpoint id too long ({} chars; max {})", chars, max);
    case Kind::BadChar:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          quote::debug_char(ch), position);
  }
  return {};
}

bool is_endpoint_id_char(char32_t ch) {
  return (ch >= U'0' && ch <= U'9') || (ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z') ||
         ch == U'-' || ch == U'_' || (ch >= 0x3040 && ch <= 0x30FF) || (ch >= 0x4E00 && ch <= 0x9FFF);
}

namespace {

// One character at `pos`; a malformed sequence is one U+FFFD spanning a single byte.
char32_t take_char(std::string_view s, std::size_t& pos) {
  if (auto cp = utf8::next(s, pos)) return *cp;
  // Moving on by one byte guarantees that the loops below end.
  ++pos;
  return 0xFFFD;
}

}  // namespace

tl::expected<void, EndpointIdError> validate_endpoint_id(std::string_view name) {
  if (name.empty()) return tl::unexpected(EndpointIdError::empty());
  std::size_t chars = 0;
  // The whole name is counted first, so an overlong name reports its full length even if it also
  // holds a refused character.
  for (std::size_t pos = 0; pos < name.size(); ++chars) take_char(name, pos);
  if (chars > MAX_ENDPOINT_ID_CHARS) {
    return tl::unexpected(EndpointIdError::too_long(chars, MAX_ENDPOINT_ID_CHARS));
  }
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < name.size(); ++index) {
    char32_t ch = take_char(name, pos);
    // `index` counts characters, not bytes: in "あ!" the "!" is at position 1, though its byte
    // offset is 3.
    if (!is_endpoint_id_char(ch)) return tl::unexpected(EndpointIdError::bad_char(ch, index));
  }
  return {};
}

}  // namespace kiv::identity
