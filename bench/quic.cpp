// QUIC against TCP on loopback:
// - echo: the client writes 256 MiB over one stream and finishes, the server writes every byte back;
//   the TCP side is asio sockets on the same 2-worker runtime;
// - one-way: 1 GiB over one stream, beside a plain blocking TCP socket pair sending the same bytes, in
//   interleaved rounds, each side's figure the median of its rounds; with half the QUIC CPU time, the
//   least two workers could take;
// - handshake: sequential dials beside TLS 1.3 handshakes of GnuTLS over TCP with the same Ed25519 raw
//   public keys, mutual, each on a fresh TCP connection; in interleaved batches, each side's figure the
//   median of its batch medians, printed with their spread and the context switches per handshake; then,
//   for reference, the same dials on a one-worker runtime.
// An argument picks one part: handshake, echo or one-way; none runs them all.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>
#include <sodium.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include "platform/async/asyncrt.hpp"
#include "platform/init.hpp"
#include "platform/quic/endpoint.hpp"
#include "platform/quic/tls.hpp"

namespace {

using namespace kiv;
using asio::experimental::awaitable_operators::operator&&;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kChunk = 256u << 10;
constexpr std::size_t kOneWay = 1u << 30;
constexpr int kOneWayRounds = 3;
constexpr int kBatches = 9;
constexpr int kDialsPerBatch = 25;
constexpr long kFewSwitches = 3;  // a dial's context switches when both workers share one CPU: 1 to 2

// Context switches and CPU time (us) of the whole process so far.
struct Usage {
  long switches = 0;
  double cpu_us = 0;
  static Usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {ru.ru_nvcsw + ru.ru_nivcsw, us(ru.ru_utime) + us(ru.ru_stime)};
  }
};

// The handshake times of one batch (ms), and the context switches and CPU time their timed parts took.
// `early_ms`: when the dialler itself was done, before the rest of the timed part (QUIC: connect returned,
// before the acceptor's two calls; TLS: the client's own handshake end, before the server's word).
struct Batch {
  std::vector<double> ms;
  std::vector<double> early_ms;
  long switches = 0;
  double cpu_us = 0;
  void mark_early(Clock::time_point t0) {
    early_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  void add(const Usage& from, Clock::time_point t0) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const Usage to = Usage::now();
    switches += to.switches - from.switches;
    cpu_us += to.cpu_us - from.cpu_us;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

quic::Key32 random_key() {
  quic::Key32 k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

quic::Endpoint must_bind(asyncrt::Runtime& rt) {
  quic::BindOptions o;
  o.secret = random_key();
  o.alpns = {"kiv-core/net/0"};
  o.sockets = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto e = quic::Endpoint::bind(rt.executor(), o);
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().text.c_str());
    std::exit(1);
  }
  return *e;
}

// A connection from `client` to `server`: the dialled and the accepted handle.
asio::awaitable<std::pair<quic::Connection, quic::Connection>> dial(quic::Endpoint client,
                                                                    quic::Endpoint server) {
  quic::PeerAddr to{server.id(), server.local_addrs()};
  auto conn = co_await client.connect(to, "kiv-core/net/0");
  auto inc = co_await server.accept();
  auto acc = co_await inc->accept();
  if (!conn || !acc) throw std::runtime_error("connect failed");
  co_return std::pair<quic::Connection, quic::Connection>(*conn, *acc);
}

asio::awaitable<std::uint64_t> quic_echo(quic::Endpoint client, quic::Endpoint server) {
  auto pair = co_await dial(client, server);
  quic::Connection conn = pair.first;
  quic::Connection acc = pair.second;
  auto bi = co_await conn.open_bi();
  auto echo = [&]() -> asio::awaitable<void> {
    auto in = co_await acc.accept_bi();
    for (;;) {
      auto c = co_await in->recv.read_chunk(kChunk);
      if (!c || !*c) break;
      (void)co_await in->send.write_all(**c);
    }
    (void)co_await in->send.finish();
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kTotal; done += kPiece) (void)co_await bi->send.write_all(piece);
    (void)co_await bi->send.finish();
  };
  auto recv = [&]() -> asio::awaitable<std::uint64_t> {
    std::uint64_t got = 0;
    for (;;) {
      auto c = co_await bi->recv.read_chunk(kChunk);
      if (!c || !*c) break;
      got += (*c)->size();
    }
    co_return got;
  };
  auto got = co_await (echo() && send() && recv());
  co_return got;
}

// A batch of dials. Each dial ends untimed: the dialler closes and the acceptor sees the close, so no
// close traffic of one dial runs inside the next one's time.
asio::awaitable<Batch> quic_handshakes(quic::Endpoint client, quic::Endpoint server, int dials) {
  Batch out;
  for (int i = 0; i < dials; ++i) {
    const Usage u0 = Usage::now();
    auto t0 = Clock::now();
    quic::PeerAddr to{server.id(),
                      server.local_addrs()};  // named: g++ 12 mishandles braced temporaries in co_await
    auto conn = co_await client.connect(to, "kiv-core/net/0");
    out.mark_early(t0);
    auto inc = co_await server.accept();
    auto acc = co_await inc->accept();
    if (!conn || !acc) throw std::runtime_error("connect failed");
    out.add(u0, t0);
    conn->close(0, "");
    (void)co_await acc->closed();
  }
  co_return out;
}

// One stream, one way: the client writes kOneWay bytes and finishes; done when the server read them all.
asio::awaitable<std::uint64_t> quic_one_way(quic::Endpoint client, quic::Endpoint server) {
  auto pair = co_await dial(client, server);
  quic::Connection conn = pair.first;
  quic::Connection acc = pair.second;
  auto bi = co_await conn.open_bi();
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kOneWay; done += kPiece) (void)co_await bi->send.write_all(piece);
    (void)co_await bi->send.finish();
  };
  auto recv = [&]() -> asio::awaitable<std::uint64_t> {
    auto in = co_await acc.accept_bi();
    std::uint64_t got = 0;
    for (;;) {
      auto c = co_await in->recv.read_chunk(kChunk);
      if (!c || !*c) break;
      got += (*c)->size();
    }
    co_return got;
  };
  auto got = co_await (send() && recv());
  co_return got;
}

// A connected TCP pair on 127.0.0.1 (client, server), blocking.
std::pair<int, int> tcp_pair(int listener, const sockaddr_in& at) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("tcp connect");
  int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("tcp accept");
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

int tcp_listener(sockaddr_in& at) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  at = sockaddr_in{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    die("tcp listen");
  return l;
}

// The same bytes over a plain blocking TCP socket pair: a writer thread, the reader here.
std::uint64_t tcp_one_way() {
  sockaddr_in at;
  int l = tcp_listener(at);
  auto [c, s] = tcp_pair(l, at);
  std::thread writer([c = c] {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kOneWay; done += kPiece) {
      std::size_t off = 0;
      while (off < piece.size()) {
        auto n = ::write(c, piece.data() + off, piece.size() - off);
        if (n <= 0) die("tcp write");
        off += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(c, SHUT_WR);
  });
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t got = 0;
  for (;;) {
    auto n = ::read(s, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  writer.join();
  ::close(c);
  ::close(s);
  ::close(l);
  return got;
}

// GnuTLS credentials and sessions of TLS 1.3 over TCP with the endpoint's kind of key.
struct TlsSide {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;

  explicit TlsSide(const quic::Key32& secret) {
    auto pub_key = quic::public_key_of(secret);
    gnutls_datum_t x{const_cast<unsigned char*>(pub_key.data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
    gnutls_privkey_t priv = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_pcert_st pcert{};
    if (gnutls_certificate_allocate_credentials(&cred) < 0 || gnutls_privkey_init(&priv) < 0 ||
        gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) < 0 ||
        gnutls_pubkey_init(&pub) < 0 ||
        gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) < 0 ||
        gnutls_pcert_import_rawpk(&pcert, pub, 0) < 0 ||
        gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv) < 0)
      die("tls key");
    const char* err = nullptr;
    if (gnutls_priority_init2(
            &prio,
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:"
            "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK",
            &err, 0) < 0)
      die("tls priority");
  }
  ~TlsSide() {
    gnutls_priority_deinit(prio);
    gnutls_certificate_free_credentials(cred);
  }

  // Reads the peer's Ed25519 key, as the endpoint's verify step does.
  static int verify(gnutls_session_t s) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    gnutls_pubkey_t pub = nullptr;
    gnutls_pubkey_init(&pub);
    gnutls_datum_t x{nullptr, 0};
    gnutls_ecc_curve_t curve{};
    int rv = gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER);
    if (rv >= 0) rv = gnutls_pubkey_export_ecc_raw(pub, &curve, &x, nullptr);
    gnutls_free(x.data);
    gnutls_pubkey_deinit(pub);
    return rv < 0 ? GNUTLS_E_CERTIFICATE_ERROR : 0;
  }

  gnutls_session_t session(bool server, int fd) const {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_ENABLE_RAWPK);
    gnutls_priority_set(s, prio);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_set_verify_function(s, verify);
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_transport_set_int(s, fd);
    return s;
  }
};

// A batch of TLS handshakes, each from the TCP connect until the client has the server's word that it
// verified the client (one byte sent after the server's handshake), like a confirmed QUIC dial. As on the
// QUIC side, the client waits, untimed, for the server's close before the next handshake.
Batch tls_handshakes(const TlsSide& client, const TlsSide& server, int dials) {
  sockaddr_in at;
  int l = tcp_listener(at);
  std::thread srv([&] {
    for (int i = 0; i < dials; ++i) {
      int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) die("tcp accept");
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto ss = server.session(true, s);
      int rv;
      do rv = gnutls_handshake(ss);
      while (rv < 0 && !gnutls_error_is_fatal(rv));
      if (rv < 0) die(std::string("tls server handshake: ") + gnutls_strerror(rv));
      gnutls_record_send(ss, "!", 1);
      gnutls_bye(ss, GNUTLS_SHUT_WR);
      gnutls_deinit(ss);
      ::close(s);
    }
  });
  Batch out;
  for (int i = 0; i < dials; ++i) {
    const Usage u0 = Usage::now();
    auto t0 = Clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("tcp connect");
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto cs = client.session(false, c);
    int rv;
    do rv = gnutls_handshake(cs);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) die(std::string("tls client handshake: ") + gnutls_strerror(rv));
    out.mark_early(t0);
    char b = 0;
    do rv = static_cast<int>(gnutls_record_recv(cs, &b, 1));
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv != 1) die("tls: no word from the server");
    out.add(u0, t0);
    do rv = static_cast<int>(gnutls_record_recv(cs, &b, 1));
    while (rv > 0 || (rv < 0 && !gnutls_error_is_fatal(rv)));
    gnutls_deinit(cs);
    ::close(c);
  }
  srv.join();
  ::close(l);
  return out;
}

struct Spread {
  double median, low, high;
};

// The median of the batch medians, and the lowest and highest batch median.
Spread spread(const std::vector<double>& batch_medians) {
  auto v = batch_medians;
  std::sort(v.begin(), v.end());
  return {median(v), v.front(), v.back()};
}

// Interleaved batches of QUIC dials and TLS handshakes, after one untimed warm-up batch of each (first
// use of the TLS library, the heap).
struct Rounds {
  std::vector<Batch> quic, tls;
};

Rounds interleaved(asyncrt::Runtime& rt, quic::Endpoint client, quic::Endpoint server) {
  TlsSide tls_client(random_key()), tls_server(random_key());
  (void)rt.block_on(quic_handshakes(client, server, kDialsPerBatch));
  (void)tls_handshakes(tls_client, tls_server, kDialsPerBatch);
  Rounds r;
  for (int b = 0; b < kBatches; ++b) {
    r.quic.push_back(rt.block_on(quic_handshakes(client, server, kDialsPerBatch)));
    r.tls.push_back(tls_handshakes(tls_client, tls_server, kDialsPerBatch));
  }
  return r;
}

// Each batch's median of `field`.
std::vector<double> medians(const std::vector<Batch>& v, std::vector<double> Batch::*field) {
  std::vector<double> out;
  for (const auto& b : v) out.push_back(median(b.*field));
  return out;
}

// The context switches and CPU time of a side's batches, per handshake.
struct PerHandshake {
  double switches = 0;
  double cpu_us = 0;
};
PerHandshake per_handshake(const std::vector<Batch>& v) {
  PerHandshake p;
  for (const auto& b : v) p.switches += static_cast<double>(b.switches), p.cpu_us += b.cpu_us;
  const double n = static_cast<double>(v.size()) * kDialsPerBatch;
  return {p.switches / n, p.cpu_us / n};
}

// Prints both figures and returns the QUIC/TLS ratio.
double handshakes(asyncrt::Runtime& rt, quic::Endpoint client, quic::Endpoint server) {
  const Rounds r = interleaved(rt, client, server);
  const Spread qs = spread(medians(r.quic, &Batch::ms)), ts = spread(medians(r.tls, &Batch::ms));
  const PerHandshake qp = per_handshake(r.quic), tp = per_handshake(r.tls);
  std::printf("%s\n",
              fmt::format("median quic handshake ({} batches of {} sequential dials): {:.3f} ms "
                          "[{:.3f}-{:.3f}], {:.1f} context switches and {:.0f} us CPU each",
                          kBatches, kDialsPerBatch, qs.median, qs.low, qs.high, qp.switches, qp.cpu_us)
                  .c_str());
  std::printf("%s\n",
              fmt::format("median tls 1.3 handshake over tcp ({} batches of {} sequential): {:.3f} ms "
                          "[{:.3f}-{:.3f}], {:.1f} context switches and {:.0f} us CPU each",
                          kBatches, kDialsPerBatch, ts.median, ts.low, ts.high, tp.switches, tp.cpu_us)
                  .c_str());
  // Where the time goes, not part of the ratio: the QUIC dialler's connect returns at confirmation (the
  // server's HANDSHAKE_DONE), the TLS client's own handshake ends one flight before the server's word.
  const Spread qe = spread(medians(r.quic, &Batch::early_ms)), te = spread(medians(r.tls, &Batch::early_ms));
  std::printf("%s\n", fmt::format("  of which, median quic connect alone (confirmed, before the acceptor's "
                                  "calls): {:.3f} ms [{:.3f}-{:.3f}]",
                                  qe.median, qe.low, qe.high)
                          .c_str());
  std::printf("%s\n", fmt::format("  of which, median tls client's own handshake end (before the server's "
                                  "word): {:.3f} ms [{:.3f}-{:.3f}]",
                                  te.median, te.low, te.high)
                          .c_str());
  // A batch runs either with the two workers handing every datagram over to each other, each hand-over
  // waking the other worker's CPU, or, when the kernel has put both on one CPU, with almost no switches.
  std::vector<double> few, many;
  for (const auto& b : r.quic)
    (b.switches < kFewSwitches * kDialsPerBatch ? few : many).push_back(median(b.ms));
  auto ms = [](const std::vector<double>& v) {
    return v.empty() ? std::string("-") : fmt::format("{:.3f} ms", median(v));
  };
  std::printf("%s\n", fmt::format("  by batch: {} with under {} context switches a dial, median {}; {} with "
                                  "more, median {}",
                                  few.size(), kFewSwitches, ms(few), many.size(), ms(many))
                          .c_str());
  return qs.median / ts.median;
}

// For reference, after the figure's batches: the same dials between two endpoints on a one-worker
// runtime, interleaved with TLS batches of their own. What the handing over between two workers costs.
void one_worker_reference(asyncrt::Runtime& rt, quic::Endpoint client, quic::Endpoint server) {
  const Rounds r = interleaved(rt, client, server);
  const Spread qs = spread(medians(r.quic, &Batch::ms)), ts = spread(medians(r.tls, &Batch::ms));
  const PerHandshake qp = per_handshake(r.quic);
  std::printf("%s\n", fmt::format("  for reference, the same dials on a one-worker runtime: {:.3f} ms "
                                  "[{:.3f}-{:.3f}], {:.1f} context switches and {:.0f} us CPU each, "
                                  "{:.2f} of tls ({:.3f} ms) in batches beside them",
                                  qs.median, qs.low, qs.high, qp.switches, qp.cpu_us, qs.median / ts.median,
                                  ts.median)
                          .c_str());
}

asio::awaitable<std::uint64_t> tcp_echo() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  auto echo = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      asio::error_code ec;
      auto n =
          co_await server.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(server, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    server.shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kTotal; done += kPiece)
      co_await asio::async_write(client, asio::buffer(piece), asio::use_awaitable);
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  auto recv = [&]() -> asio::awaitable<std::uint64_t> {
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    for (;;) {
      asio::error_code ec;
      auto n =
          co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got += n;
    }
    co_return got;
  };
  auto got = co_await (echo() && send() && recv());
  co_return got;
}

// The one-way transfer in interleaved rounds of both sides, each side's figure the median of its rounds
// (the spread printed); returns the QUIC/TCP throughput ratio.
double one_way(asyncrt::Runtime& rt, quic::Endpoint client, quic::Endpoint server) {
  std::vector<double> q, t, qcpu, tcpu;
  for (int r = 0; r < kOneWayRounds; ++r) {
    const Usage u0 = Usage::now();
    auto t0 = Clock::now();
    auto qgot = rt.block_on(quic_one_way(client, server));
    q.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const Usage u1 = Usage::now();
    auto t1 = Clock::now();
    auto tgot = tcp_one_way();
    t.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    const Usage u2 = Usage::now();
    qcpu.push_back((u1.cpu_us - u0.cpu_us) / 1e6);
    tcpu.push_back((u2.cpu_us - u1.cpu_us) / 1e6);
    if (qgot != kOneWay || tgot != kOneWay)
      die(fmt::format("transfer incomplete: one-way quic {}, tcp {} of {}", qgot, tgot, kOneWay));
  }
  const Spread qs = spread(q), ts = spread(t);
  const double mib = static_cast<double>(kOneWay) / (1 << 20);
  std::printf("%s\n",
              fmt::format("quic one-way ({} rounds): 1 GiB in {:.3f} s [{:.3f}-{:.3f}] = {:.1f} MiB/s, "
                          "{:.3f} s CPU",
                          kOneWayRounds, qs.median, qs.low, qs.high, mib / qs.median, median(qcpu))
                  .c_str());
  std::printf("%s\n", fmt::format("tcp one-way (blocking socket pair, {} rounds): 1 GiB in {:.3f} s "
                                  "[{:.3f}-{:.3f}] = {:.1f} MiB/s, {:.3f} s CPU",
                                  kOneWayRounds, ts.median, ts.low, ts.high, mib / ts.median, median(tcpu))
                          .c_str());
  // The QUIC side is bound by its CPU time: two workers finish no sooner than half of it.
  const double least = median(qcpu) / 2;
  std::printf("%s\n", fmt::format("  for reference, half the quic CPU time (two workers, fully parallel): "
                                  "{:.3f} s, {:.2f} of tcp",
                                  least, ts.median / least)
                          .c_str());
  return ts.median / qs.median;
}

// The echo of both sides; returns the QUIC/TCP ratio.
double echo(asyncrt::Runtime& rt, quic::Endpoint client, quic::Endpoint server) {
  auto t0 = Clock::now();
  auto qgot = rt.block_on(quic_echo(client, server));
  double qs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto t1 = Clock::now();
  auto tgot = rt.block_on(tcp_echo());
  double ts = std::chrono::duration<double>(Clock::now() - t1).count();
  if (qgot != kTotal || tgot != kTotal)
    die(fmt::format("transfer incomplete: quic echo {}, tcp echo {} of {}", qgot, tgot, kTotal));
  double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("%s\n",
              fmt::format("quic echo: 256 MiB each way in {:.3f} s = {:.1f} MiB/s", qs, mib / qs).c_str());
  std::printf("%s\n",
              fmt::format("tcp echo: 256 MiB each way in {:.3f} s = {:.1f} MiB/s", ts, mib / ts).c_str());
  return ts / qs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  if (part != "all" && part != "handshake" && part != "echo" && part != "one-way")
    die("usage: kiv-bench-quic [handshake|echo|one-way]");
  kiv::platform::init();
  auto rt = kiv::asyncrt::Runtime::start(2, "kiv-bench-net");
  if (!rt) return 1;
  auto client = must_bind(**rt);
  auto server = must_bind(**rt);
  std::optional<double> hs, ow, ec;
  if (part == "all" || part == "handshake") {
    hs = handshakes(**rt, client, server);
    auto rt1 = kiv::asyncrt::Runtime::start(1, "kiv-bench-net1");
    if (!rt1) return 1;
    one_worker_reference(**rt1, must_bind(**rt1), must_bind(**rt1));
  }
  if (part == "all" || part == "echo") ec = echo(**rt, client, server);
  if (part == "all" || part == "one-way") ow = one_way(**rt, client, server);
  client = {};
  server = {};
  if (ow) std::printf("%s\n", fmt::format("quic/tcp one-way: {:.2f}", *ow).c_str());
  if (hs) std::printf("%s\n", fmt::format("quic/tls handshake time: {:.2f}", *hs).c_str());
  if (ec) std::printf("%s\n", fmt::format("quic/tcp throughput: {:.2f}", *ec).c_str());
  return 0;
}
