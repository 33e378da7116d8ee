#include "sync/syncdrive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "net/pullmachine.hpp"
#include "platform/bytes.hpp"
#include "platform/utf8.hpp"
#include "store/gitrun.hpp"
#include "store/syncimport.hpp"

namespace kiv::syncdrive {

namespace fs = std::filesystem;
using brain::BrainClient;
using brain::BrainEvent;
using sync::SyncPullReport;

namespace {

tl::expected<void, IoError> send_line(BrainClient& client, std::uint64_t stream_id, std::string_view line,
                                      bool finish) {
  KIV_TRY(client.net_stream_send(stream_id, bytes_of(line), std::nullopt, finish));
  return {};
}

// The last record goes like the others, without an operation id, so no journal sync stands between it
// and the wire; the reply to the stream listing asked right after it says the broker has handed it to
// the host, as it serves one connection's requests in order (a failed send's "error" comes first). On
// a slow link that reply waits for the sends queued ahead of the last one, so it is not held to the
// client's reply timeout: the host's send bound ends the wait once nothing moves and the peer is silent.
tl::expected<void, IoError> send_last_line(BrainClient& client, std::uint64_t stream_id,
                                           std::string_view line) {
  KIV_TRY(send_line(client, stream_id, line, true));
  const auto reply_timeout = client.reply_timeout();
  client.set_reply_timeout(std::nullopt);
  auto listed = client.net_streams();
  client.set_reply_timeout(reply_timeout);
  KIV_TRY(std::move(listed));
  return {};
}

// A scratch bundle, removed however its pull or serve ends (a failure to remove is ignored).
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }
  // Keeps the claim's lock (storeheal::claim_scratch) until the file is gone.
  void hold(process::Fd claim) { claim_ = std::move(claim); }
  // Errors: close(2)'s.
  tl::expected<void, IoError> close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return tl::unexpected(IoError::at_path("close", path_, errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  process::Fd claim_;  // released after the destructor has removed the file
};

tl::expected<void, IoError> write_all_at(int fd, const std::uint8_t* data, std::size_t len,
                                         std::uint64_t offset, const fs::path& p) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::at_path("write", p, errno));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A name no other serve uses, in this process or another: two requesters may choose one sync id.
fs::path serve_file(const fs::path& dir, std::string_view sync_id) {
  static std::atomic<std::uint64_t> next{0};
  return dir / fmt::format("serve-{}-{}-{}.bundle", sanitize_id(sync_id), ::getpid(),
                           next.fetch_add(1, std::memory_order_relaxed));
}

namespace sm = servemachine;

// The serve's first actions: those the request gives, or the stream's end, or the wait's limit.
tl::expected<std::vector<sm::Action>, IoError> await_request(BrainClient& client, std::uint64_t stream_id,
                                                             sm::ServeMachine& machine) {
  std::vector<sm::Action> actions;
  while (actions.empty()) {
    auto ev = client.next_event_until(machine.deadline());
    if (!ev) {
      if (ev.error().kind != IoErrorKind::TimedOut) return tl::unexpected(ev.error());
      actions = machine.on_timeout();
    } else if (ev->is<BrainEvent::NetStreamData>()) {
      const auto& d = ev->as<BrainEvent::NetStreamData>();
      if (d.stream_id == stream_id) actions = machine.on_data(d.data);
    } else if (ev->is<BrainEvent::NetStreamEof>()) {
      if (ev->as<BrainEvent::NetStreamEof>().stream_id == stream_id) actions = machine.on_eof();
    } else if (ev->is<BrainEvent::Error>()) {
      return tl::unexpected(IoError::other(ev->as<BrainEvent::Error>().message));
    }
  }
  return actions;
}

// The serve's sends. The bundle's last chunk waits for the line after it, so both go in one send: the
// requester has the whole answer a round trip sooner.
class ServeSender {
 public:
  ServeSender(BrainClient& client, std::uint64_t stream_id) : client_(client), stream_id_(stream_id) {}

  tl::expected<void, IoError> send(sm::Send& send) {
    if (!held_back_.empty()) {
      send.line.insert(0, held_back_);
      held_back_.clear();
    }
    return send.last ? send_last_line(client_, stream_id_, send.line)
                     : send_line(client_, stream_id_, send.line, send.close);
  }
  // Sends what is held back, then holds `line`.
  tl::expected<void, IoError> hold(std::string line) {
    KIV_TRY(flush());
    held_back_ = std::move(line);
    return {};
  }
  tl::expected<void, IoError> flush() {
    if (held_back_.empty()) return {};
    auto sent = send_line(client_, stream_id_, held_back_, false);
    held_back_.clear();
    return sent;
  }

 private:
  BrainClient& client_;
  const std::uint64_t stream_id_;
  std::string held_back_;
};

// Streams the scratch bundle through one buffer, so it is never held whole.
tl::expected<void, IoError> stream_bundle(Scratch& scratch, sm::ServeMachine& machine, ServeSender& out) {
  const fs::path& file = scratch.path();
  scratch.set_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (scratch.fd() < 0) return tl::unexpected(IoError::at_path("open", file, errno));
  struct stat st {};
  if (::fstat(scratch.fd(), &st) != 0) return tl::unexpected(IoError::at_path("stat", file, errno));
  machine.on_opened(static_cast<std::uint64_t>(st.st_size));
  std::vector<std::uint8_t> buf(sync::CHUNK_BYTES);
  for (;;) {
    ssize_t n = ::read(scratch.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::at_path("read", file, errno));
    }
    if (n == 0) return {};
    KIV_TRY(out.hold(machine.on_read({buf.data(), static_cast<std::size_t>(n)}).line));
  }
}

// Streams the bundle as git writes it, one chunk at a time: git waits on its pipe while a send waits for
// room. The result is git's: a failed send ends the serve at once (git is ended with it), while a git
// that fails or stalls is the bundle's failure, told to the requester.
tl::expected<tl::expected<void, IoError>, IoError> stream_piped(branchstore::BundleStream& bundle,
                                                                sm::ServeMachine& machine, ServeSender& out) {
  std::vector<std::uint8_t> buf(sync::CHUNK_BYTES);
  for (;;) {
    auto n = bundle.read(buf);
    if (!n) return tl::expected<void, IoError>(tl::unexpected(std::move(n.error())));
    if (*n > 0) KIV_TRY(out.hold(machine.on_read({buf.data(), *n}).line));
    if (*n < buf.size()) return bundle.finish();
  }
}

// The peer at the far end of the stream, by the id the broker's listing gives it; the connection's id
// when the listing does not say.
std::string peer_of(BrainClient& client, std::uint64_t stream_id, std::uint64_t conn_id) {
  if (auto rows = client.net_streams()) {
    for (const auto& row : *rows) {
      if (row.stream_id == stream_id && !row.remote_id_hex.empty()) return row.remote_id_hex;
    }
  }
  return fmt::format("on connection {}", conn_id);
}

// The peer's id when the host says, within `wait`, that the connection went. The presence log keeps its
// latest events and replays them to a new subscriber, so one that came before the question is heard too.
std::optional<std::string> connection_lost(BrainClient& client, std::uint64_t conn_id,
                                           std::chrono::milliseconds wait) {
  if (!client.net_presence_subscribe(0)) return std::nullopt;
  const auto until = brain::Clock::now() + wait;
  for (;;) {
    auto ev = client.next_event_until(until);
    if (!ev) return std::nullopt;
    if (!ev->is<BrainEvent::NetPresence>()) continue;
    const auto& p = ev->as<BrainEvent::NetPresence>();
    if (p.conn_id == conn_id && p.kind == "disconnected") return p.remote_id_hex;
  }
}

}  // namespace

std::string lost_text(std::string_view peer) {
  return fmt::format("sync pull from peer {}: the connection was lost before the bundle was complete", peer);
}

std::string idle_text(std::string_view peer, std::chrono::nanoseconds idle) {
  return fmt::format("sync pull from peer {}: nothing new of the bundle for {}, the pull's idle limit", peer,
                     gitrun::compact_duration(idle));
}

std::string sanitize_id(std::string_view id) {
  // Character by character: a multi-byte character (or an invalid sequence, read as U+FFFD) gives one "_".
  const std::string text = utf8::lossy(id);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto cp = utf8::next(text, pos)) {
    const char32_t c = *cp;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

tl::expected<SyncServeOutcome, IoError> serve_sync_pull(BrainClient& client, std::uint64_t stream_id,
                                                        std::string_view origin, std::uint64_t from_seq,
                                                        const contextstore::ContextStore& store,
                                                        const share::SyncGate& gate,
                                                        const fs::path& scratch_dir,
                                                        const ServeOptions& options) {
  if (!client.threaded()) client.start_reader_thread();
  KIV_TRY(client.net_stream_subscribe(stream_id, from_seq));
  sm::ServeMachine machine(std::string(origin), gate, sm::Limits{options.request_wait}, brain::Clock::now());
  KIV_TRY(std::vector<sm::Action> actions, await_request(client, stream_id, machine));

  std::optional<Scratch> scratch;
  std::optional<branchstore::BundleStream> piped;
  ServeSender out(client, stream_id);
  // Actions run in order; bundling and streaming add the machine's next ones.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    sm::Action action = std::move(actions[i]);
    std::vector<sm::Action> next;
    if (auto* send = std::get_if<sm::Send>(&action)) {
      // A failed send names the peer the serve was for and the host's cause.
      if (auto sent = out.send(*send); !sent)
        return tl::unexpected(IoError(
            sent.error().kind, fmt::format("sync serve to peer {}: {}", origin, sent.error().message)));
    } else if (auto* bundle = std::get_if<sm::Bundle>(&action)) {
      // The usual pull goes out as git writes it; anything else is made whole in a scratch file first.
      auto streamed = store.branch_store().bundle_stream(bundle->items);
      if (!streamed) {
        next = machine.on_bundled(tl::unexpected(std::move(streamed.error())));
      } else if (*streamed) {
        piped = std::move(*streamed);
        next = machine.on_bundled(piped->branches());
      } else {
        KIV_TRY(create_dirs(scratch_dir));
        scratch.emplace(serve_file(scratch_dir, machine.sync_id()));
        next = machine.on_bundled(store.branch_store().bundle_create(scratch->path(), bundle->items, false));
      }
    } else if (std::holds_alternative<sm::Stream>(action)) {
      if (piped) {
        KIV_TRY(auto written, stream_piped(*piped, machine, out));
        piped.reset();
        next = machine.on_stream_end(written);
      } else {
        KIV_TRY(stream_bundle(*scratch, machine, out));
        scratch.reset();
        next = machine.on_read_end();
      }
    } else if (auto* end = std::get_if<sm::End>(&action)) {
      KIV_TRY(out.flush());
      return std::move(end->outcome);
    } else if (auto* fail = std::get_if<sm::Fail>(&action)) {
      KIV_TRY(out.flush());
      return tl::unexpected(std::move(fail->error));
    }
    for (auto& a : next) actions.push_back(std::move(a));
  }
  return tl::unexpected(IoError::other("sync serve ended without an outcome"));
}

tl::expected<SyncPullReport, IoError> sync_pull(BrainClient& client, std::uint64_t conn_id,
                                                const std::vector<std::string>& refs, std::uint64_t op_id,
                                                const contextstore::ContextStore& store,
                                                const fs::path& scratch_dir, const PullOptions& options) {
  namespace pm = pullmachine;
  if (!client.threaded()) client.start_reader_thread();
  KIV_TRY(const auto opened, client.net_stream_open(conn_id, op_id));
  const std::uint64_t stream_id = opened.stream_id;
  // Asked before subscribing, while the stream's record is sure to be listed (it keeps for its reader
  // what comes meanwhile): a reply's wait reads past events, so the peer's first records, which may come
  // as soon as the request has gone, would be lost in it, and an "error" ending the stream would pass for
  // the listing's failure. A failure names the peer by it.
  const std::string peer = peer_of(client, stream_id, conn_id);
  KIV_TRY(client.net_stream_subscribe(stream_id, 0));
  const std::string sync_id = fmt::format("pull-{}", op_id);

  const auto& bs = store.branch_store();
  std::map<std::string, std::string> have_tips;
  for (const auto& ref : refs) {
    KIV_TRY(auto tip, bs.tip(ref));
    if (tip) have_tips[ref] = std::move(*tip);
  }
  pm::Limits limits;
  // The client's reply timeout, when it has one, is the idle bound.
  const auto now = brain::Clock::now();
  const brain::Deadline reply = client.reply_deadline();
  limits.idle = reply ? *reply - now : brain::Clock::duration(options.idle_limit);
  limits.max_bundle_bytes = options.max_bundle_bytes;
  pm::PullMachine machine(sync_id, refs, std::move(have_tips), limits, now);
  KIV_TRY(send_line(client, stream_id, machine.request_line(), true));

  KIV_TRY(create_dirs(scratch_dir));
  const fs::path recv_file = scratch_dir / fmt::format("recv-{}.bundle", sanitize_id(sync_id));
  // Claimed before the Scratch exists: a name a live pull holds is that pull's to remove.
  KIV_TRY(auto claim, storeheal::claim_scratch(recv_file));
  Scratch scratch(recv_file);
  const fs::path& file = scratch.path();
  scratch.set_fd(::fcntl(claim.get(), F_DUPFD_CLOEXEC, 0));
  if (scratch.fd() < 0) return tl::unexpected(IoError::at_path("create", file, errno));
  scratch.hold(std::move(claim));

  for (;;) {
    auto next = client.next_event_until(machine.deadline());
    if (!next) {
      if (next.error().kind == IoErrorKind::TimedOut && brain::Clock::now() >= machine.deadline()) {
        return tl::unexpected(
            IoError(IoErrorKind::TimedOut,
                    idle_text(peer, std::chrono::round<std::chrono::milliseconds>(limits.idle))));
      }
      return tl::unexpected(std::move(next.error()));
    }
    const auto& ev = *next;
    std::vector<pm::Action> actions;
    if (ev.is<BrainEvent::NetStreamEof>()) {
      if (ev.as<BrainEvent::NetStreamEof>().stream_id != stream_id) continue;
      actions = machine.on_eof();
      if (!actions.empty() && std::holds_alternative<pm::Fail>(actions.front())) {
        if (auto lost = connection_lost(client, conn_id, options.loss_wait))
          return tl::unexpected(IoError(IoErrorKind::ConnectionReset, lost_text(*lost)));
        // The peer ended its half early while the connection stays: the text says whose stream it was.
        const IoError& early = std::get<pm::Fail>(actions.front()).error;
        return tl::unexpected(
            IoError(early.kind, fmt::format("sync pull from peer {}: {}", peer, early.message)));
      }
    } else if (ev.is<BrainEvent::Error>()) {
      // The stream ended with an error ahead of its end: the connection went, or it stays and the
      // peer reset the stream or went silent. Either way the text names the peer.
      if (auto lost = connection_lost(client, conn_id, options.loss_wait))
        return tl::unexpected(IoError(IoErrorKind::ConnectionReset, lost_text(*lost)));
      return tl::unexpected(IoError::other(
          fmt::format("sync pull from peer {}: {}", peer, ev.as<BrainEvent::Error>().message)));
    } else if (ev.is<BrainEvent::NetStreamData>()) {
      const auto& data = ev.as<BrainEvent::NetStreamData>();
      if (data.stream_id != stream_id) continue;
      actions = machine.on_data(data.data, brain::Clock::now());
    }
    for (auto& action : actions) {
      if (const auto* w = std::get_if<pm::WriteChunk>(&action)) {
        KIV_TRY(write_all_at(scratch.fd(), w->bytes.data(), w->bytes.size(), w->offset, file));
      } else if (auto* fail = std::get_if<pm::Fail>(&action)) {
        return tl::unexpected(std::move(fail->error));
      } else if (std::holds_alternative<pm::Finish>(action)) {
        return std::move(machine.report());
      } else if (const auto* imp = std::get_if<pm::Import>(&action)) {
        KIV_TRY(scratch.close());
        KIV_TRY(const auto turn, storeturn::StoreTurn::take(bs, options.turn_wait, options.heal));
        (void)storeheal::heal_scratch(scratch_dir);
        KIV_TRY(auto applied, syncimport::import_and_merge(store, file, imp->wanted, imp->merge));
        SyncPullReport report = std::move(machine.report());
        for (auto& a : applied) report.applied.push_back(std::move(a));
        return report;
      }
    }
  }
}

}  // namespace kiv::syncdrive
