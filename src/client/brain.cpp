#include "client/brain.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "ipc/codec.hpp"
#include "ipc/transport.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::brain {

// The threaded mode's shared state. Whoever holds `mu` may read the socket (never blocking) into the
// decoder: the reader thread while no caller waits, else the waiting caller itself, which sleeps in poll
// on the socket so that the kernel wakes it when its reply comes, with no hand-over between threads.
//
// The reader thread reads only while the queue holds less than `max_queued` bytes of frames, so a fast
// sender is paced by the socket rather than by this process's memory. A caller takes items in order and
// reads the socket itself only once the queue is empty, so its reply is never behind a full queue for
// long: the events ahead of it are what it takes (or discards) on the way.
struct BrainClient::Channel {
  static constexpr std::size_t RECV_STEP = 65536;
  struct Item {
    tl::expected<frame::Envelope, IoError> value;
    std::size_t bytes = 0;  // the frame's length on the wire
  };
  Channel(localsock::ReadHalf r, std::size_t max_bytes)
      : read(std::move(r)), fd(read.native_handle()), max_queued(max_bytes) {}
  Mutex mu;
  CondVar cv;  // the reader thread parks here while a caller waits or the queue is full
  std::deque<Item> items KIV_GUARDED_BY(mu);
  std::size_t queued KIV_GUARDED_BY(mu) = 0;  // the bytes of `items`
  codec::FrameDecoder decoder KIV_GUARDED_BY(mu);
  bool ended KIV_GUARDED_BY(mu) = false;     // a read failed (its error is the last item); nobody reads again
  bool stopping KIV_GUARDED_BY(mu) = false;  // the client is going: the reader thread leaves
  // A caller is in read_envelope; set before it takes `mu`, so the reader thread lets go of it.
  std::atomic<bool> caller_in{false};
  localsock::ReadHalf read;  // keeps the descriptor open
  const int fd;
  const std::size_t max_queued;

  bool full() const KIV_REQUIRES(mu) { return queued >= max_queued; }

  // Takes what the socket has without waiting, one step at a time, decoding every whole envelope into
  // `items`, until the socket is empty or the queue is full; the reader thread also stops as soon as a
  // caller comes.
  void pump(bool for_reader) KIV_REQUIRES(mu) {
    while (!ended && !full() && !(for_reader && caller_in.load(std::memory_order_acquire))) {
      auto room = decoder.prepare(RECV_STEP);
      const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      const bool more = received(n) && static_cast<std::size_t>(n) == room.size();
      decode();
      if (!more) break;
    }
  }

  // Notes what one receive into decoder.prepare(RECV_STEP) gave. False when the stream ended or failed.
  bool received(ssize_t n) KIV_REQUIRES(mu) {
    if (n <= 0) {
      push(tl::unexpected(n == 0 ? IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")
                                 : IoError::last()));
      ended = true;
      return false;
    }
    decoder.commit(static_cast<std::size_t>(n));
    return true;
  }

  void decode() KIV_REQUIRES(mu) {
    while (!ended) {
      const std::size_t before = decoder.buffered();
      auto env = decoder.next();
      if (!env) {
        push(tl::unexpected(env.error()));
        ended = true;  // the stream is out of step after any bad frame
        return;
      }
      if (!*env) return;
      push(std::move(**env), before - decoder.buffered());
    }
  }

  void push(tl::expected<frame::Envelope, IoError> value, std::size_t bytes = 0) KIV_REQUIRES(mu) {
    items.push_back(Item{std::move(value), bytes});
    queued += bytes;
  }

  tl::expected<frame::Envelope, IoError> pop() KIV_REQUIRES(mu) {
    const bool was_full = full();
    Item item = std::move(items.front());
    items.pop_front();
    queued -= item.bytes;
    if (was_full && !full()) cv.notify_all();  // the reader thread may read again
    return std::move(item.value);
  }
};

namespace {

IoError invalid_data(std::string text) {
  return IoError(IoErrorKind::InvalidData, std::move(text));
}

// The largest request-body buffer a client keeps between requests.
constexpr std::size_t KEPT_BODY_BYTES = 64 * 1024;

IoError reader_ended() {
  return IoError(IoErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
}

IoError deadline_elapsed() {
  return IoError(IoErrorKind::TimedOut, "brain IPC read deadline elapsed");
}

// Sleeps until `fd` has bytes to read or `deadline` passes. False when the deadline has passed.
bool wait_readable(int fd, Deadline deadline) {
  timespec wait{};
  timespec* limit = nullptr;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    limit = &wait;
  }
  pollfd p{fd, POLLIN, 0};
  (void)::ppoll(&p, 1, limit, nullptr);
  return true;
}

// Decodes the payload, moving its texts out (the envelope is done with once its record is read).
template <class T>
tl::expected<T, IoError> decode_as(frame::Envelope& env) {
  auto r = json::decode_taking<T>(std::move(env.payload));
  if (!r) return tl::unexpected(invalid_data(r.error().message));
  return std::move(*r);
}

tl::expected<base64::Bytes, IoError> decode_data(const std::string& b64) {
  auto data = base64::b64_decode(b64);
  if (!data) return tl::unexpected(invalid_data(data.error().to_string()));
  return std::move(*data);
}

template <class T>
json::Value encode_request(const T& rec, std::string_view type_name) {
  return json::encode_or_die(rec, type_name);
}

}  // namespace

BrainClient::BrainClient(localsock::Stream stream) : stream_(std::move(stream)) {
  fd_ = stream_->native_handle();
}

BrainClient::BrainClient(BrainClient&& o) noexcept
    : stream_(std::move(o.stream_)),
      decoder_(std::move(o.decoder_)),
      out_(std::move(o.out_)),
      write_(std::move(o.write_)),
      channel_(std::move(o.channel_)),
      reader_(std::move(o.reader_)),
      fd_(std::exchange(o.fd_, -1)),
      reply_timeout_(o.reply_timeout_),
      stream_next_seq_(std::move(o.stream_next_seq_)),
      session_next_seq_(std::move(o.session_next_seq_)),
      output_next_seq_(o.output_next_seq_),
      presence_next_seq_(o.presence_next_seq_) {
  o.stream_.reset();
  o.write_.reset();
}

BrainClient& BrainClient::operator=(BrainClient&& o) noexcept {
  if (this != &o) {
    stop_reader();
    stream_ = std::move(o.stream_);
    decoder_ = std::move(o.decoder_);
    out_ = std::move(o.out_);
    write_ = std::move(o.write_);
    channel_ = std::move(o.channel_);
    reader_ = std::move(o.reader_);
    fd_ = std::exchange(o.fd_, -1);
    reply_timeout_ = o.reply_timeout_;
    stream_next_seq_ = std::move(o.stream_next_seq_);
    session_next_seq_ = std::move(o.session_next_seq_);
    output_next_seq_ = o.output_next_seq_;
    presence_next_seq_ = o.presence_next_seq_;
    o.stream_.reset();
    o.write_.reset();
  }
  return *this;
}

BrainClient::~BrainClient() {
  stop_reader();
}

void BrainClient::stop_reader() {
  if (reader_.joinable()) {
    {
      MutexLock lock(channel_->mu);
      channel_->stopping = true;
      channel_->cv.notify_all();
    }
    // Wakes the reader out of its poll; the descriptor itself closes with its last half.
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
  }
}

tl::expected<BrainClient, IoError> BrainClient::connect(std::string_view name) {
  KIV_TRY(auto s, transport::connect(name));
  return over(std::move(s));
}

tl::expected<BrainClient, IoError> BrainClient::over(localsock::Stream stream) {
  KIV_TRY(transport::send_hello(stream, frame::Role::Brain));  // the stream closes on a failure
  return BrainClient(std::move(stream));
}

void BrainClient::start_reader_thread(std::size_t max_queued_bytes) {
  if (channel_) return;
  auto [r, w] = std::move(*stream_).split();
  stream_.reset();
  write_.emplace(std::move(w));
  channel_ = std::make_shared<Channel>(std::move(r), max_queued_bytes);
  {
    // Bytes the direct reads took ahead are the start of what the decoder gets.
    MutexLock lock(channel_->mu);
    channel_->decoder = std::move(decoder_);
    decoder_ = codec::FrameDecoder();
    while (channel_->read.buffered() > 0) {
      auto room = channel_->decoder.prepare(channel_->read.buffered());
      auto n = channel_->read.read_some(room.data(), room.size());
      channel_->decoder.commit(n ? *n : 0);
    }
    channel_->decode();
  }
  // Reads while no caller waits and the queue has room, so events keep flowing while the client is busy
  // elsewhere. While a caller waits the thread parks; it looks again now and then rather than being
  // woken, so a caller pays nothing to leave. A full queue parks it until a caller takes an item.
  reader_ = std::thread([ch = channel_] {
    try {
      for (;;) {
        {
          MutexLock lock(ch->mu);
          for (;;) {
            if (ch->ended || ch->stopping) break;
            if (ch->caller_in.load(std::memory_order_acquire)) {
              ch->cv.wait_for(ch->mu, std::chrono::milliseconds(1));
            } else if (ch->full()) {
              ch->cv.wait(ch->mu);
            } else {
              break;
            }
          }
          if (ch->ended || ch->stopping) break;
        }
        pollfd p{ch->fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        if (ch->caller_in.load(std::memory_order_acquire)) continue;  // the waiting caller reads it
        MutexLock lock(ch->mu);
        if (!ch->caller_in.load(std::memory_order_acquire)) ch->pump(true);
        if (ch->ended) break;
      }
    } catch (...) {
    }
    MutexLock lock(ch->mu);
    if (!ch->ended) {
      ch->push(tl::unexpected(reader_ended()));
      ch->ended = true;
    }
  });
}

tl::expected<void, IoError> BrainClient::write_text(std::string_view body) {
  if (write_) return codec::write_frame_text(*write_, body);
  return codec::write_frame_text(*stream_, body);
}

tl::expected<void, IoError> BrainClient::send(std::string_view kind, const json::Value& payload) {
  // Written straight from the caller's payload into a buffer kept for the next request.
  out_.clear();
  if (auto e = frame::append_envelope_json(kind, payload, out_)) {
    return tl::unexpected(IoError(IoErrorKind::InvalidData, e->message));
  }
  auto r = write_text(out_);
  if (out_.capacity() > KEPT_BODY_BYTES) std::string().swap(out_);
  return r;
}

Deadline BrainClient::reply_deadline() const {
  if (!reply_timeout_) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(*reply_timeout_);
}

tl::expected<frame::Envelope, IoError> BrainClient::read_envelope(Deadline deadline) {
  if (!channel_) {
    auto env = codec::read_frame_socket(fd_, decoder_, deadline);
    if (!env && deadline && env.error().kind == IoErrorKind::TimedOut)
      return tl::unexpected(deadline_elapsed());
    return env;
  }
  Channel& ch = *channel_;
  // Said before the lock is wanted, so a reader thread in the middle of a pump lets go at its next step.
  ch.caller_in.store(true, std::memory_order_release);
  struct Leave {
    Channel& ch;
    ~Leave() { ch.caller_in.store(false, std::memory_order_release); }
  } leave{ch};
  MutexLock lock(ch.mu);
  for (;;) {
    if (!ch.items.empty()) return ch.pop();
    if (ch.ended) return tl::unexpected(reader_ended());
    // Sleeps on the socket itself, so the kernel wakes this thread when bytes come. While caller_in is
    // set the reader thread leaves the decoder alone, so a receive with no deadline may block in it
    // without the lock.
    if (!deadline) {
      auto room = ch.decoder.prepare(Channel::RECV_STEP);
      lock.unlock();
      ssize_t n = 0;
      for (;;) {
        n = ::recv(ch.fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        // Sleeps in poll, not in the receive: see codec::read_frame_socket.
        if (errno != EINTR) (void)wait_readable(ch.fd, std::nullopt);
      }
      lock.lock();
      // A full step may have left more behind; a short one took all there was.
      if (!ch.received(n)) continue;
      if (static_cast<std::size_t>(n) == Channel::RECV_STEP) {
        ch.decode();
        ch.pump(false);
        continue;
      }
      // The common case, one reply and nothing queued before it: handed over without the queue.
      if (ch.items.empty()) {
        auto env = ch.decoder.next();
        if (env && *env) {
          ch.decode();
          return std::move(**env);
        }
        if (!env) {
          ch.ended = true;
          return tl::unexpected(env.error());
        }
      }
      ch.decode();
      continue;
    }
    lock.unlock();
    const bool in_time = wait_readable(ch.fd, deadline);
    lock.lock();
    if (!in_time) return tl::unexpected(deadline_elapsed());
    ch.pump(false);
  }
}

tl::expected<std::optional<BrainEvent>, IoError> BrainClient::output_event(frame::Envelope& env) {
  KIV_TRY(auto rec, decode_as<msg::OutputEvent>(env));
  if (session_next_seq_.empty()) {
    const std::uint64_t want = output_next_seq_;
    if (rec.seq < want) return std::nullopt;
    if (rec.seq > want)
      return tl::unexpected(invalid_data(fmt::format("output gap: got seq {} want {}", rec.seq, want)));
    output_next_seq_ = rec.seq + 1;
  } else {
    auto it = session_next_seq_.try_emplace(rec.session_id, rec.seq).first;
    if (rec.seq < it->second) return std::nullopt;
    it->second = rec.seq + 1;
  }
  KIV_TRY(auto data, decode_data(rec.data_b64));
  BrainEvent ev;
  ev.value = BrainEvent::Output{rec.session_id, rec.seq, std::move(data)};
  return ev;
}

tl::expected<std::optional<BrainEvent>, IoError> BrainClient::stream_data_event(frame::Envelope& env) {
  const std::string* text = nullptr;
  auto rec = msg::decode_sharing_data<msg::NetStreamData>(env.payload, text);
  if (!rec) return tl::unexpected(invalid_data(rec.error().message));
  auto it = stream_next_seq_.try_emplace(rec->stream_id, rec->seq).first;
  const std::uint64_t want = it->second;
  if (rec->seq < want) return std::nullopt;
  if (rec->seq > want) {
    return tl::unexpected(
        invalid_data(fmt::format("stream {} gap: got seq {} want {}", rec->stream_id, rec->seq, want)));
  }
  it->second = rec->seq + 1;
  KIV_TRY(auto data, decode_data(text != nullptr ? *text : rec->data_b64));
  BrainEvent ev;
  ev.value = BrainEvent::NetStreamData{rec->stream_id, rec->seq, std::move(data)};
  return ev;
}

tl::expected<std::optional<BrainEvent>, IoError> BrainClient::presence_event(frame::Envelope& env) {
  KIV_TRY(auto rec, decode_as<msg::NetPresenceEvent>(env));
  if (!presence_next_seq_) presence_next_seq_ = rec.seq;
  const std::uint64_t want = *presence_next_seq_;
  if (rec.seq < want) return std::nullopt;
  if (rec.seq > want) {
    return tl::unexpected(invalid_data(fmt::format("presence gap: got seq {} want {}", rec.seq, want)));
  }
  presence_next_seq_ = rec.seq + 1;
  BrainEvent ev;
  ev.value = std::move(rec);
  return ev;
}

namespace {

// The event of a kind that has no sequence rule: its record, or the envelope as received.
tl::expected<BrainEvent, IoError> unsequenced_event(frame::Envelope& env) {
  const std::string& kind = env.kind;
  BrainEvent ev;
  const auto take = [&](auto tag) -> tl::expected<BrainEvent, IoError> {
    KIV_TRY(ev.value, decode_as<decltype(tag)>(env));
    return std::move(ev);
  };
  if (kind == "error") {
    KIV_TRY(auto rec, decode_as<frame::ErrorEvent>(env));
    ev.value = BrainEvent::Error{std::move(rec.message)};
    return ev;
  }
  if (kind == "spawned") return take(msg::Spawned{});
  if (kind == "exit") return take(msg::ExitEvent{});
  if (kind == "subscribed") return take(msg::SubscribedReply{});
  if (kind == "size") return take(msg::SizeEvent{});
  if (kind == "displaced") return take(msg::DisplacedEvent{});
  if (kind == "viewer_evicted") return take(msg::ViewerEvictedEvent{});
  if (kind == "applied") return take(msg::AppliedEvent{});
  if (kind == "net-status-reply") return take(msg::NetStatusReply{});
  if (kind == "net-dialed") return take(msg::NetDialed{});
  if (kind == "net-stream-opened") return take(msg::NetStreamOpened{});
  if (kind == "net-sent") return take(msg::NetSent{});
  if (kind == "net-streams-reply") return take(msg::NetStreamsReply{});
  if (kind == "sessions-reply") return take(msg::SessionsReply{});
  if (kind == "pair-joined") return take(msg::PairJoinReply{});
  if (kind == "net-stream-eof") return take(msg::NetStreamEof{});
  ev.value = BrainEvent::Other{std::move(env)};
  return ev;
}

}  // namespace

tl::expected<BrainEvent, IoError> BrainClient::next_event_until(Deadline deadline) {
  for (;;) {
    KIV_TRY(frame::Envelope env, read_envelope(deadline));
    std::optional<BrainEvent> ev;  // none for a sequenced record seen before, which is skipped
    if (env.kind == "output") {
      KIV_TRY(ev, output_event(env));
    } else if (env.kind == "net-stream-data") {
      KIV_TRY(ev, stream_data_event(env));
    } else if (env.kind == "net-presence-event") {
      KIV_TRY(ev, presence_event(env));
    } else {
      return unsequenced_event(env);
    }
    if (ev) return std::move(*ev);
  }
}

template <class T, class Pick>
tl::expected<T, IoError> BrainClient::await_reply(Deadline deadline, Pick pick) {
  for (;;) {
    KIV_TRY(auto ev, next_event_until(deadline));
    if (auto* err = std::get_if<BrainEvent::Error>(&ev.value))
      return tl::unexpected(IoError::other(err->message));
    if (std::optional<T> got = pick(ev)) return std::move(*got);
  }
}

tl::expected<msg::NetStatusReply, IoError> BrainClient::net_status() {
  KIV_TRY(send("net-status", json::Value()));
  return await_reply<msg::NetStatusReply>(reply_deadline(),
                                          [](BrainEvent& e) -> std::optional<msg::NetStatusReply> {
                                            if (auto* r = std::get_if<msg::NetStatusReply>(&e.value))
                                              return std::move(*r);
                                            return std::nullopt;
                                          });
}

tl::expected<std::vector<msg::NetStreamInfo>, IoError> BrainClient::net_streams() {
  KIV_TRY(send("net-streams", json::Value()));
  return await_reply<std::vector<msg::NetStreamInfo>>(
      reply_deadline(), [](BrainEvent& e) -> std::optional<std::vector<msg::NetStreamInfo>> {
        if (auto* r = std::get_if<msg::NetStreamsReply>(&e.value)) return std::move(r->streams);
        return std::nullopt;
      });
}

tl::expected<msg::NetStreamOpened, IoError> BrainClient::net_stream_open(std::uint64_t conn_id,
                                                                         std::optional<std::uint64_t> op_id) {
  KIV_TRY(send("net-stream-open", encode_request(msg::NetStreamOpenReq{conn_id, op_id}, "NetStreamOpenReq")));
  return await_reply<msg::NetStreamOpened>(reply_deadline(),
                                           [](BrainEvent& e) -> std::optional<msg::NetStreamOpened> {
                                             if (auto* r = std::get_if<msg::NetStreamOpened>(&e.value))
                                               return *r;
                                             return std::nullopt;
                                           });
}

tl::expected<std::optional<msg::NetSent>, IoError> BrainClient::net_stream_send(
    std::uint64_t stream_id, std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
    bool finish) {
  // The request text is written directly: the data goes through base64 once, into the frame itself.
  const std::string body = msg::net_stream_send_text(stream_id, data, op_id, finish);
  KIV_TRY(write_text(body));
  if (!op_id) return std::optional<msg::NetSent>{};
  const std::uint64_t want = *op_id;
  return await_reply<std::optional<msg::NetSent>>(
      reply_deadline(), [want](BrainEvent& e) -> std::optional<std::optional<msg::NetSent>> {
        if (auto* r = std::get_if<msg::NetSent>(&e.value); r && r->op_id == want) {
          return std::optional<msg::NetSent>(*r);
        }
        return std::nullopt;
      });
}

tl::expected<void, IoError> BrainClient::net_stream_subscribe(std::uint64_t stream_id,
                                                              std::uint64_t from_seq) {
  stream_next_seq_[stream_id] = from_seq;
  return send("net-stream-subscribe",
              encode_request(msg::NetStreamSubscribeReq{stream_id, from_seq}, "NetStreamSubscribeReq"));
}

tl::expected<void, IoError> BrainClient::net_presence_subscribe(std::uint64_t from_seq) {
  return send("net-presence-subscribe",
              encode_request(msg::NetPresenceSubscribeReq{from_seq}, "NetPresenceSubscribeReq"));
}

tl::expected<msg::NetDialed, IoError> BrainClient::net_dial(json::Value addr,
                                                            std::optional<std::uint64_t> op_id) {
  KIV_TRY(send("net-dial", encode_request(msg::NetDialReq{std::move(addr), op_id}, "NetDialReq")));
  return await_reply<msg::NetDialed>(reply_deadline(), [](BrainEvent& e) -> std::optional<msg::NetDialed> {
    if (auto* r = std::get_if<msg::NetDialed>(&e.value)) return std::move(*r);
    return std::nullopt;
  });
}

}  // namespace kiv::brain
