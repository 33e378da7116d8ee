#include "support/impairedlink.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kiv::test {

namespace {

int bound_udp(asio::ip::udp::endpoint* at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("relay socket: " + std::to_string(errno));
  // Room for bursts, so only the path's model drops datagrams.
  int room = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("relay bind: " + std::to_string(errno));
  }
  *at = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  return fd;
}

// One side of the relay: what its host sends arrives at `fd`, and what reaches the host is sent from
// `fd` to `host`, so the host hears its peer from the address it sends to.
ImpairedWire::End relay_end(int fd, asio::ip::udp::endpoint host) {
  ImpairedWire::End e;
  e.fd = fd;
  e.read = [fd](std::uint8_t* p, std::size_t n) -> long {
    const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    return got < 0 ? -1 : static_cast<long>(got);
  };
  // What the host cannot take now is lost, as on a real link.
  e.write = [fd, host](const std::uint8_t* p, std::size_t n) {
    (void)::sendto(fd, p, n, MSG_DONTWAIT, host.data(), static_cast<socklen_t>(host.size()));
  };
  return e;
}

}  // namespace

ImpairedLink::ImpairedLink(asio::ip::udp::endpoint a, asio::ip::udp::endpoint b, const PathSettings& both,
                           std::uint64_t seed) {
  sock_a_ = bound_udp(&b_for_a_);
  sock_b_ = bound_udp(&a_for_b_);
  // 28: the IPv4 and UDP headers of each datagram, which the path's MTU and rate count.
  wire_ = std::make_unique<ImpairedWire>(relay_end(sock_a_, a), relay_end(sock_b_, b), 28, seed);
  wire_->set_both(both);
}

ImpairedLink::~ImpairedLink() {
  wire_.reset();
  ::close(sock_a_);
  ::close(sock_b_);
}

asio::ip::udp::endpoint v4_addr(const nlohmann::ordered_json& host_addr) {
  for (const auto& a : host_addr.at("addrs")) {
    if (!a.contains("Ip")) continue;
    const std::string text = a.at("Ip").get<std::string>();
    if (text.empty() || text.front() == '[') continue;
    const auto colon = text.rfind(':');
    return asio::ip::udp::endpoint(asio::ip::make_address_v4(text.substr(0, colon)),
                                   static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  }
  throw std::runtime_error("no IPv4 address in " + host_addr.dump());
}

nlohmann::ordered_json via(const nlohmann::ordered_json& host_addr, const asio::ip::udp::endpoint& through) {
  nlohmann::ordered_json out = host_addr;
  out["addrs"] = nlohmann::ordered_json::array(
      {{{"Ip", through.address().to_string() + ":" + std::to_string(through.port())}}});
  return out;
}

}  // namespace kiv::test
