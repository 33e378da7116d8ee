#include "sync/syncdrive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "net/pullmachine.hpp"
#include "platform/utf8.hpp"
#include "store/syncimport.hpp"

namespace kiv::syncdrive {

namespace fs = std::filesystem;
using brain::BrainClient;
using brain::BrainEvent;
using sync::SyncPullReport;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

tl::expected<void, IoError> send_line(BrainClient& client, std::uint64_t stream_id, std::string_view line,
                                      bool finish) {
  auto sent = client.net_stream_send(stream_id, bytes_of(line), std::nullopt, finish);
  if (!sent) return tl::unexpected(sent.error());
  return {};
}

// The last record goes like the others, without an operation id, so no journal sync stands between it
// and the wire; the reply to the stream listing asked right after it says the broker has handed it to
// the host, as it serves one connection's requests in order (a failed send's "error" comes first).
tl::expected<void, IoError> send_last_line(BrainClient& client, std::uint64_t stream_id,
                                           std::string_view line) {
  if (auto sent = send_line(client, stream_id, line, true); !sent) return sent;
  auto listed = client.net_streams();
  if (!listed) return tl::unexpected(listed.error());
  return {};
}

tl::expected<void, IoError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return tl::unexpected(IoError(kind_of_errno(ec.value()),
                                  fmt::format("create {}: {}", dir.string(), ec.message()), ec.value()));
  return {};
}

IoError file_error(std::string_view what, const fs::path& p) {
  int err = errno;
  IoError e = IoError::from_errno(err);
  e.message = fmt::format("{} {}: {}", what, p.string(), e.message);
  return e;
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
  // Errors: close(2)'s.
  tl::expected<void, IoError> close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return tl::unexpected(file_error("close", path_));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

tl::expected<void, IoError> write_all_at(int fd, const std::uint8_t* data, std::size_t len,
                                         std::uint64_t offset, const fs::path& p) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(file_error("write", p));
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

}  // namespace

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
  namespace sm = servemachine;
  if (!client.threaded()) client.start_reader_thread();
  if (auto s = client.net_stream_subscribe(stream_id, from_seq); !s) return tl::unexpected(s.error());

  sm::ServeMachine machine(std::string(origin), gate, sm::Limits{options.request_wait}, brain::Clock::now());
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

  std::optional<Scratch> scratch;
  const auto& bs = store.branch_store();
  // The bundle's last chunk waits for the line after it, so both go in one send: the requester has the
  // whole answer a round trip sooner.
  std::string held_back;
  const auto flush = [&]() -> tl::expected<void, IoError> {
    if (held_back.empty()) return {};
    auto sent = send_line(client, stream_id, held_back, false);
    held_back.clear();
    return sent;
  };
  // Actions run in order; bundling and streaming add the machine's next ones.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    sm::Action action = std::move(actions[i]);
    if (auto* send = std::get_if<sm::Send>(&action)) {
      if (!held_back.empty()) {
        send->line.insert(0, held_back);
        held_back.clear();
      }
      auto sent = send->last ? send_last_line(client, stream_id, send->line)
                             : send_line(client, stream_id, send->line, send->close);
      if (!sent) return tl::unexpected(sent.error());
    } else if (auto* bundle = std::get_if<sm::Bundle>(&action)) {
      if (auto d = create_dirs(scratch_dir); !d) return tl::unexpected(d.error());
      scratch.emplace(serve_file(scratch_dir, machine.sync_id()));
      for (auto& next : machine.on_bundled(bs.bundle_create(scratch->path(), bundle->items)))
        actions.push_back(std::move(next));
    } else if (std::holds_alternative<sm::Stream>(action)) {
      // Through one buffer: the bundle is never held whole.
      const fs::path& file = scratch->path();
      scratch->set_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (scratch->fd() < 0) return tl::unexpected(file_error("open", file));
      struct stat st {};
      if (::fstat(scratch->fd(), &st) != 0) return tl::unexpected(file_error("stat", file));
      machine.on_opened(static_cast<std::uint64_t>(st.st_size));
      std::vector<std::uint8_t> buf(sync::CHUNK_BYTES);
      for (;;) {
        ssize_t n = ::read(scratch->fd(), buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(file_error("read", file));
        }
        if (n == 0) break;
        auto chunk = machine.on_read({buf.data(), static_cast<std::size_t>(n)});
        if (auto s = flush(); !s) return tl::unexpected(s.error());
        held_back = std::move(chunk.line);
      }
      scratch.reset();
      for (auto& next : machine.on_read_end()) actions.push_back(std::move(next));
    } else if (auto* end = std::get_if<sm::End>(&action)) {
      if (auto s = flush(); !s) return tl::unexpected(s.error());
      return std::move(end->outcome);
    } else if (auto* fail = std::get_if<sm::Fail>(&action)) {
      if (auto s = flush(); !s) return tl::unexpected(s.error());
      return tl::unexpected(std::move(fail->error));
    }
  }
  return tl::unexpected(IoError::other("sync serve ended without an outcome"));
}

tl::expected<SyncPullReport, IoError> sync_pull(BrainClient& client, std::uint64_t conn_id,
                                                const std::vector<std::string>& refs, std::uint64_t op_id,
                                                const contextstore::ContextStore& store,
                                                const fs::path& scratch_dir, const PullOptions& options) {
  namespace pm = pullmachine;
  if (!client.threaded()) client.start_reader_thread();
  auto opened = client.net_stream_open(conn_id, op_id);
  if (!opened) return tl::unexpected(opened.error());
  const std::uint64_t stream_id = opened->stream_id;
  if (auto s = client.net_stream_subscribe(stream_id, 0); !s) return tl::unexpected(s.error());
  const std::string sync_id = fmt::format("pull-{}", op_id);

  const auto& bs = store.branch_store();
  std::map<std::string, std::string> have_tips;
  for (const auto& ref : refs) {
    auto tip = bs.tip(ref);
    if (!tip) return tl::unexpected(tip.error());
    if (*tip) have_tips[ref] = **tip;
  }
  pm::Limits limits;
  // The client's reply timeout, when it has one, is the idle bound.
  const auto now = brain::Clock::now();
  const brain::Deadline reply = client.reply_deadline();
  limits.idle = reply ? *reply - now : brain::Clock::duration(options.idle_limit);
  limits.max_bundle_bytes = options.max_bundle_bytes;
  pm::PullMachine machine(sync_id, refs, std::move(have_tips), limits, now);
  if (auto s = send_line(client, stream_id, machine.request_line(), true); !s)
    return tl::unexpected(s.error());

  if (auto d = create_dirs(scratch_dir); !d) return tl::unexpected(d.error());
  Scratch scratch(scratch_dir / fmt::format("recv-{}.bundle", sanitize_id(sync_id)));
  const fs::path& file = scratch.path();
  scratch.set_fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (scratch.fd() < 0) return tl::unexpected(file_error("create", file));

  for (;;) {
    auto ev = client.next_event_until(machine.deadline());
    if (!ev) return tl::unexpected(ev.error());
    std::vector<pm::Action> actions;
    if (ev->is<BrainEvent::NetStreamEof>()) {
      if (ev->as<BrainEvent::NetStreamEof>().stream_id != stream_id) continue;
      actions = machine.on_eof();
    } else if (ev->is<BrainEvent::Error>()) {
      return tl::unexpected(IoError::other(ev->as<BrainEvent::Error>().message));
    } else if (ev->is<BrainEvent::NetStreamData>()) {
      const auto& data = ev->as<BrainEvent::NetStreamData>();
      if (data.stream_id != stream_id) continue;
      actions = machine.on_data(data.data, brain::Clock::now());
    }
    for (auto& action : actions) {
      if (const auto* w = std::get_if<pm::WriteChunk>(&action)) {
        if (auto r = write_all_at(scratch.fd(), w->bytes.data(), w->bytes.size(), w->offset, file); !r)
          return tl::unexpected(r.error());
      } else if (auto* fail = std::get_if<pm::Fail>(&action)) {
        return tl::unexpected(std::move(fail->error));
      } else if (std::holds_alternative<pm::Finish>(action)) {
        return std::move(machine.report());
      } else if (const auto* imp = std::get_if<pm::Import>(&action)) {
        if (auto c = scratch.close(); !c) return tl::unexpected(c.error());
        auto applied = syncimport::import_and_merge(store, file, imp->wanted, imp->merge);
        if (!applied) return tl::unexpected(applied.error());
        SyncPullReport report = std::move(machine.report());
        for (auto& a : *applied) report.applied.push_back(std::move(a));
        return report;
      }
    }
  }
}

}  // namespace kiv::syncdrive
