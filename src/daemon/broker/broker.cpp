#include "daemon/broker/broker.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/heap.hpp"
#include "platform/quote.hpp"

namespace kiv::broker {

namespace {

std::uint64_t appends_now() {
  return drain_appends.load(std::memory_order_relaxed);
}

void trace_line(std::string text) {
  // diag::line adds the line feed; the whole line goes out in one write.
  diag::line(text);
}

}  // namespace

// ---- Bind, accept and shutdown
// -----------------------------------------------------------------------------

namespace {

constexpr auto FIRST_ACCEPT_PAUSE = std::chrono::milliseconds(5);
constexpr auto LONGEST_ACCEPT_PAUSE = std::chrono::seconds(1);

// Failures of accept that say the process is short of descriptors or memory for now, not that the
// listener is gone.
bool accept_failure_is_temporary(const IoError& e) {
  return e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM;
}

IoError shut_down_error() {
  return IoError::other("broker shut down");
}

// Runs `f` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

std::size_t parse_max_connections(const std::optional<std::string>& value) {
  const std::size_t fallback = BrokerBounds{}.max_connections;
  if (!value || value->empty()) return fallback;
  std::size_t n = 0;
  const char* end = value->data() + value->size();
  auto [at, ec] = std::from_chars(value->data(), end, n);
  if (ec != std::errc() || at != end || n == 0) return fallback;
  return n;
}

BrokerBounds bounds_from_env() {
  BrokerBounds b;
  b.max_connections = parse_max_connections(env::get_utf8("KIV_MAX_CONNECTIONS"));
  return b;
}

Broker::Broker(localsock::Listener listener, std::shared_ptr<effect::EffectJournal> effects,
               ConnLimits limits, BrokerBounds bounds)
    : socket_path_(listener.path()),
      effects_(std::move(effects)),
      limits_(limits),
      bounds_(std::move(bounds)),
      budget_(bounds_.unfinished_frame_bytes),
      listener_(std::move(listener)) {
  add_command({"brain-restart", Track::None,
               [this](const frame::Envelope&, const ConnWriterRef& w) { return handle_brain_restart(w); }});
}

Broker::~Broker() {
  // Only finished connections can be left: a running one holds a reference. The last reference may be
  // dropped by a connection thread itself, whose handle is then let go instead of joined.
  std::vector<std::thread> left;
  {
    MutexLock lock(conns_mu_);
    left = std::move(finished_);
  }
  for (std::thread& t : left) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

tl::expected<BrokerRef, IoError> Broker::bind(std::string_view name,
                                              const std::filesystem::path& journal_path, ConnLimits limits,
                                              BrokerBounds bounds) {
  heap::keep_heap_for_large_blocks();
  KIV_TRY(auto listener, transport::listen(name));
  KIV_TRY(auto journal, effect::EffectJournal::open(journal_path));
  return std::make_shared<Broker>(std::move(listener), std::move(journal), limits, std::move(bounds));
}

std::size_t Broker::open_connections() {
  MutexLock lock(conns_mu_);
  return conns_.size();
}

void Broker::add_command(Command c) {
  std::string kind = c.kind;
  if (!commands_.emplace(std::move(kind), std::move(c)).second) fatal("a command kind is served twice");
}

void Broker::add_room(Room room) {
  if (accept_started_.load(std::memory_order_relaxed)) fatal("a room was added after the broker started");
  for (Command& c : room.commands) add_command(std::move(c));
  if (room.on_conn_end) conn_end_hooks_.push_back(std::move(room.on_conn_end));
}

const Command* Broker::find_command(std::string_view kind) const {
  auto it = commands_.find(kind);
  return it == commands_.end() ? nullptr : &it->second;
}

void Broker::reap_finished() {
  std::vector<std::thread> done;
  {
    MutexLock lock(conns_mu_);
    done = std::move(finished_);
    finished_.clear();
  }
  for (std::thread& t : done) t.join();
}

void Broker::run_conn(BrokerRef self, std::uint64_t id, localsock::Stream stream) {
  try {
    (void)handle_conn(self, std::move(stream));
  } catch (const std::exception& e) {
    diag::linef("broker connection thread failed: {}", e.what());
  } catch (...) {
    diag::line("broker connection thread failed");
  }
  {
    MutexLock lock(self->conns_mu_);
    auto it = self->conns_.find(id);
    if (it != self->conns_.end()) {
      self->finished_.push_back(std::move(it->second.thread));
      self->conns_.erase(it);  // drops the second stream handle
    }
  }
  self->conns_cv_.notify_all();
}

IoError Broker::accept_loop(BrokerRef self) {
  localsock::Listener* listener = nullptr;
  {
    MutexLock lock(self->conns_mu_);
    if (self->stopping_ || !self->listener_) return shut_down_error();
    ++self->accepting_;
    listener = &*self->listener_;
  }
  ScopeExit leave([&self] {
    {
      MutexLock lock(self->conns_mu_);
      --self->accepting_;
    }
    self->conns_cv_.notify_all();
  });

  self->accept_started_.store(true, std::memory_order_relaxed);
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_ACCEPT_PAUSE);
  bool paused = false;
  bool refusing = false;
  RefusedConns refused(self->bounds_.refusals);
  const auto refuse_now = [&refusing, &refused](localsock::Stream s, std::string_view why) {
    if (!refusing) diag::linef("broker refusing connections while it lasts: {}", why);
    refusing = true;
    refused.refuse(std::move(s), why, std::chrono::steady_clock::now());
  };
  std::vector<pollfd> fds;
  for (;;) {
    // While refused connections are kept, wait for the next connection or for theirs, whichever comes.
    while (refused.held() > 0) {
      fds.assign(1, pollfd{listener->native_handle(), POLLIN, 0});
      refused.poll_fds(fds);
      const auto due = refused.due(std::chrono::steady_clock::now()).value_or(std::chrono::milliseconds(0));
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due).count();
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, INT_MAX)));
      if (r < 0 && errno != EINTR) break;  // the accept says what is wrong
      refused.serve(std::span(fds).subspan(1), std::chrono::steady_clock::now());
      if (r > 0 && fds[0].revents != 0) break;
    }
    auto stream = listener->accept();
    self->reap_finished();
    MutexLock lock(self->conns_mu_);
    if (self->stopping_) return shut_down_error();
    if (!stream) {
      if (!accept_failure_is_temporary(stream.error())) return stream.error();
      if (!paused) diag::linef("broker accept failed, retrying while it lasts: {}", stream.error().message);
      paused = true;
      (void)self->conns_cv_.wait_for(self->conns_mu_, pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
      continue;
    }
    paused = false;
    pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_ACCEPT_PAUSE);
    if (self->conns_.size() >= self->bounds_.max_connections) {
      lock.unlock();
      refuse_now(std::move(*stream), TOO_MANY_CONNECTIONS);
      continue;
    }
    const std::uint64_t id = self->next_conn_++;
    Conn& conn = self->conns_.emplace(id, Conn{std::thread(), *stream}).first->second;
    try {
      // The entry is complete before the thread can reach its own removal: that takes conns_mu_.
      std::function<void()> body = [self, id, s = std::move(*stream)]() mutable {
        run_conn(self, id, std::move(s));
      };
      conn.thread = self->bounds_.start_thread ? self->bounds_.start_thread(std::move(body))
                                               : std::thread(std::move(body));
    } catch (const std::system_error&) {
      localsock::Stream left = std::move(conn.stream);
      self->conns_.erase(id);
      lock.unlock();
      refuse_now(std::move(left), NO_CONNECTION_THREAD);
      continue;
    }
    refusing = false;
  }
}

void Broker::shutdown() {
  std::vector<std::thread> done;
  {
    MutexLock lock(conns_mu_);
    stopping_ = true;
    if (listener_) listener_->shutdown();
    conns_cv_.notify_all();  // ends an accept loop's pause
    while (accepting_ > 0) conns_cv_.wait(conns_mu_);
    listener_.reset();
    const auto me = std::this_thread::get_id();
    auto others_running = [&]() KIV_REQUIRES(conns_mu_) {
      for (const auto& [id, c] : conns_) {
        if (c.thread.get_id() != me) return true;
      }
      return false;
    };
    for (auto& [id, c] : conns_) c.stream.shutdown();
    while (others_running()) conns_cv_.wait(conns_mu_);
    done = std::move(finished_);
    finished_.clear();
  }
  // A connection thread that called shutdown itself is still in conns_, never among these.
  for (std::thread& t : done) t.join();
}

void Broker::install_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  MutexLock lock(restart_mu_);
  if (!restart_flag_) restart_flag_ = std::move(flag);
}

void Broker::send_error(ConnWriter& w, std::string message) {
  w.send(frame::error_envelope(std::move(message)));
}

// ---- The connection loop
// -----------------------------------------------------------------------------------

tl::expected<void, IoError> Broker::handle_conn(BrokerRef self, localsock::Stream stream) {
  auto [read_half, write_half] = std::move(stream).split();
  auto writer = std::make_shared<ConnWriter>(std::move(write_half), self->limits_);
  const bool trace = wedge_trace_enabled();
  if (trace) trace_line(fmt::format("WEDGE_TRACE conn_open drain_appends={}", appends_now()));

  // Requests are read straight from the socket, as their bytes arrive, within the broker's bounds.
  ConnReader reader(read_half.native_handle(), self->budget_, self->bounds_.deadlines);
  KIV_TRY(const auto first, reader.next());
  KIV_TRY(transport::check_hello(first, frame::Role::Brain));
  reader.hello_done();
  if (trace) trace_line(fmt::format("WEDGE_TRACE conn_hello drain_appends={}", appends_now()));

  ConnTracks tracks;

  // Clean-up, on every way out of the loop (a handler that throws included): each room drops what this
  // connection holds there, in the order the rooms were added.
  ScopeExit clean_up([&] {
    // The writer closes first: whatever still holds it (a session's writer thread, a subscription) gets
    // refusals from now on instead of filling a queue nobody will read.
    writer->close();
    for (const auto& hook : self->conn_end_hooks_) {
      try {
        hook(writer, tracks);
      } catch (const std::exception& e) {
        diag::linef("broker connection clean-up failed: {}", e.what());
      } catch (...) {
        diag::line("broker connection clean-up failed");
      }
    }
  });

  for (;;) {
    // A client that does not read its replies is not served more until it does; output queued for it
    // does not hold its requests back.
    writer->wait_replies_sent();
    auto env = reader.next();
    if (!env) break;
    if (trace &&
        (env->kind == "subscribe" || env->kind == "net-stream-subscribe" || env->kind == "endpoint-input")) {
      trace_line(
          fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", env->kind, appends_now()));
    }
    const ConnWriter::ReplyScope replying(*writer);
    const Command* cmd = self->find_command(env->kind);
    if (cmd == nullptr) {
      send_error(*writer, "unknown command kind " + quote::debug_str(env->kind));
      continue;
    }
    auto r = cmd->handler(*env, writer);
    if (!r) {
      send_error(*writer, std::move(r.error()));
      continue;
    }
    switch (cmd->track) {
      case Track::Session:
        if (*r) tracks.sessions.push_back(**r);
        break;
      case Track::Stream:
        if (*r) tracks.streams.push_back(**r);
        break;
      case Track::Presence:
        tracks.presence = true;
        break;
      case Track::None:
        break;
    }
  }
  return {};
}

// ---- The broker's own command
// ----------------------------------------------------------------------------------------

CommandResult Broker::handle_brain_restart(const ConnWriterRef& w) {
  bool honored = false;
  {
    MutexLock lock(restart_mu_);
    if (restart_flag_) {
      restart_flag_->store(true, std::memory_order_seq_cst);
      honored = true;
    }
  }
  w->send(msg::envelope_of("brain-restarted", msg::BrainRestarted{honored}, "BrainRestarted"));
  return std::optional<std::uint64_t>{};
}

}  // namespace kiv::broker
