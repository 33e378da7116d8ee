// ImpairedLink: a UDP relay on loopback that puts a link like a user's between two hosts of a test.
//
// Host A reaches host B at b_for_a() and host B reaches host A at a_for_b(); whichever dials, every
// datagram crosses an ImpairedPath (impairment.hpp): loss, delay, a rate limit behind a bounded queue, a
// 1,500-byte MTU (a UDP payload of more than 1,472 bytes is dropped, so a host that still sends loopback
// sized datagrams shows) and outages. Hosts that talk through it must have their loopback shortcuts off
// (quic::TransportConfig::loopback_shortcuts, NetHostConfig::loopback_shortcuts).
//
//   NetHostConfig cfg = node::loopback_config();
//   cfg.loopback_shortcuts = false;
//   auto a = *QuicNetHost::start(cfg), b = *QuicNetHost::start(cfg);
//   test::ImpairedLink link(test::v4_addr(a->local_addr()), test::v4_addr(b->local_addr()),
//                           {.loss = 0.01, .delay = 25ms});
//   a->dial(test::via(b->local_addr(), link.b_for_a()));
//   link.down_for(8s);  // or link.set_down(true) ... link.set_down(false)
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "support/impairment.hpp"

namespace kiv::test {

class ImpairedLink {
 public:
  using Dir = ImpairedPath::Dir;
  static constexpr Dir AtoB = ImpairedPath::AtoB;
  static constexpr Dir BtoA = ImpairedPath::BtoA;

  // Relays between the hosts bound at `a` and `b` (IPv4 loopback addresses), `both` each way.
  ImpairedLink(asio::ip::udp::endpoint a, asio::ip::udp::endpoint b, const PathSettings& both = {},
               std::uint64_t seed = 1);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  asio::ip::udp::endpoint b_for_a() const { return b_for_a_; }
  asio::ip::udp::endpoint a_for_b() const { return a_for_b_; }

  void set(Dir d, const PathSettings& s) { wire_->set(d, s); }
  void set_both(const PathSettings& s) { wire_->set_both(s); }
  void set_down(bool down) { wire_->set_down(down); }
  void down_for(Nanos length) { wire_->down_for(length); }
  PathStats stats(Dir d) const { return wire_->stats(d); }

 private:
  int sock_a_ = -1;  // bound at b_for_a_: what host A sends arrives here, what goes to A leaves here
  int sock_b_ = -1;  // bound at a_for_b_
  asio::ip::udp::endpoint b_for_a_, a_for_b_;
  std::unique_ptr<ImpairedWire> wire_;
};

// The IPv4 socket address in a host's address value ({"id": ..., "addrs": [{"Ip": ...}...]}).
asio::ip::udp::endpoint v4_addr(const nlohmann::ordered_json& host_addr);
// The host's address value with `through` as its only socket address: what to dial to reach it through
// a link.
nlohmann::ordered_json via(const nlohmann::ordered_json& host_addr, const asio::ip::udp::endpoint& through);

}  // namespace kiv::test
