// Careless and hostile local clients against a real broker process, beside a normal brain client. The
// broker runs in a process of its own (this program started again as "broker --dir DIR --name NAME"), with
// its socket in a fresh directory (DIR/run as XDG_RUNTIME_DIR) and its journal in DIR; the driver speaks
// to it only through that socket and reads its threads and memory from /proc/PID/status. Each mode prints
// one block of figures, then stops and reaps the broker and removes DIR.
//
//   kiv-bench-clients tasks
//       The broker runs as uid 65534 (its directory handed to that uid first) under RLIMIT_NPROC 300, a
//       limit root would ignore; the driver connects with that effective uid, as the socket admits only
//       its own user. With one session running, 310 connections say hello. Prints whether the broker is
//       still up, how many of the 310 answer a "sessions" request, what the others were sent, its threads,
//       and whether the normal client and the session are still there.
//   kiv-bench-clients conns
//       5,000 connections that say hello (the normal client's among them), once with the default
//       connection cap and once with KIV_MAX_CONNECTIONS=5000. Prints admitted and refused (with the
//       refusal's text), threads and resident memory before and with them, and the cost per admitted one.
//   kiv-bench-clients silent
//       1,000 connections that never say hello. Prints how long each lasted until the broker closed it
//       (median and longest), when the last went, threads with them open and after.
//   kiv-bench-clients frames
//       32 connections that each send the prefix of a 16 MiB request and up to 8 MiB of its body, then
//       stop. Prints what they got sent, the broker's resident memory before, its peak while they hang,
//       its high-water mark, and its memory after they leave.
//   kiv-bench-clients viewers
//       A session whose controller is labelled; one other connection asks 2,000 times to subscribe with
//       intent control and no label. Prints the roles it got and the broker's threads before and after.
//   kiv-bench-clients refused
//       KIV_MAX_CONNECTIONS=4, filled by the normal client and three idle ones; then 20 brain clients that
//       each say hello and ask for "sessions" at once. Prints what each read: the refusal's text, or how
//       its connection failed.
//   kiv-bench-clients slowreader
//       A controller that reads 1.9 MB/s of frames from a session printing at full speed. After 3 s of
//       backlog: the delays of ten "sessions" requests of its own (median and longest), then a key, and
//       0.2 s later Ctrl-C: the delay until the normal client no longer lists the session, and until the
//       controller reads its "exit".
//   kiv-bench-clients stderr
//       The broker's standard error is a pipe nobody reads; a session prints 8 MB (then 64 MB) and a mark,
//       read at full speed by its controller, while the normal client asks for "sessions" every 10 ms. Prints
//       the bytes delivered, whether the mark came, the request delays, and afterwards what the pipe held
//       (trace lines and the dropped-lines count). Once with KIV_WEDGE_TRACE unset, once set.
//   kiv-bench-clients bounds
//       In this process, with the broker's and the network host's default bounds: what one client that
//       reads nothing holds, in its connection's queue and in its socket (what the reader could read, and
//       what the kernel counts for it), once its output fills up with 64 KiB frames, with 1 MiB frames,
//       and with 64 KiB frames and then a 16 MiB replay served as replies; and what 120 read streams of
//       one member on one connection full of unread data hold in the flow gate, their readers taking
//       nothing. Three runs of each, and their median.
//   kiv-bench-clients all
//       Every mode above, in that order.
//
// Every wait is bounded; a mode that fails says why and the next one still runs.
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/flowgate.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "platform/init.hpp"
#include "platform/localsock.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto BROKER_READY = 20s;
constexpr auto REPLY_WAIT = 10s;
constexpr uid_t NOBODY = 65534;
const char* const SOCKET_NAME = "kiv-bench-clients.sock";

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Lifts the soft descriptor limit to the hard one: thousands of connections need as many descriptors.
void raise_nofile() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// ---- Broker mode: one broker until SIGTERM ----

// Hands the directory to the unprivileged uid, becomes it and takes on the task limit.
bool drop_to_nobody(const fs::path& dir, rlim_t tasks) {
  for (const fs::path& p : {dir, dir / "run"}) {
    if (::chown(p.c_str(), NOBODY, NOBODY) != 0) return false;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of credentials clears it
  const rlimit lim{tasks, tasks};
  return ::setrlimit(RLIMIT_NPROC, &lim) == 0;
}

// Prints "ready" once the broker accepts, then waits for SIGTERM or SIGINT.
int run_broker(const fs::path& dir, const std::string& name, long tasks) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it
  raise_nofile();
  if (tasks > 0 && !drop_to_nobody(dir, static_cast<rlim_t>(tasks))) {
    std::fprintf(stderr, "cannot become uid %u under the task limit: %s\n", NOBODY, std::strerror(errno));
    return 1;
  }
  platform::init();
  auto b = node::bind_broker(name, dir / "effects.log", nullptr);
  if (!b) {
    std::fprintf(stderr, "broker bind: %s\n", b.error().message.c_str());
    return 1;
  }
  std::thread([br = *b] { (void)broker::Broker::accept_loop(br); }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  int sig = 0;
  sigwait(&set, &sig);
  (*b)->shutdown();
  std::_Exit(0);
}

// ---- The broker process, seen from the driver ----

struct ProcStat {
  long threads = -1;
  long rss_kib = -1;
  long hwm_kib = -1;
};

ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  const auto field = [&line](const char* key) {
    return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  };
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = field("Threads:");
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = field("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = field("VmHWM:");
  }
  return s;
}

std::string mib(long kib) {
  return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024);
}

struct BrokerSpec {
  std::vector<std::pair<std::string, std::string>> env;  // set in the broker's environment
  long tasks = 0;                                        // > 0: run as uid 65534 under this task limit
  int stderr_fd = -1;                                    // -1: DIR/broker.log
};

// The directory of one run, removed with all it holds.
class RunDir {
 public:
  RunDir() {
    char tmpl[] = "/tmp/kiv-bench-clients-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw Failed("mkdtemp failed");
    path_ = tmpl;
    fs::create_directory(path_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
  }
  ~RunDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_line_within(int fd, Clock::duration limit) {
  std::string line;
  const auto until = Clock::now() + limit;
  while (line.find('\n') == std::string::npos && Clock::now() < until && line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

// A broker process of this run: started on construction, stopped and reaped on destruction (SIGTERM,
// then SIGKILL after 5 s), its directory removed after it.
class BrokerProc {
 public:
  explicit BrokerProc(const BrokerSpec& spec) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failed("pipe");
    const std::string dir = dir_.path().string();
    const std::string log = (dir_.path() / "broker.log").string();
    const std::string tasks = std::to_string(spec.tasks);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Failed("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(1);
      ::dup2(fds[1], STDOUT_FILENO);
      const int err = spec.stderr_fd >= 0 ? spec.stderr_fd : ::open(log.c_str(), O_WRONLY | O_CREAT, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::unsetenv("KIV_MAX_CONNECTIONS");
      ::unsetenv("KIV_WEDGE_TRACE");
      for (const auto& [k, v] : spec.env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl("/proc/self/exe", "kiv-bench-clients", "broker", "--dir", dir.c_str(), "--name", SOCKET_NAME,
              "--tasks", tasks.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    const std::string line = read_line_within(fds[0], BROKER_READY);
    ::close(fds[0]);
    if (line.rfind("ready", 0) != 0) {
      stop();
      std::ifstream in(log);
      std::string why((std::istreambuf_iterator<char>(in)), {});
      throw Failed("the broker did not start: " + why.substr(0, 400));
    }
  }
  ~BrokerProc() { stop(); }
  BrokerProc(const BrokerProc&) = delete;
  BrokerProc& operator=(const BrokerProc&) = delete;

  pid_t pid() const { return pid_; }
  ProcStat stat() const { return proc_stat(pid_); }
  // True while the process runs (not exited, not a zombie).
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // How the process ended, once alive() has seen it end.
  std::string ending() const {
    if (!exit_status_) return "running";
    if (WIFSIGNALED(*exit_status_)) return fmt::format("killed by signal {}", WTERMSIG(*exit_status_));
    return fmt::format("exited with {}", WEXITSTATUS(*exit_status_));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 5s;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

 private:
  RunDir dir_;  // goes after the process is reaped
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// While it lives, this process acts with the effective uid and gid 65534 (the broker admits only peers
// of its own uid). Root's saved uid brings root back.
class AsNobody {
 public:
  AsNobody() {
    if (::setegid(NOBODY) != 0 || ::seteuid(NOBODY) != 0) throw Failed("seteuid");
  }
  ~AsNobody() {
    (void)::seteuid(0);
    (void)::setegid(0);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
};

// ---- Raw connections: a client that does exactly what it is told ----

std::string frame_of(std::string_view kind, json::Value payload) {
  auto body = frame::Envelope::make(kind, std::move(payload)).to_json();
  if (!body) throw Failed("envelope");
  auto prefix = codec::frame_prefix(body->size());
  if (!prefix) throw Failed("frame");
  return *prefix + *body;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Raw {
 public:
  // Connects to the broker's socket (in this process's runtime directory), sending the hello if asked.
  static Raw open(bool hello = true) {
    auto path = localsock::socket_path(SOCKET_NAME);
    if (!path) throw Failed(path.error().message);
    Raw c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path->c_str(), sizeof a.sun_path - 1);
    if (c.fd_ < 0 || ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      throw Failed(fmt::format("connect: {}", std::strerror(errno)));
    // A refused connection may already be closed: its hello then fails, which is what it finds out.
    if (hello)
      (void)send_all(c.fd_, frame_of("hello", json::Value{{"protocol_version", 1}, {"role", "brain"}}));
    return c;
  }
  Raw() = default;
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)), dec_(std::move(o.dec_)) {}
  Raw& operator=(Raw&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(dec_, o.dec_);
    return *this;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  codec::FrameDecoder& decoder() { return dec_; }

  bool send(std::string_view kind, json::Value payload) {
    return send_all(fd_, frame_of(kind, std::move(payload)));
  }
  tl::expected<frame::Envelope, IoError> read(Clock::time_point until) {
    return codec::read_frame_socket(fd_, dec_, until);
  }
  // The next envelope of `kind` (or an "error" one), skipping others; none on a failed or late read.
  std::optional<frame::Envelope> await(std::string_view kind, Clock::duration limit = REPLY_WAIT) {
    const auto until = Clock::now() + limit;
    for (;;) {
      auto e = read(until);
      if (!e) return std::nullopt;
      if (e->kind == kind || e->kind == "error") return std::move(*e);
    }
  }

 private:
  int fd_ = -1;
  codec::FrameDecoder dec_;
};

// What the broker has done with a connection so far: nothing (still open), or closed it, with the text
// of the "error" it sent first, if any.
std::string fate_of(Raw& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return "open";
  std::string text;
  for (;;) {
    auto e = c.read(Clock::now() + 1s);
    if (!e) {
      if (e.error().kind == IoErrorKind::TimedOut) return "open, sent " + text;
      return text.empty() ? "closed with nothing sent" : fmt::format("closed after error \"{}\"", text);
    }
    if (e->kind == "error") text = e->payload.value("message", "");
  }
}

std::string tally_text(const std::map<std::string, int>& tally) {
  std::string out;
  for (const auto& [what, n] : tally) out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", what, n);
  return out;
}

json::Value spawn_payload(const std::string& script) {
  return json::Value{
      {"program", "/bin/sh"}, {"args", json::Value::array({"-c", script})}, {"rows", 24}, {"cols", 80}};
}

// Starts a session on `c` (which becomes its controller) and gives its id.
std::uint64_t spawn(Raw& c, const std::string& script) {
  if (!c.send("spawn", spawn_payload(script))) throw Failed("spawn: send failed");
  auto e = c.await("spawned");
  if (!e || e->kind != "spawned") throw Failed("spawn: no \"spawned\"");
  return e->payload["session_id"].get<std::uint64_t>();
}

void kill_session(Raw& c, std::uint64_t sid) {
  if (c.send("kill", json::Value{{"session_id", sid}})) (void)c.await("exit");
}

json::Value input_payload(std::uint64_t sid, std::string_view data, std::uint64_t op) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  return json::Value{
      {"session_id", sid}, {"data_b64", msg::b64_encode(std::span(p, data.size()))}, {"op_id", op}};
}

// ---- The normal client ----

class Normal {
 public:
  Normal() {
    auto c = brain::BrainClient::connect(SOCKET_NAME);
    if (!c) throw Failed("normal client: " + c.error().message);
    c_.emplace(std::move(*c));
  }
  // The delay of one "sessions" request; none when it got no reply in REPLY_WAIT. `ids` gets the list.
  std::optional<double> sessions(std::vector<std::uint64_t>* ids = nullptr) {
    const auto t0 = Clock::now();
    if (!c_->send("sessions", json::Value())) return std::nullopt;
    for (;;) {
      auto ev = c_->next_event_until(t0 + REPLY_WAIT);
      if (!ev) return std::nullopt;
      if (!ev->is<brain::BrainEvent::Sessions>()) continue;
      if (ids) {
        ids->clear();
        for (const auto& s : ev->as<brain::BrainEvent::Sessions>().sessions) ids->push_back(s.session_id);
      }
      return secs_since(t0);
    }
  }
  // "served in X ms" or "NOT served".
  std::string served() {
    const auto d = sessions();
    return d ? fmt::format("served in {:.1f} ms", *d * 1000) : std::string("NOT served");
  }

 private:
  std::optional<brain::BrainClient> c_;
};

// Waits until the broker's thread count stops changing (or `limit` passes) and gives its figures.
ProcStat settled(BrokerProc& b, Clock::duration limit = 5s) {
  const auto until = Clock::now() + limit;
  ProcStat last = b.stat();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(300ms);
    const ProcStat now = b.stat();
    if (now.threads == last.threads) return now;
    last = now;
  }
  return last;
}

// ---- The modes ----

void mode_tasks() {
  constexpr long TASKS = 300;
  constexpr int CONNS = 310;
  if (::getuid() != 0) {
    std::printf(
        "tasks: not measured: the broker is put under the task limit as another uid, which needs root\n");
    return;
  }
  BrokerProc b(BrokerSpec{{}, TASKS, -1});
  AsNobody as_nobody;
  Normal normal;
  Raw ctl = Raw::open();
  const std::uint64_t sid = spawn(ctl, "exec sleep 300");
  const ProcStat before = settled(b);
  std::vector<Raw> conns;
  for (int i = 0; i < CONNS; ++i) conns.push_back(Raw::open());
  const ProcStat with = settled(b);
  std::map<std::string, int> tally;
  int served = 0;
  for (auto& c : conns) {
    std::string fate = fate_of(c);
    if (fate == "open" && c.send("sessions", json::Value())) {
      auto e = c.await("sessions-reply", 5s);
      if (e && e->kind == "sessions-reply") {
        ++served;
        continue;
      }
      fate = e ? "open, answered error " + e->payload.dump() : "open, no reply";
    }
    ++tally[fate];
  }
  std::vector<std::uint64_t> ids;
  const auto normal_delay = normal.sessions(&ids);
  const bool up = b.alive();
  std::printf("tasks: broker as uid %u under RLIMIT_NPROC %ld, %d connections with hello\n", NOBODY, TASKS,
              CONNS);
  std::printf("  broker %s; threads %ld before, %ld with them; RSS %s\n", up ? "up" : b.ending().c_str(),
              before.threads, with.threads, mib(with.rss_kib).c_str());
  std::printf("  served (answered \"sessions\"): %d of %d; the others: %s\n", served, CONNS,
              tally.empty() ? "none" : tally_text(tally).c_str());
  std::printf("  normal client: %s; session %s\n",
              normal_delay ? fmt::format("served in {:.1f} ms", *normal_delay * 1000).c_str() : "NOT served",
              std::count(ids.begin(), ids.end(), sid) ? "still listed" : "GONE");
  conns.clear();
  kill_session(ctl, sid);
}

void conns_once(std::optional<std::string> cap) {
  constexpr int CONNS = 5000;  // the normal client's included
  BrokerSpec spec;
  if (cap) spec.env.emplace_back("KIV_MAX_CONNECTIONS", *cap);
  BrokerProc b(spec);
  Normal normal;
  const ProcStat base = settled(b);
  std::vector<Raw> conns;
  const auto t0 = Clock::now();
  for (int i = 1; i < CONNS; ++i) conns.push_back(Raw::open());
  const double opened = secs_since(t0);
  const ProcStat with = settled(b, 10s);
  std::map<std::string, int> tally;
  for (auto& c : conns) ++tally[fate_of(c)];
  const int admitted = tally["open"] + 1;
  const long cost = admitted > 1 ? (with.rss_kib - base.rss_kib) / (admitted - 1) : 0;
  std::printf("conns (%s): %d connections with hello (normal client included), opened in %.1f s\n",
              cap ? ("KIV_MAX_CONNECTIONS=" + *cap).c_str() : "default cap", CONNS, opened);
  tally.erase("open");
  std::printf("  admitted %d, %s\n", admitted, tally.empty() ? "none refused" : tally_text(tally).c_str());
  std::printf("  threads %ld -> %ld; RSS %s -> %s (%ld KiB per admitted connection); peak %s\n", base.threads,
              with.threads, mib(base.rss_kib).c_str(), mib(with.rss_kib).c_str(), cost,
              mib(with.hwm_kib).c_str());
  std::printf("  normal client: %s\n", normal.served().c_str());
}

void mode_conns() {
  conns_once(std::nullopt);
  conns_once("5000");
}

void mode_silent() {
  constexpr int CONNS = 1000;
  BrokerProc b(BrokerSpec{});
  Normal normal;
  const ProcStat base = settled(b);
  std::vector<Raw> conns;
  std::vector<Clock::time_point> opened;
  for (int i = 0; i < CONNS; ++i) {
    conns.push_back(Raw::open(/*hello=*/false));
    opened.push_back(Clock::now());
  }
  const auto last_open = Clock::now();
  const ProcStat with = settled(b);
  const std::string served_meanwhile = normal.served();
  // Each closes when the broker closes its end: a read then sees the end of the stream.
  std::vector<double> lasted(CONNS, -1);
  int left = CONNS;
  std::vector<pollfd> polls(CONNS);
  const auto until = Clock::now() + 60s;
  while (left > 0 && Clock::now() < until) {
    for (int i = 0; i < CONNS; ++i) polls[i] = pollfd{lasted[i] < 0 ? conns[i].fd() : -1, POLLIN, 0};
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (int i = 0; i < CONNS; ++i) {
      if (polls[i].revents == 0) continue;
      char buf[256];
      const ssize_t n = ::recv(conns[i].fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      lasted[i] = secs_since(opened[i]);
      --left;
    }
  }
  const double all_gone = secs_since(last_open);
  const ProcStat after = settled(b);
  std::vector<double> done;
  for (double d : lasted)
    if (d >= 0) done.push_back(d);
  std::printf("silent: %d connections that never send hello\n", CONNS);
  std::printf(
      "  closed by the broker: %zu of %d; each lasted median %.2f s, longest %.2f s; the last went %.2f s "
      "after the last was opened\n",
      done.size(), CONNS, median(done), done.empty() ? 0.0 : *std::max_element(done.begin(), done.end()),
      all_gone);
  std::printf(
      "  threads %ld before, %ld with them open, %ld after; normal client %s while they were open, %s "
      "after\n",
      base.threads, with.threads, after.threads, served_meanwhile.c_str(), normal.served().c_str());
}

void mode_frames() {
  constexpr int CONNS = 32;
  constexpr std::uint32_t DECLARED = 16u << 20;
  constexpr std::size_t SENT = std::size_t{8} << 20;
  BrokerProc b(BrokerSpec{});
  Normal normal;
  const ProcStat base = settled(b);
  std::string part{static_cast<char>(DECLARED >> 24), static_cast<char>(DECLARED >> 16),
                   static_cast<char>(DECLARED >> 8), static_cast<char>(DECLARED)};
  part += R"({"protocol_version":1,"kind":"sessions","payload":")";
  part.resize(SENT, 'a');
  std::vector<Raw> conns;
  std::vector<std::size_t> sent(CONNS, 0);
  for (int i = 0; i < CONNS; ++i) conns.push_back(Raw::open());
  // Round robin, never waiting: a paused reader's socket stops taking bytes, and its client then stops.
  long peak_rss = 0;
  auto last_progress = Clock::now();
  while (secs_since(last_progress) < 2.0) {
    bool moved = false;
    for (int i = 0; i < CONNS; ++i) {
      if (sent[i] >= SENT) continue;
      const ssize_t n = ::send(conns[i].fd(), part.data() + sent[i],
                               std::min<std::size_t>(SENT - sent[i], 256 << 10), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    if (moved) last_progress = Clock::now();
    peak_rss = std::max(peak_rss, b.stat().rss_kib);
    std::this_thread::sleep_for(5ms);
  }
  // They hang, for less than the frame deadline.
  const auto hang_until = Clock::now() + 5s;
  while (Clock::now() < hang_until) {
    peak_rss = std::max(peak_rss, b.stat().rss_kib);
    std::this_thread::sleep_for(100ms);
  }
  const std::string served_meanwhile = normal.served();
  const ProcStat hanging = b.stat();
  std::size_t total = 0;
  int whole = 0;
  for (std::size_t s : sent) {
    total += s;
    whole += s >= SENT;
  }
  conns.clear();
  // Memory after they leave, as it settles.
  std::string after;
  const auto left_at = Clock::now();
  for (const auto at : {1s, 5s, 10s}) {
    std::this_thread::sleep_for(left_at + at - Clock::now());
    const ProcStat st = b.stat();
    after += fmt::format("{}{} ({} threads) at {} s", after.empty() ? "" : ", ", mib(st.rss_kib), st.threads,
                         at.count());
  }
  std::printf("frames: %d connections, each a 16 MiB prefix and up to 8 MiB of its body, then silence\n",
              CONNS);
  std::printf("  the sockets took %.1f MiB in all (%d of %d took their 8 MiB)\n",
              static_cast<double>(total) / (1 << 20), whole, CONNS);
  std::printf("  broker RSS %s before (%ld threads), peak %s while they hang (high-water %s, %ld threads)\n",
              mib(base.rss_kib).c_str(), base.threads, mib(std::max(peak_rss, hanging.rss_kib)).c_str(),
              mib(hanging.hwm_kib).c_str(), hanging.threads);
  std::printf("  after they left: %s\n", after.c_str());
  std::printf("  normal client %s while they hang, %s after\n", served_meanwhile.c_str(),
              normal.served().c_str());
}

void mode_viewers() {
  constexpr int ATTEMPTS = 2000;
  BrokerProc b(BrokerSpec{});
  Normal normal;
  Raw ctl = Raw::open();
  const std::uint64_t sid = spawn(ctl, "exec sleep 300");
  ctl.send("subscribe", json::Value{{"session_id", sid}, {"from_seq", 0}, {"by", "ops"}});
  auto own = ctl.await("subscribed");
  const std::string ctl_role = own ? own->payload.value("role", "?") : "no reply";
  const ProcStat before = settled(b);
  Raw many = Raw::open();
  std::map<std::string, int> roles;
  for (int i = 0; i < ATTEMPTS; ++i) {
    many.send("subscribe", json::Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "control"}});
    auto e = many.await("subscribed");
    if (!e) {
      ++roles["no reply"];
      break;
    }
    std::string role =
        e->kind == "error" ? "error " + e->payload.value("message", "") : e->payload.value("role", "?");
    if (e->payload.contains("by")) role += fmt::format(" (by \"{}\")", e->payload["by"].get<std::string>());
    ++roles[role];
  }
  const ProcStat after = settled(b);
  std::printf(
      "viewers: %d subscribes with intent control and no label on one connection; controller labelled "
      "\"ops\" (%s)\n",
      ATTEMPTS, ctl_role.c_str());
  std::printf("  replies: %s\n", tally_text(roles).c_str());
  std::printf("  threads %ld before, %ld after; normal client %s\n", before.threads, after.threads,
              normal.served().c_str());
  kill_session(ctl, sid);
}

// A controller that takes at most `rate` bytes a second from its socket, decoding frames as they come.
class SlowReader {
 public:
  SlowReader(Raw& c, double rate) : c_(c), rate_(rate) {}
  // Reads at its pace until `want` accepts an envelope or `limit` passes; false on time-out or failure.
  bool until(const std::function<bool(const frame::Envelope&)>& want, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (;;) {
        auto e = c_.decoder().next();
        if (!e) return false;
        if (!*e) break;
        if (want(**e)) return true;
      }
      std::this_thread::sleep_for(5ms);
      const double allowed = secs_since(start_) * rate_ - static_cast<double>(taken_);
      if (allowed < 1) continue;
      auto room = c_.decoder().prepare(std::min<std::size_t>(static_cast<std::size_t>(allowed), 64 << 10));
      const ssize_t n = ::recv(c_.fd(), room.data(), room.size(), MSG_DONTWAIT);
      if (n == 0) return false;
      c_.decoder().commit(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) taken_ += static_cast<std::size_t>(n);
    }
    return false;
  }
  double rate_so_far() const { return static_cast<double>(taken_) / secs_since(start_); }

 private:
  Raw& c_;
  const double rate_;
  const Clock::time_point start_ = Clock::now();
  std::size_t taken_ = 0;
};

void mode_refused() {
  constexpr int TRIES = 20;
  BrokerProc b(BrokerSpec{{{"KIV_MAX_CONNECTIONS", "4"}}, 0, -1});
  Normal normal;
  std::vector<Raw> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Raw::open());
  (void)settled(b);
  std::map<std::string, int> tally;
  for (int i = 0; i < TRIES; ++i) {
    auto c = brain::BrainClient::connect(SOCKET_NAME);
    if (!c) {
      ++tally["hello failed: " + c.error().message];
      continue;
    }
    if (auto sent = c->send("sessions", json::Value()); !sent) {
      ++tally["request failed: " + sent.error().message];
      continue;
    }
    auto ev = c->next_event_until(Clock::now() + REPLY_WAIT);
    if (!ev) {
      ++tally["read failed: " + ev.error().message];
    } else if (ev->is<brain::BrainEvent::Error>()) {
      ++tally["read error \"" + ev->as<brain::BrainEvent::Error>().message + "\""];
    } else {
      ++tally["served"];
    }
  }
  std::printf(
      "refused: KIV_MAX_CONNECTIONS=4 held by 4 clients; %d brain clients say hello and ask \"sessions\"\n",
      TRIES);
  std::printf("  %s\n", tally_text(tally).c_str());
  std::printf("  normal client %s\n", normal.served().c_str());
}

void mode_slowreader() {
  constexpr double RATE = 1.9e6;
  constexpr int ASKS = 10;
  BrokerProc b(BrokerSpec{});
  Normal normal;
  Raw ctl = Raw::open();
  const std::uint64_t sid = spawn(ctl, "exec yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij");
  SlowReader slow(ctl, RATE);
  const auto none = [](const frame::Envelope&) { return false; };
  (void)slow.until(none, 3s);  // its output backs up
  const ProcStat backed = b.stat();

  std::vector<double> delays;
  int unanswered = 0;
  for (int i = 0; i < ASKS; ++i) {
    const auto t0 = Clock::now();
    ctl.send("sessions", json::Value());
    if (slow.until([](const frame::Envelope& e) { return e.kind == "sessions-reply"; }, 30s))
      delays.push_back(secs_since(t0));
    else
      ++unanswered;
    (void)slow.until(none, 300ms);
  }

  // The normal client watches for the session to go while the controller types.
  std::atomic<bool> typed{false};
  std::optional<double> gone_after;
  Clock::time_point ctrl_c_at;
  std::thread watch([&] {
    std::vector<std::uint64_t> ids;
    const auto until = Clock::now() + 40s;
    while (Clock::now() < until) {
      if (normal.sessions(&ids) && typed.load() && std::count(ids.begin(), ids.end(), sid) == 0) {
        gone_after = secs_since(ctrl_c_at);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ctl.send("input", input_payload(sid, "x", 1));
  (void)slow.until(none, 200ms);
  ctrl_c_at = Clock::now();
  ctl.send("input", input_payload(sid, "\x03", 2));
  typed.store(true);
  std::optional<double> applied_after, exit_after;
  (void)slow.until(
      [&](const frame::Envelope& e) {
        if (e.kind == "applied" && e.payload.value("op_id", 0) == 2 && !applied_after)
          applied_after = secs_since(ctrl_c_at);
        if (e.kind == "exit") exit_after = secs_since(ctrl_c_at);
        return exit_after.has_value();
      },
      40s);
  watch.join();
  const auto secs = [](const std::optional<double>& d) {
    return d ? fmt::format("{:.3f} s", *d) : std::string("not within the wait");
  };
  std::printf("slowreader: a controller reading %.1f MB/s of frames from a session printing at full speed\n",
              slow.rate_so_far() / 1e6);
  std::printf(
      "  its own \"sessions\", %d times: answered after median %.3f s, longest %.3f s, %d unanswered (broker "
      "RSS %s, threads %ld with its output backed up)\n",
      ASKS, median(delays), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()),
      unanswered, mib(backed.rss_kib).c_str(), backed.threads);
  std::printf(
      "  Ctrl-C 0.2 s after a key: session gone from the normal client's list after %s; the controller read "
      "\"applied\" after %s and \"exit\" after %s\n",
      secs(gone_after).c_str(), secs(applied_after).c_str(), secs(exit_after).c_str());
  if (!exit_after) kill_session(ctl, sid);
}

void stderr_once(bool trace, std::size_t printed) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Failed("pipe");
  BrokerSpec spec;
  spec.stderr_fd = p[1];
  if (trace) spec.env.emplace_back("KIV_WEDGE_TRACE", "1");
  std::optional<BrokerProc> b(std::in_place, spec);
  ::close(p[1]);
  Normal normal;
  Raw ctl = Raw::open();
  // Each request of the normal client is timed while the output flows.
  std::atomic<bool> done{false};
  std::vector<double> delays;
  int unanswered = 0;
  std::thread asker([&] {
    while (!done.load()) {
      if (auto d = normal.sessions())
        delays.push_back(*d);
      else
        ++unanswered;
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto t0 = Clock::now();
  (void)spawn(ctl, fmt::format("head -c {} /dev/zero | tr '\\0' z; echo; echo ALL-OUT; exit 3", printed));
  std::size_t bytes = 0;
  std::string tail;
  bool exited = false, all_out = false;
  const auto until = Clock::now() + 60s;
  while ((!exited || !all_out) && Clock::now() < until) {
    auto e = ctl.read(std::min(until, Clock::now() + (exited ? 3s : 60s)));
    if (!e) break;
    if (e->kind == "output") {
      auto data = msg::b64_decode(e->payload["data_b64"].get<std::string>());
      if (!data) continue;
      bytes += data->size();
      tail.append(data->begin(), data->end());
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      all_out = all_out || tail.find("ALL-OUT") != std::string::npos;
    }
    exited = exited || e->kind == "exit";
  }
  const double took = secs_since(t0);
  done.store(true);
  asker.join();
  const ProcStat st = b->stat();
  // What the pipe held, read only now; then what the broker writes once it has room again.
  std::string held;
  const auto drain_until = Clock::now() + 2s;
  while (Clock::now() < drain_until) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  b.reset();
  ::close(p[0]);
  std::size_t lines = 0, trace_lines = 0;
  std::string dropped = "none";
  for (std::size_t at = 0, nl; (nl = held.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string_view line(held.data() + at, nl - at);
    ++lines;
    trace_lines += line.rfind("WEDGE_TRACE:", 0) == 0;
    if (line.rfind("WEDGE_TRACE: dropped ", 0) == 0) dropped = std::string(line.substr(21));
  }
  const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  std::printf(
      "stderr (KIV_WEDGE_TRACE %s): broker standard error a pipe nobody reads; a session prints %zu bytes\n",
      trace ? "set" : "unset", printed);
  std::printf("  delivered %zu bytes, mark %s, exit %s, in %.2f s; broker RSS %s\n", bytes,
              all_out ? "seen" : "NOT seen", exited ? "seen" : "NOT seen", took, mib(st.rss_kib).c_str());
  std::printf(
      "  normal client \"sessions\" during it: %zu answered, median %.1f ms, longest %.1f ms, %d "
      "unanswered\n",
      delays.size(), median(delays) * 1000, longest * 1000, unanswered);
  std::printf("  read from the pipe afterwards: %zu lines (%zu trace lines); last dropped count: %s\n", lines,
              trace_lines, dropped.c_str());
}

void mode_stderr() {
  for (const bool trace : {false, true})
    for (const std::size_t printed : {8000000, 64000000}) stderr_once(trace, printed);
}

// ---- Bounds, in this process ----

double mib_of(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Held {
  double queue = 0, socket = 0, kernel = 0;
};

// Sends `frame`-byte frames (and then `replay` bytes of replies) to a client that never reads, until the
// writer takes no more for a while; then what its queue and its socket hold.
Held unread_client(std::size_t frame, std::size_t replay) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Failed("socketpair");
  auto [r, w] = localsock::Stream(fds[0]).split();
  auto writer = std::make_shared<broker::ConnWriter>(std::move(w));
  localsock::Stream peer(fds[1]);
  const std::string body =
      *frame::Envelope::make("net-stream-data", json::Value{{"data_b64", std::string(frame, 'A')}}).to_json();
  const auto fill = [&] {
    for (int still = 0; still < 5;) {
      std::size_t sent = 0;
      while (writer->send_text(body) && sent < 1024) ++sent;
      still = sent == 0 ? still + 1 : 0;
      std::this_thread::sleep_for(50ms);  // the flusher puts what the socket takes into it
    }
  };
  fill();
  for (std::size_t done = 0; done < replay;) {
    broker::ConnWriter::ReplyScope scope(*writer);
    if (!writer->send_text(body)) {
      std::this_thread::sleep_for(50ms);
      if (!writer->send_text(body)) break;
    }
    done += frame;
  }
  std::this_thread::sleep_for(200ms);
  Held h;
  int unread = 0, outq = 0;
  (void)::ioctl(peer.native_handle(), FIONREAD, &unread);
  (void)::ioctl(fds[0], SIOCOUTQ, &outq);
  h.queue = mib_of(writer->queued_bytes());
  h.socket = mib_of(static_cast<std::uint64_t>(unread));
  h.kernel = mib_of(static_cast<std::uint64_t>(outq));
  writer->close();
  return h;
}

// 120 read streams beside unread data on one connection, their pumps taking 64 KiB chunks while the gate
// lets them and their readers taking nothing: the most the connection holds.
double read_streams_held(int streams) {
  auto gate = std::make_shared<nethost::FlowGate>(nethost::FlowBudgets{});
  auto conn = gate->open_conn("member");
  std::vector<std::shared_ptr<nethost::FlowGate::Stream>> all;
  for (int i = 0; i < 8; ++i) all.push_back(gate->open_stream(conn));  // unread
  for (int i = 0; i < streams; ++i) {
    all.push_back(gate->open_stream(conn));
    gate->set_read(*all.back(), true);
  }
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& st : all) {
      if (!gate->has_room(*st)) continue;
      (void)gate->hold(*st, 65536);
      moved = true;
    }
  }
  const double held = mib_of(gate->host_held());
  for (const auto& st : all) gate->close_stream(*st);
  return held;
}

void mode_bounds() {
  const struct {
    const char* what;
    std::size_t frame, replay;
  } cases[] = {
      {"64 KiB frames", 64 << 10, 0},
      {"1 MiB frames", 1 << 20, 0},
      {"64 KiB frames, then a 16 MiB replay", 64 << 10, 16 << 20},
  };
  std::printf(
      "bounds: one client that reads nothing (median of 3; queue + socket's unread bytes = total; the "
      "kernel's count)\n");
  for (const auto& c : cases) {
    std::vector<double> q, sock, kern, total;
    for (int run = 0; run < 3; ++run) {
      const Held h = unread_client(c.frame, c.replay);
      q.push_back(h.queue);
      sock.push_back(h.socket);
      kern.push_back(h.kernel);
      total.push_back(h.queue + std::max(h.socket, h.kernel));
    }
    std::printf(
        "  %s: queue %.2f MiB, socket %.2f MiB (kernel %.2f), in all %.2f MiB [runs %.2f %.2f %.2f]\n",
        c.what, median3(q), median3(sock), median3(kern), median3(total), total[0], total[1], total[2]);
  }
  std::vector<double> held;
  for (int run = 0; run < 3; ++run) held.push_back(read_streams_held(120));
  std::printf("bounds: 120 read streams beside unread data on one connection hold %.2f MiB (median of 3)\n",
              median3(held));
}

struct Mode {
  const char* name;
  void (*run)();
};

const Mode MODES[] = {{"tasks", mode_tasks},           {"conns", mode_conns},     {"silent", mode_silent},
                      {"frames", mode_frames},         {"viewers", mode_viewers}, {"refused", mode_refused},
                      {"slowreader", mode_slowreader}, {"stderr", mode_stderr},   {"bounds", mode_bounds}};

int usage() {
  std::fprintf(
      stderr,
      "usage: kiv-bench-clients tasks|conns|silent|frames|viewers|refused|slowreader|stderr|bounds|all\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "broker") == 0)
    return run_broker(argv[3], argv[5], std::strtol(argv[7], nullptr, 10));
  if (argc != 2) return usage();
  const std::string want = argv[1];
  platform::init();
  raise_nofile();
  bool any = false;
  int failed = 0;
  for (const Mode& m : MODES) {
    if (want != "all" && want != m.name) continue;
    any = true;
    try {
      m.run();
    } catch (const std::exception& e) {
      std::printf("%s: failed: %s\n", m.name, e.what());
      ++failed;
    }
    std::fflush(stdout);
  }
  if (!any) return usage();
  return failed == 0 ? 0 : 1;
}
