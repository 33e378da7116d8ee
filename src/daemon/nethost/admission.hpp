// The network host's bounds on incoming connections by source address: connections still proving
// membership (or still in their pairing opening), in all and per address, and connections per address,
// proving or registered. Both are decided when an attempt first shows, before its handshake ends, so a
// refused dialler hears why in its own connect; a connection that passes its proof is then registered
// without another check. Logic only: the host asks before it goes on and tells when a connection leaves.
//
// A source is counted under one key whatever form its address takes: ::1 counts as 127.0.0.1 (a node on
// this machine may reach us over either), and an IPv4 address mapped into IPv6 as the IPv4 address.
//
// Thread-safety: none; the host holds its admission mutex around every call.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace kiv::nethost {

struct AdmissionBounds {
  std::size_t pending = 64;          // connections not yet admitted, in all
  std::size_t pending_per_addr = 8;  // the same from one source address
  std::size_t conns_per_addr = 32;   // connections from one source address, proving or admitted
};

inline constexpr std::string_view TOO_MANY_PENDING = "too many pending connections";
inline constexpr std::string_view TOO_MANY_FROM_ADDR = "too many connections from this address";

// The key a source address is counted under.
std::string source_key(const asio::ip::address& addr);

class AdmissionBook {
 public:
  explicit AdmissionBook(AdmissionBounds bounds) : bounds_(bounds) {}

  // A connection from `addr` starts proving itself: none when counted, else the refusal's text (and
  // nothing counted).
  std::optional<std::string_view> begin(const std::string& addr);
  // Its proof ended without admission.
  void end(const std::string& addr);
  // Its proof passed: the pending count becomes an admitted one.
  void admit(const std::string& addr);
  // A registered connection from `addr` left.
  void leave(const std::string& addr);

  std::size_t pending() const { return pending_; }
  std::size_t admitted(const std::string& addr) const;

 private:
  AdmissionBounds bounds_;
  std::size_t pending_ = 0;
  std::map<std::string, std::size_t> pending_by_addr_;
  std::map<std::string, std::size_t> admitted_by_addr_;
};

}  // namespace kiv::nethost
