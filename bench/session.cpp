// Session throughput: one program writes 256 MiB to its terminal; the bytes are read once through a real
// broker by the session's controller, and once straight from a pseudo-terminal. Prints both throughputs,
// their ratio and the process's peak resident memory after the broker flood (the broker runs in this
// process). The per-chunk trace lines go to /dev/null.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/broker/broker.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/init.hpp"
#include "platform/localsock.hpp"
#include "term/pty.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t TOTAL = 256ull << 20;
const std::string SCRIPT = fmt::format("stty raw -echo; exec head -c {} /dev/zero", TOTAL);

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

struct Flood {
  std::uint64_t bytes = 0;
  std::uint64_t gaps = 0;
  Clock::duration took{};
};

Flood raw_pty() {
  auto s = pty::open_pty_session(pty::PtyCommand{"/bin/sh", {"-c", SCRIPT}, std::nullopt, {}}, 24, 80);
  if (!s) throw std::runtime_error(s.error().to_string());
  auto r = (*s)->take_reader();
  // The floor is a plain blocking read; nothing else here writes through the terminal's shared file.
  ::fcntl(r->get(), F_SETFL, ::fcntl(r->get(), F_GETFL) & ~O_NONBLOCK);
  Flood f;
  const auto t0 = Clock::now();
  std::vector<char> buf(8192);
  for (;;) {
    ssize_t n = ::read(r->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.bytes += static_cast<std::uint64_t>(n);
  }
  f.took = Clock::now() - t0;
  (void)(*s)->wait();
  return f;
}

Flood through_broker() {
  const std::string name = fmt::format("kiv-bench-session-{}.sock", ::getpid());
  char dir_tmpl[] = "/tmp/kiv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  auto b = node::bind_broker(name, dir + "/effects.log", nullptr);
  if (!b) throw std::runtime_error(b.error().message);
  std::thread([br = *b] { (void)broker::Broker::accept_loop(br); }).detach();
  auto c = transport::connect(name);
  if (!c || !transport::send_hello(*c, frame::Role::Brain)) throw std::runtime_error("connect failed");
  json::Value p = json::Value::object();
  p["program"] = "/bin/sh";
  p["args"] = json::Value::array({"-c", SCRIPT});
  p["rows"] = 24;
  p["cols"] = 80;
  Flood f;
  const auto t0 = Clock::now();
  if (!codec::write_frame(*c, frame::Envelope::make("spawn", p))) throw std::runtime_error("spawn failed");
  bool exited = false;
  std::uint64_t next_seq = 0;
  while (f.bytes < TOTAL) {
    auto e = codec::read_frame(*c);
    if (!e) break;  // after "exit", the time-out below ends a flood that lost chunks
    if (e->kind == "output") {
      const auto seq = e->payload["seq"].get<std::uint64_t>();
      if (seq != next_seq) ++f.gaps;
      next_seq = seq + 1;
      auto data = msg::b64_decode(e->payload["data_b64"].get<std::string>());
      f.bytes += data ? data->size() : 0;
    } else if (e->kind == "exit" && !exited) {
      exited = true;
      timeval tv{1, 0};
      ::setsockopt(c->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  f.took = Clock::now() - t0;
  (*b)->shutdown();
  // The accept thread still holds the listener, so its socket file and the journal go by hand.
  std::error_code ec;
  if (auto path = localsock::socket_path(name)) std::filesystem::remove(*path, ec);
  std::filesystem::remove_all(dir, ec);
  return f;
}

}  // namespace

int main() {
  platform::init();
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  const std::uint64_t rss_before = peak_rss_kib();
  const Flood session = through_broker();
  const std::uint64_t rss_peak = peak_rss_kib();
  const Flood raw = raw_pty();
  ::dup2(saved, 2);
  const double s = mib_per_s(session.bytes, session.took), r = mib_per_s(raw.bytes, raw.took);
  fmt::print("written per run: {} MiB\n", TOTAL >> 20);
  fmt::print("session: {} bytes delivered, {} gaps, {:.1f} MiB/s\n", session.bytes, session.gaps, s);
  fmt::print("raw pty: {} bytes read, {:.1f} MiB/s\n", raw.bytes, r);
  fmt::print("peak resident memory: {} MiB before the flood, {} MiB during it\n", rss_before / 1024,
             rss_peak / 1024);
  fmt::print("session/raw pty throughput: {:.2f}\n", r > 0 ? s / r : 0.0);
  return 0;
}
