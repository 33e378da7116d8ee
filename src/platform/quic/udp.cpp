// UDP I/O of an endpoint: draining a socket with recvmsg (GRO segments and packet-info control
// messages), and sending batches with sendmsg (GSO segments and the source address).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/bind_executor.hpp>

#include "platform/quic/core.hpp"

#ifndef UDP_SEGMENT
// System headers may lack these Linux option numbers, which the kernel keeps fixed. Each also
// serves below as a control message type.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kiv::quic {

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint ep;
  // The copy stops at the size of a sockaddr_in6, the larger of the two IP address forms, even
  // when `len` is that of a sockaddr_storage.
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_in6)));
  ep.resize(len);
  return ep;
}

std::size_t max_payload_to(const asio::ip::udp::endpoint& to, bool shortcuts) {
  if (!shortcuts) return MAX_UDP_PAYLOAD;
  const auto& a = to.address();
  bool loopback =
      a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                          asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
  return loopback ? LOOPBACK_UDP_PAYLOAD : MAX_UDP_PAYLOAD;
}

// The address the kernel would send from to reach `to` (for connections on a wildcard socket).
asio::ip::udp::endpoint source_for(const asio::ip::udp::endpoint& to, std::uint16_t port) {
  asio::ip::udp::endpoint out = to.address().is_v6()
                                    ? asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), port)
                                    : asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route and a source
  // address, which getsockname then reads. If any step fails, the loopback address set above is
  // returned.
  int fd = ::socket(to.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      out = to_endpoint(reinterpret_cast<sockaddr*>(&ss), len);
      // The temporary socket was given a port of its own, so the caller's port replaces it.
      out.port(port);
    }
  }
  ::close(fd);
  return out;
}

void EndpointCore::start_reading(Socket& s) {
  if (closed) return;
  // One wait gives one callback, so on_readable arms the next. The handler's shared pointer keeps
  // the endpoint alive, but `s` is held by reference and must stay in place while the wait is
  // pending.
  s.sock.async_wait(asio::ip::udp::socket::wait_read,
                    asio::bind_executor(strand, [self = shared_from_this(), &s](const asio::error_code& ec) {
                      if (ec || self->closed) return;
                      self->on_readable(s);
                    }));
}

void EndpointCore::on_readable(Socket& s) {
  // Collects the connections that received something, each once, so that a burst of datagrams
  // leads to one write pass per connection after the reads.
  std::set<std::shared_ptr<ConnCore>> touched;
  int fd = s.sock.native_handle();
  // At most 64 receive calls per pass, so a busy socket cannot hold the strand for ever. Whatever
  // is left makes the next wait complete at once.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    iovec iov{rxbuf.data(), rxbuf.size()};
    alignas(cmsghdr) char ctrl[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // Any error but an interruption ends the draining, including the usual "nothing left"; the
    // write passes and the next wait still follow.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Without a GRO message the whole buffer is one datagram. With one, 3000 bytes and a segment
    // size of 1200 are handled as 1200, 1200 and 600.
    std::size_t gso = static_cast<std::size_t>(n);
    // The bound address stands unless packet info names the address the datagram was really sent
    // to, which a wildcard socket cannot tell otherwise.
    asio::ip::udp::endpoint local = s.local;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        if (v > 0) gso = static_cast<std::size_t>(v);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pk{};
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pk.ipi_addr, 4);
        local = asio::ip::udp::endpoint(asio::ip::address_v4(b), s.local.port());
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pk{};
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pk.ipi6_addr, 16);
        local = asio::ip::udp::endpoint(asio::ip::address_v6(b), s.local.port());
      }
    }
    std::size_t total = static_cast<std::size_t>(n);
    const ngtcp2_tstamp now = now_ts();
    for (std::size_t off = 0; off < total; off += gso)
      handle_datagram(s, local, from, msg.msg_namelen, rxbuf.data() + off, std::min(gso, total - off), now,
                      touched);
    // Once the endpoint is closed, neither the write passes nor another wait may run.
    if (closed) return;
  }
  const ngtcp2_tstamp now = now_ts();
  for (auto& c : touched) c->write_pass(now);
  start_reading(s);
}

// False means the socket would block and the unsent rest is dropped. Other failures return true
// and set `*err`, which is left untouched on success, so the caller must initialise it. `seg` must
// not be zero, or the loop below would not advance.
bool EndpointCore::send(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                        std::size_t seg, int* err) {
  int fd = s.sock.native_handle();
  auto one = [&](const std::uint8_t* p, std::size_t n, std::size_t gso) -> int {
    iovec iov{const_cast<std::uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for both control messages. It is zeroed because CMSG_NXTHDR may read the length field
    // of a header that is not filled in yet.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    std::size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    // Segmentation is requested only when there is more than one segment to cut.
    if (gso && n > gso) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto v = static_cast<std::uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &v, sizeof v);
      used += CMSG_SPACE(sizeof(std::uint16_t));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    if (s.wildcard && cm) {
      // Reply from the address the peer reached us at.
      if (path.local.addr->sa_family == AF_INET) {
        in_pktinfo pk{};
        // On sending, the kernel takes the source address from ipi_spec_dst. The interface index
        // stays zero, which leaves the choice of interface to routing.
        std::memcpy(&pk.ipi_spec_dst, &reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr, 4);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pk);
        std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
        used += CMSG_SPACE(sizeof pk);
      } else if (path.local.addr->sa_family == AF_INET6) {
        in6_pktinfo pk{};
        std::memcpy(&pk.ipi6_addr, &reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr, 16);
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pk);
        std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
        used += CMSG_SPACE(sizeof pk);
      }
    }
    // Shrunk only now, since CMSG_NXTHDR needs the full size to find the second slot. Leaving the
    // unused zero bytes in would make the kernel reject the call as a malformed control message.
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  };
  if (s.gso && len > seg) {
    int e = one(data, len, seg);
    if (e == 0) return true;
    if (e == EAGAIN || e == EWOULDBLOCK) return false;
    // These three errors count as a refusal of offload, not of the data: control falls through and
    // the same batch is sent again from its first byte.
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT) {
      *err = e;
      return true;  // lost like any datagram; the transport recovers
    }
    s.gso = false;  // the kernel or device refuses segmentation offload: send one by one from now on
  }
  // 3000 bytes with `seg` 1200 go out as 1200, 1200 and 600. A failure other than blocking does
  // not stop the loop, and the last one is what `*err` reports.
  for (std::size_t off = 0; off < len; off += seg) {
    int e = one(data + off, std::min(seg, len - off), 0);
    if (e == EAGAIN || e == EWOULDBLOCK) return false;  // the rest goes as a loss
    if (e) *err = e;
  }
  return true;
}

void EndpointCore::send_raw(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  // With the segment size equal to the length this is one plain datagram without offload. Both the
  // result and the error are dropped.
  int err = 0;
  (void)send(s, path, data, len, len, &err);
}

}  // namespace kiv::quic
