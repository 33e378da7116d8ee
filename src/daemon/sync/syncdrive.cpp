/*
 * Runs both ends of a branch pull as an exchange of JSON-line records on one broker stream. The
 * serving end waits for a request, sorts its refs by visibility, has the branch store write a
 * bundle file and sends that file as chunks carrying their file offset. The pulling end sends one
 * request with the tips it holds, writes each chunk at its offset and, on the closing record,
 * checks the size, imports the bundle and merges. Nothing outlives a call except what the store
 * keeps; progress sits in locals and in a scratch file named after the sync id.
 */
#include "daemon/sync/syncdrive.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "net/ndjson.hpp"
#include "platform/base64.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/syncmerge.hpp"

namespace kiv::syncdrive {

namespace fs = std::filesystem;
using brain::BrainClient;
using brain::BrainEvent;
using sync::Chunk;
using sync::CHUNK_BYTES;
using sync::debug_list;
using sync::Deny;
using sync::DENY_MESSAGE;
using sync::Done;
using sync::Err;
using sync::Request;
using sync::SyncPullReport;
using sync::SyncRecord;

namespace {

// The span borrows the characters, so the string must outlive the send; callers keep the encoded
// line in a local for that reason.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `finish` ends our sending direction with this record. The serve passes false for refusals and
// chunks, the pull passes true for its single request.
tl::expected<void, IoError> send_record(BrainClient& client, std::uint64_t stream_id, const SyncRecord& rec,
                                        bool finish) {
  std::string line = encode_record(rec);
  auto sent = client.net_stream_send(stream_id, bytes_of(line), std::nullopt, finish);
  if (!sent) return tl::unexpected(sent.error());
  return {};
}

// The last record goes with an operation id, so the broker's "net-sent" says the host really sent it.
tl::expected<void, IoError> send_last_record(BrainClient& client, std::uint64_t stream_id,
                                             const SyncRecord& rec) {
  std::string line = encode_record(rec);
  std::uint64_t op_id = 0;
  randombytes_buf(&op_id, sizeof op_id);
  // The shift leaves 0 to 2^63-1 and the addition makes that 1 to 2^63, so the sum cannot wrap
  // back to 0.
  op_id = (op_id >> 1) + 1;  // never 0
  auto sent = client.net_stream_send(stream_id, bytes_of(line), op_id, true);
  if (!sent) return tl::unexpected(sent.error());
  return {};
}

IoError line_too_long(const ndjson::NdjsonLines& lines) {
  return IoError(IoErrorKind::InvalidData, fmt::format("sync line longer than {} bytes", lines.max_line()));
}

// The error_code overload does not throw and its result is dropped, so a failed cleanup never
// replaces the outcome the caller is about to return.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A directory that already exists is no error, so each call can run this without checking first.
tl::expected<void, IoError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return tl::unexpected(IoError(kind_of_errno(ec.value()),
                                  fmt::format("create {}: {}", dir.string(), ec.message()), ec.value()));
  return {};
}

// Call it directly after the failed system call: errno is copied first because the formatting
// below may change it.
IoError file_error(std::string_view what, const fs::path& p) {
  int err = errno;
  IoError e = IoError::from_errno(err);
  e.message = fmt::format("{} {}: {}", what, p.string(), e.message);
  return e;
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership so that the caller closes the descriptor itself, early or with the result
  // checked, and the destructor does not close it a second time.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Repeats until every byte is written, since pwrite may take less than asked: if 20000 of 32768
// bytes at offset 65536 go out, the next round writes 12768 at 85536. The explicit offset means
// chunks need not arrive in file order.
tl::expected<void, IoError> write_all_at(int fd, const std::uint8_t* data, std::size_t len,
                                         std::uint64_t offset, const fs::path& p) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(file_error("write", p));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Turns a duration into a fixed instant, so a loop that waits on it several times does not start
// the clock again.
brain::Deadline after(std::chrono::milliseconds d) {
  return brain::Clock::now() + d;
}

}  // namespace

// The visitor needs one overload per alternative; a new outcome without one fails to compile.
std::string SyncServeOutcome::debug() const {
  struct V {
    std::string operator()(const Sent& s) const {
      return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", s.bytes, debug_list(s.refs),
                         debug_list(s.denied));
    }
    std::string operator()(const UpToDate& u) const {
      return fmt::format("UpToDate {{ denied: {} }}", debug_list(u.denied));
    }
    std::string operator()(const Failed& f) const {
      return fmt::format("Failed({})", quote::debug_str(f.text));
    }
    std::string operator()(const Detached&) const { return "Detached"; }
  };
  return std::visit(V{}, value);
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
    // Kept characters are ASCII, so narrowing to char loses nothing.
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

branchstore::BundleItem pull_item_with_have(std::string_view branch,
                                            const std::map<std::string, std::string>& have) {
  branchstore::BundleItem item{std::string(branch), std::nullopt};
  // Looks up through the item's own string because the map's default comparison needs a
  // std::string key, not a view. Without a match known_tip stays empty.
  auto it = have.find(item.branch);
  if (it != have.end()) item.known_tip = it->second;
  return item;
}

// A bundle that cannot be made is an outcome (Failed), reported to the requester too; transport
// and scratch file trouble is returned as an error.
tl::expected<SyncServeOutcome, IoError> serve_sync_pull(BrainClient& client, std::uint64_t stream_id,
                                                        std::string_view origin, std::uint64_t from_seq,
                                                        const contextstore::ContextStore& store,
                                                        const share::SyncGate& gate,
                                                        const fs::path& scratch_dir,
                                                        const ServeOptions& options) {
  if (!client.threaded()) client.start_reader_thread();
  if (auto s = client.net_stream_subscribe(stream_id, from_seq); !s) return tl::unexpected(s.error());

  // 1. The request: the first one among the records of this stream, whatever came before it.
  ndjson::NdjsonLines lines;
  std::optional<Request> request;
  // Set once before the loop, so unrelated events do not extend the wait: after 29 s of them, 1 s
  // of the default 30 s is left.
  const brain::Deadline deadline = after(options.request_wait);
  while (!request) {
    auto ev = client.next_event_until(deadline);
    if (!ev) {
      if (ev.error().kind == IoErrorKind::TimedOut)
        return tl::unexpected(IoError(
            IoErrorKind::TimedOut, fmt::format("no sync request within {}ms", options.request_wait.count())));
      return tl::unexpected(ev.error());
    }
    if (ev->is<BrainEvent::NetStreamData>()) {
      const auto& d = ev->as<BrainEvent::NetStreamData>();
      // The client can deliver events of other streams; they are passed over here and in the
      // end-of-stream branch.
      if (d.stream_id != stream_id) continue;
      for (auto& rec : lines.push(d.data)) {
        // The first request wins, and records behind it in the same batch are dropped.
        if (rec.is<Request>()) {
          request = std::get<Request>(std::move(rec.value));
          break;
        }
      }
      // Checked only while no request was found, so a request decoded ahead of an over-long line
      // is still served.
      if (!request && lines.overflowed()) return tl::unexpected(line_too_long(lines));
    } else if (ev->is<BrainEvent::NetStreamEof>()) {
      if (ev->as<BrainEvent::NetStreamEof>().stream_id != stream_id) continue;
      // The requester ended its side without asking for anything. An empty finishing send ends
      // ours as well, and the call succeeds as Detached.
      auto sent = client.net_stream_send(stream_id, {}, std::nullopt, true);
      if (!sent) return tl::unexpected(sent.error());
      return SyncServeOutcome{SyncServeOutcome::Detached{}};
    } else if (ev->is<BrainEvent::Error>()) {
      return tl::unexpected(IoError::other(ev->as<BrainEvent::Error>().message));
    }
  }
  const std::string& sync_id = request->sync_id;

  // 2. Visibility, in request order.
  std::vector<std::string> visible, denied;
  // Both operands are lvalues, so the conditional picks one of the two vectors itself and the push
  // lands in it.
  for (const auto& ref : request->refs)
    (share::is_ref_visible(gate, ref, origin) ? visible : denied).push_back(ref);
  // The refusal goes out before the bundle and leaves the stream open, because the visible refs
  // are still to be answered.
  if (!denied.empty()) {
    if (auto s = send_record(client, stream_id, SyncRecord{Deny{sync_id, denied, DENY_MESSAGE}}, false); !s)
      return tl::unexpected(s.error());
  }

  // 3. The bundle. The store skips a branch the requester already holds at or past our tip (git refuses
  // a bundle that would be empty).
  const auto& bs = store.branch_store();
  std::vector<branchstore::BundleItem> items;
  for (const auto& ref : visible) items.push_back(pull_item_with_have(ref, request->have_tips));
  if (auto d = create_dirs(scratch_dir); !d) return tl::unexpected(d.error());
  // The sync id is chosen by the requester, so it is reduced to plain characters before it joins a
  // path: "../x" gives "serve-___x.bundle", which stays inside the scratch directory.
  const fs::path file = scratch_dir / fmt::format("serve-{}.bundle", sanitize_id(sync_id));
  auto bundled = bs.bundle_create(file, items);
  if (!bundled) {
    const std::string text = bundled.error().message;
    if (auto s = send_last_record(client, stream_id, SyncRecord{Err{sync_id, "bundle failed: " + text}}); !s)
      return tl::unexpected(s.error());
    return SyncServeOutcome{SyncServeOutcome::Failed{text}};
  }
  // No refs in the bundle means there is nothing to transfer. A Done with total 0 tells the puller
  // to skip the import.
  if (bundled->empty()) {
    if (auto s = send_last_record(client, stream_id, SyncRecord{Done{sync_id, 0, {}}}); !s)
      return tl::unexpected(s.error());
    return SyncServeOutcome{SyncServeOutcome::UpToDate{denied}};
  }

  // 4. Stream the file through one buffer.
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return tl::unexpected(file_error("open", file));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return tl::unexpected(file_error("stat", file));
  // This size travels in Done, where the puller compares it with the length of the file it wrote.
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // The chunk size counts raw bytes; base64 makes four characters of every three, so the record
  // lines are longer.
  std::vector<std::uint8_t> buf(CHUNK_BYTES);
  std::uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(file_error("read", file));
    }
    if (n == 0) break;
    // The offset is where this read began. A short read only makes a smaller chunk, because the
    // next offset advances by the bytes actually read.
    Chunk c{sync_id, offset,
            base64::b64_encode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))};
    if (auto s = send_record(client, stream_id, SyncRecord{std::move(c)}, false); !s)
      return tl::unexpected(s.error());
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(in.release());
  // All chunks have been sent by now, so the file is no longer needed for the closing record.
  remove_quietly(file);
  if (auto s = send_last_record(client, stream_id, SyncRecord{Done{sync_id, total, *bundled}}); !s)
    return tl::unexpected(s.error());
  return SyncServeOutcome{SyncServeOutcome::Sent{total, *bundled, denied}};
}

tl::expected<SyncPullReport, IoError> sync_pull(BrainClient& client, std::uint64_t conn_id,
                                                const std::vector<std::string>& refs, std::uint64_t op_id,
                                                const contextstore::ContextStore& store,
                                                const fs::path& scratch_dir, const PullOptions& options) {
  if (!client.threaded()) client.start_reader_thread();
  auto opened = client.net_stream_open(conn_id, op_id);
  if (!opened) return tl::unexpected(opened.error());
  const std::uint64_t stream_id = opened->stream_id;
  if (auto s = client.net_stream_subscribe(stream_id, 0); !s) return tl::unexpected(s.error());
  // Derived from the operation id, so 7 gives "pull-7"; replies carrying another id are ignored
  // below.
  const std::string sync_id = fmt::format("pull-{}", op_id);

  const auto& bs = store.branch_store();
  Request req{sync_id, refs, {}};
  for (const auto& ref : refs) {
    auto tip = bs.tip(ref);
    // Three cases: the lookup failed, the branch does not exist here (an empty optional, left out
    // of have_tips), or it has a tip to announce.
    if (!tip) return tl::unexpected(tip.error());
    if (*tip) req.have_tips[ref] = **tip;
  }
  // The request is all this side sends, so it also finishes our direction; the replies still
  // arrive on the stream.
  if (auto s = send_record(client, stream_id, SyncRecord{std::move(req)}, true); !s)
    return tl::unexpected(s.error());

  if (auto d = create_dirs(scratch_dir); !d) return tl::unexpected(d.error());
  const fs::path file = scratch_dir / fmt::format("recv-{}.bundle", sanitize_id(sync_id));
  // Truncation matters: bytes left by an earlier pull with the same id could make the file longer
  // than Done's total. Mode 0600 limits access to the owner.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return tl::unexpected(file_error("create", file));

  SyncPullReport report;
  ndjson::NdjsonLines lines;
  // The client's own reply deadline takes precedence; otherwise the idle limit counts from now.
  auto next_deadline = [&] {
    auto d = client.reply_deadline();
    return d ? d : after(options.idle_limit);
  };
  brain::Deadline deadline = next_deadline();
  const std::set<std::string> requested(refs.begin(), refs.end());

  for (;;) {
    auto ev = client.next_event_until(deadline);
    if (!ev) return tl::unexpected(ev.error());
    if (ev->is<BrainEvent::NetStreamEof>()) {
      // A completed pull returns from inside the record loop, so an end of stream seen here means
      // that Done never came.
      if (ev->as<BrainEvent::NetStreamEof>().stream_id != stream_id) continue;
      ::close(out.release());
      remove_quietly(file);
      return tl::unexpected(IoError(IoErrorKind::UnexpectedEof, "stream ended before Done"));
    }
    if (ev->is<BrainEvent::Error>())
      return tl::unexpected(IoError::other(ev->as<BrainEvent::Error>().message));
    if (!ev->is<BrainEvent::NetStreamData>()) continue;
    const auto& data = ev->as<BrainEvent::NetStreamData>();
    if (data.stream_id != stream_id) continue;
    // Only data on this stream renews the deadline. The limit therefore covers silence between
    // data events, not the length of the whole transfer.
    deadline = next_deadline();
    auto records = lines.push(data.data);
    // Tested before any record of the batch is handled, so an over-long line fails the pull even
    // when complete records came with it.
    if (lines.overflowed()) return tl::unexpected(line_too_long(lines));
    for (auto& rec : records) {
      if (rec.sync_id() != sync_id || rec.is<Request>()) continue;
      if (rec.is<Deny>()) {
        const auto& d = rec.as<Deny>();
        // Appended rather than assigned, so the refs of several refusals add up.
        report.denied.insert(report.denied.end(), d.refs.begin(), d.refs.end());
      } else if (rec.is<Chunk>()) {
        const auto& c = rec.as<Chunk>();
        auto bytes = base64::b64_decode(c.data_b64);
        if (!bytes)
          return tl::unexpected(
              IoError(IoErrorKind::InvalidData, "chunk data_b64: " + bytes.error().to_string()));
        // Written as a subtraction because offset plus size could wrap around. With a limit of 100
        // and offset 90, 10 bytes pass and 11 are refused; the first test keeps the subtraction
        // from going below zero.
        if (c.offset > options.max_bundle_bytes || bytes->size() > options.max_bundle_bytes - c.offset)
          return tl::unexpected(
              IoError(IoErrorKind::InvalidData,
                      fmt::format("chunk at offset {} with {} bytes runs past the {}-byte limit", c.offset,
                                  bytes->size(), options.max_bundle_bytes)));
        if (auto w = write_all_at(out.fd, bytes->data(), bytes->size(), c.offset, file); !w)
          return tl::unexpected(w.error());
      } else if (rec.is<Err>()) {
        ::close(out.release());
        remove_quietly(file);
        return tl::unexpected(IoError::other("sync refused: " + rec.as<Err>().message));
      } else if (rec.is<Done>()) {
        const auto& done = rec.as<Done>();
        // The close is checked because a delayed write error may surface only here, and it comes
        // before the file is measured and imported.
        if (::close(out.release()) != 0) return tl::unexpected(file_error("close", file));
        // The serving side had nothing newer, so the report carries only the refusals gathered so
        // far.
        if (done.total == 0) {
          remove_quietly(file);
          return report;
        }
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec)
          return tl::unexpected(IoError(kind_of_errno(ec.value()),
                                        fmt::format("size of {}: {}", file.string(), ec.message()),
                                        ec.value()));
        // With a total of 100000 and a last chunk missing after 65536 bytes, the pull stops here,
        // before git sees the file.
        if (size != done.total) {
          remove_quietly(file);
          return tl::unexpected(IoError(IoErrorKind::UnexpectedEof,
                                        fmt::format("bundle incomplete: {} of {} bytes", size, done.total)));
        }
        // Only what was both asked for and named reaches refs/kiv-sync.
        std::set<std::string> wanted;
        // Refs named by the serving side but never requested are only listed in the report.
        for (const auto& ref : done.refs) {
          if (requested.count(ref))
            wanted.insert(ref);
          else
            report.unrequested.push_back(ref);
        }
        auto imported = bs.import_bundle(file, wanted);
        if (!imported) return tl::unexpected(imported.error());
        remove_quietly(file);
        // Merges in the order Done names the refs, skipping those that were not requested or that
        // the import did not yield.
        for (const auto& ref : done.refs) {
          if (!requested.count(ref)) continue;
          auto it = imported->find(ref);
          if (it == imported->end()) continue;
          auto applied = syncmerge::apply_branch(store, ref, it->second);
          // The first failed merge ends the pull with its error; branches merged before it stay
          // merged.
          if (!applied) return tl::unexpected(applied.error());
          report.applied.push_back(std::move(*applied));
        }
        // Done is final: records after it in the batch are not looked at.
        return report;
      }
    }
  }
}

}  // namespace kiv::syncdrive
