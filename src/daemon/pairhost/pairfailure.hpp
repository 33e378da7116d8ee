// PairFailure: how a joining pairing ceremony failed, with the text a client is shown. The pairing host
// makes these; the network host hands them on to the broker's "pair-join" command.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::pairhost {

// The failure of a joining pairing ceremony.
class PairFailure {
 public:
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

  static PairFailure no_seed_holder(std::string text) { return {Kind::NoSeedHolder, std::move(text), {}}; }
  static PairFailure wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static PairFailure rate_limited(std::optional<std::uint64_t> secs) { return {Kind::RateLimited, {}, secs}; }
  static PairFailure unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet), {}};
  }
  static PairFailure clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairFailure other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The seconds a rate-limited responder named; none for every other kind.
  std::optional<std::uint64_t> retry_after_secs() const { return secs_; }
  // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)", "rate-limited — retry in {}s"
  // or "responder busy with another ceremony", "responder holds no subnet '{}'",
  // "TOTP step rejected — check this machine's clock", or the other failure's own text.
  std::string to_string() const {
    switch (kind_) {
      case Kind::NoSeedHolder:
        return "no seed-holder found: " + text_;
      case Kind::WrongCode:
        return "pairing confirmation failed (wrong code?)";
      case Kind::RateLimited:
        if (secs_) return "rate-limited — retry in " + std::to_string(*secs_) + "s";
        return "responder busy with another ceremony";
      case Kind::UnknownSubnet:
        return "responder holds no subnet '" + text_ + "'";
      case Kind::ClockSkew:
        return "TOTP step rejected — check this machine's clock";
      case Kind::Other:
        return text_;
    }
    return text_;
  }

  bool operator==(const PairFailure&) const = default;

 private:
  PairFailure(Kind k, std::string text, std::optional<std::uint64_t> secs)
      : kind_(k), text_(std::move(text)), secs_(secs) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> secs_;
};

}  // namespace kiv::pairhost
