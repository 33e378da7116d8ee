// FakeNetHost: an in-memory NetHost for broker tests. Dials "connect" to any address object that holds an
// "id" text, streams record what is sent on them, chunks are delivered by the test with `receive`, and the
// pairing outcome is set by the test. Subscribers get their events through the broker's ConnWriter just
// as from the real host, and as the real host does, a sender the writer refuses for want of room waits
// for its turn: no event is dropped.
//
// RunningBroker binds a broker (own socket name, own journal in a TempDir) and runs its accept loop on a
// thread of its own; dropping it shuts the broker down and joins that thread. RawConn speaks frames to
// it directly so tests can compare replies byte for byte.
//
// Thread-safety: every operation of the fake takes its mutex; writes to subscribers happen outside it.
// calls_cv_ wakes both wait_calls and wait_until.
// The test controls before_dial and before_list_streams are set before the broker starts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/broker/broker.hpp"
#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/nethost.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/thread_annotations.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {

class FakeNetHost : public nethost::NetHost {
 public:
  using Json = nlohmann::ordered_json;

  struct Stream {
    std::uint64_t conn_id = 0;
    std::string sent;  // bytes written by send_stream
    bool send_finished = false;
    std::vector<std::string> received;  // chunks logged by receive()
    bool finished = false;
    nethost::ConnWriterRef subscriber;
  };

  explicit FakeNetHost(std::string node_id = std::string(64, 'a')) : node_id_(std::move(node_id)) {}

  // ---- test controls ----
  std::atomic<int> dials{0};
  std::function<void()> before_dial;          // runs inside dial, outside the lock
  std::function<void()> before_list_streams;  // runs inside list_streams, outside the lock
  void set_dial_error(std::optional<std::string> e) {
    MutexLock lock(mu_);
    dial_error_ = std::move(e);
  }

  void set_pair_result(tl::expected<std::string, pairhost::PairFailure> r) {
    MutexLock lock(mu_);
    pair_result_ = std::move(r);
  }

  static Json addr_of(const std::string& id) {
    return Json{{"id", id}, {"addrs", Json::array({"127.0.0.1:9"})}};
  }

  void close_conn(std::uint64_t conn_id) {
    MutexLock lock(mu_);
    conns_.erase(conn_id);
  }
  // Logs a chunk received on the stream and delivers it to the subscriber.
  void receive(std::uint64_t stream_id, const std::string& chunk, bool finish = false) {
    nethost::ConnWriterRef sub;
    std::uint64_t seq = 0;
    {
      MutexLock lock(mu_);
      Stream& s = streams_.at(stream_id);
      seq = s.received.size();
      s.received.push_back(chunk);
      s.finished = s.finished || finish;
      sub = s.subscriber;
    }
    if (sub) {
      if (deliver(sub, msg::net_stream_data_envelope(stream_id, seq, as_bytes(chunk))) && finish)
        deliver(sub, msg::net_stream_eof_envelope(stream_id, seq + 1));
    }
  }
  void presence(const std::string& kind, std::uint64_t conn_id) {
    nethost::ConnWriterRef sub;
    msg::NetPresenceEvent ev;
    {
      MutexLock lock(mu_);
      ev = msg::NetPresenceEvent{presence_log_.size(), kind, conn_id, node_id_};
      presence_log_.push_back(ev);
      sub = presence_sub_;
    }
    if (sub) deliver(sub, msg::net_presence_envelope(ev));
  }
  Stream stream(std::uint64_t id) {
    MutexLock lock(mu_);
    return streams_.at(id);
  }
  nethost::ConnWriterRef presence_subscriber() {
    MutexLock lock(mu_);
    return presence_sub_;
  }

  // How often `what` ("decode_addr", "unsubscribe_presence") has been called.
  int calls(const std::string& what) {
    MutexLock lock(mu_);
    return calls_[what];
  }
  // Waits (up to 10 s) until `what` has been called at least `n` times; false when it was not.
  bool wait_calls(const std::string& what, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu_);
    while (calls_[what] < n) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      (void)calls_cv_.wait_for(mu_, until - now);
    }
    return true;
  }

  // Waits (up to 10 s) until `cond` holds, testing it again after each subscription change (a subscribe
  // or unsubscribe of a stream or of presence); false when it never did. `cond` may call the fake.
  bool wait_until(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::uint64_t seen;
      {
        MutexLock lock(mu_);
        seen = changes_;
      }
      if (cond()) return true;
      MutexLock lock(mu_);
      while (changes_ == seen) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        (void)calls_cv_.wait_for(mu_, until - now);
      }
    }
  }

  // ---- NetHost ----
  std::uint64_t conn_count() override {
    MutexLock lock(mu_);
    return conns_.size();
  }
  std::string node_id_hex() override { return node_id_; }
  Json local_addr() override { return addr_of(node_id_); }

  tl::expected<void, std::string> decode_addr(const Json& addr) override {
    count_call("decode_addr");
    if (addr.is_object() && addr.contains("id") && addr["id"].is_string()) return {};
    return tl::unexpected(
        fmt::format("invalid type: {}, expected struct EndpointAddr", json::describe(addr)));
  }

  tl::expected<nethost::Dialed, IoError> dial(const Json& addr) override {
    ++dials;
    if (before_dial) before_dial();
    MutexLock lock(mu_);
    if (dial_error_) return tl::unexpected(IoError::other(*dial_error_));
    std::uint64_t id = next_id_++;
    std::string remote = addr["id"].get<std::string>();
    conns_[id] = Conn{remote, addr};
    return nethost::Dialed{id, remote};
  }
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) override {
    MutexLock lock(mu_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return std::nullopt;
    return it->second.remote_id;
  }
  Json conn_remote_addr(std::uint64_t conn_id) override {
    MutexLock lock(mu_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return Json();
    return it->second.addr;
  }
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override {
    MutexLock lock(mu_);
    dial_ops_[op_id] = conn_id;
  }
  std::optional<std::uint64_t> applied_dial(std::uint64_t op_id) override {
    MutexLock lock(mu_);
    return lookup(dial_ops_, op_id);
  }
  nethost::Dialed dial_loopback() override {
    MutexLock lock(mu_);
    if (!loopback_) {
      loopback_ = next_id_++;
      conns_[*loopback_] = Conn{node_id_, Json()};
    }
    return nethost::Dialed{*loopback_, node_id_};
  }

  tl::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) override {
    MutexLock lock(mu_);
    if (!conns_.count(conn_id))
      return tl::unexpected(IoError::other(fmt::format("no such conn {}", conn_id)));
    std::uint64_t id = next_id_++;
    streams_[id].conn_id = conn_id;
    return id;
  }
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override {
    MutexLock lock(mu_);
    stream_ops_[op_id] = stream_id;
  }
  std::optional<std::uint64_t> applied_stream_open(std::uint64_t op_id) override {
    MutexLock lock(mu_);
    return lookup(stream_ops_, op_id);
  }
  tl::expected<void, IoError> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                          bool finish) override {
    MutexLock lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end())
      return tl::unexpected(IoError::other(fmt::format("no such stream {}", stream_id)));
    it->second.sent.append(data.begin(), data.end());
    it->second.send_finished = it->second.send_finished || finish;
    return {};
  }
  msg::NetStreamsReply list_streams() override {
    if (before_list_streams) before_list_streams();
    MutexLock lock(mu_);
    msg::NetStreamsReply rows;
    for (const auto& [id, s] : streams_) {
      rows.streams.push_back(msg::NetStreamInfo{id, s.conn_id,
                                                conns_.count(s.conn_id) ? conns_[s.conn_id].remote_id : "",
                                                s.received.size(), s.finished, true});
    }
    return rows;
  }

  tl::expected<void, IoError> subscribe_stream(std::uint64_t stream_id, nethost::ConnWriterRef writer,
                                               std::uint64_t from_seq) override {
    std::vector<std::string> replay;
    bool finished = false;
    {
      MutexLock lock(mu_);
      auto it = streams_.find(stream_id);
      if (it == streams_.end())
        return tl::unexpected(IoError::other(fmt::format("no such stream {}", stream_id)));
      it->second.subscriber = writer;
      replay = it->second.received;
      finished = it->second.finished;
      ++changes_;
    }
    calls_cv_.notify_all();
    bool sent = true;
    for (std::uint64_t seq = from_seq; sent && seq < replay.size(); ++seq) {
      sent = deliver(writer, msg::net_stream_data_envelope(stream_id, seq, as_bytes(replay[seq])));
    }
    if (sent && finished) deliver(writer, msg::net_stream_eof_envelope(stream_id, replay.size()));
    return {};
  }
  void unsubscribe_stream(std::uint64_t stream_id, const nethost::ConnWriterRef& writer) override {
    MutexLock lock(mu_);
    auto it = streams_.find(stream_id);
    if (it != streams_.end() && it->second.subscriber == writer) it->second.subscriber.reset();
    ++changes_;
    lock.unlock();
    calls_cv_.notify_all();
  }
  void subscribe_presence(nethost::ConnWriterRef writer, std::uint64_t from_seq) override {
    std::vector<msg::NetPresenceEvent> replay;
    {
      MutexLock lock(mu_);
      presence_sub_ = writer;
      replay = presence_log_;
      ++changes_;
    }
    calls_cv_.notify_all();
    for (const auto& ev : replay) {
      if (ev.seq >= from_seq && !deliver(writer, msg::net_presence_envelope(ev))) break;
    }
  }
  void unsubscribe_presence(const nethost::ConnWriterRef& writer) override {
    {
      MutexLock lock(mu_);
      if (presence_sub_ == writer) presence_sub_.reset();
      ++changes_;
    }
    count_call("unsubscribe_presence");
  }

  tl::expected<std::string, pairhost::PairFailure> pair_join(const std::string&, const std::string&,
                                                             const std::optional<Json>&) override {
    MutexLock lock(mu_);
    return pair_result_;
  }

 private:
  struct Conn {
    std::string remote_id;
    Json addr;
  };
  std::optional<std::uint64_t> lookup(const std::map<std::uint64_t, std::uint64_t>& ops, std::uint64_t op_id)
      KIV_REQUIRES(mu_) {
    auto it = ops.find(op_id);
    if (it == ops.end()) return std::nullopt;
    return it->second;
  }
  // Sends `env` as the real host's subscriber does: a frame the writer refuses for want of room waits
  // for the sender's turn (or, a reply, for queued bytes to go) and goes then; none is dropped. False
  // when the writer closed or failed, or when no room came for 10 s (which fails the test).
  static bool deliver(const nethost::ConnWriterRef& w, const frame::Envelope& env) {
    using Sent = broker::ConnWriter::Sent;
    Sent sent = w->send_checked(env);
    if (sent != Sent::Full) return sent == Sent::Written;
    struct Wakes {
      Mutex mu;
      CondVar cv;
      std::uint64_t count KIV_GUARDED_BY(mu) = 0;
    };
    auto wakes = std::make_shared<Wakes>();
    const auto wake = [wakes] {
      {
        MutexLock lock(wakes->mu);
        ++wakes->count;
      }
      wakes->cv.notify_all();
    };
    const auto room = w->add_drain_listener(wake, broker::ConnWriter::Wake::Room);
    const auto written = w->add_drain_listener(wake, broker::ConnWriter::Wake::Written);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool in_time = true; in_time;) {
      std::uint64_t seen = 0;
      {
        MutexLock lock(wakes->mu);
        seen = wakes->count;
      }
      // Asked again once the listeners are in place, so the wake this refusal waits for is not missed.
      sent = w->send_checked(env);
      if (sent != Sent::Full) break;
      MutexLock lock(wakes->mu);
      while (in_time && wakes->count == seen) {
        const auto now = std::chrono::steady_clock::now();
        in_time = now < until;
        if (in_time) (void)wakes->cv.wait_for(wakes->mu, until - now);
      }
    }
    w->remove_drain_listener(room);
    w->remove_drain_listener(written);
    if (sent == Sent::Full) ADD_FAILURE() << "no room came for a frame to " << env.kind;
    return sent == Sent::Written;
  }
  static std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  // Counts one more call of `what` and wakes wait_calls.
  void count_call(const std::string& what) {
    {
      MutexLock lock(mu_);
      ++calls_[what];
    }
    calls_cv_.notify_all();
  }

  Mutex mu_;
  CondVar calls_cv_;
  const std::string node_id_;
  std::uint64_t next_id_ KIV_GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, Conn> conns_ KIV_GUARDED_BY(mu_);
  std::optional<std::uint64_t> loopback_ KIV_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::uint64_t> dial_ops_ KIV_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::uint64_t> stream_ops_ KIV_GUARDED_BY(mu_);
  std::map<std::uint64_t, Stream> streams_ KIV_GUARDED_BY(mu_);
  std::vector<msg::NetPresenceEvent> presence_log_ KIV_GUARDED_BY(mu_);
  nethost::ConnWriterRef presence_sub_ KIV_GUARDED_BY(mu_);
  std::optional<std::string> dial_error_ KIV_GUARDED_BY(mu_);
  tl::expected<std::string, pairhost::PairFailure> pair_result_ KIV_GUARDED_BY(mu_) =
      std::string("joined subnet 'lab'");
  std::map<std::string, int> calls_ KIV_GUARDED_BY(mu_);
  std::uint64_t changes_ KIV_GUARDED_BY(mu_) = 0;  // subscription changes, for wait_until
};

inline std::string unique_broker_name() {
  static std::atomic<int> n{0};
  return fmt::format("kiv-test-broker-{}-{}.sock", ::getpid(), n++);
}

struct RunningBroker {
  TempDir dir{"kiv-broker"};
  std::string name = unique_broker_name();
  std::shared_ptr<FakeNetHost> host;
  broker::BrokerRef broker;

  // A broker with `host` (none: bound without a network host), journaling to `journal` (default: a file
  // of its own TempDir).
  explicit RunningBroker(std::shared_ptr<FakeNetHost> h, std::filesystem::path journal = {},
                         node::BrokerOptions options = {})
      : host(std::move(h)) {
    if (journal.empty()) journal = dir / "effects.log";
    auto b = node::bind_broker(name, journal, host, std::move(options));
    if (!b) throw std::runtime_error("bind failed: " + b.error().message);
    broker = *b;
    accept_thread = std::thread([this] { accept_result = broker::Broker::accept_loop(broker); });
  }
  ~RunningBroker() {
    broker->shutdown();
    if (accept_thread.joinable()) accept_thread.join();
  }
  RunningBroker(const RunningBroker&) = delete;
  RunningBroker& operator=(const RunningBroker&) = delete;

  std::thread accept_thread;
  IoError accept_result;  // what accept_loop returned, once accept_thread has ended
};

// A client that writes and reads frames itself.
struct RawConn {
  localsock::Stream stream;

  static RawConn open(const std::string& name, bool hello = true) {
    auto s = transport::connect(name);
    if (!s) throw std::runtime_error("connect failed: " + s.error().message);
    if (hello && !transport::send_hello(*s, frame::Role::Brain)) throw std::runtime_error("hello failed");
    return RawConn{std::move(*s)};
  }
  void send(const std::string& kind, const std::string& payload_json) {
    auto w = codec::write_frame(stream, frame::Envelope::make(kind, json::Value::parse(payload_json)));
    if (!w) throw std::runtime_error("write failed: " + w.error().message);
  }
  tl::expected<frame::Envelope, IoError> read() { return codec::read_frame(stream); }
  // The next envelope as "kind payload", payload in compact JSON; "read failed: ..." on a read error.
  std::string next() {
    auto e = read();
    if (!e) return "read failed: " + e.error().message;
    return e->kind + " " + json::dump_compact(e->payload).value_or("?");
  }
  std::string request(const std::string& kind, const std::string& payload_json) {
    send(kind, payload_json);
    return next();
  }
};

// `body` as a frame on the wire: its 4-byte big-endian length, then the bytes.
inline std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// A "spawn" payload running `script` under sh in a 24x80 terminal; `extra` adds fields to the object.
inline std::string spawn_payload(const std::string& script, const std::string& extra = "") {
  json::Value p = json::Value::object();
  p["program"] = "sh";
  p["args"] = json::Value::array({"-c", script});
  p["rows"] = 24;
  p["cols"] = 80;
  std::string text = json::dump_compact(p).value();
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// An "input" payload of `data` for session `sid`.
inline std::string input_payload(std::uint64_t sid, const std::string& data, std::uint64_t op_id) {
  const std::string b64 =
      msg::b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return fmt::format(R"({{"session_id":{},"data_b64":"{}","op_id":{}}})", sid, b64, op_id);
}

// The session ids the broker lists, skipping the events on their way before the reply.
inline std::vector<std::uint64_t> listed(RawConn& c) {
  c.send("sessions", "null");
  auto e = c.read();
  while (e && e->kind != "sessions-reply") e = c.read();
  std::vector<std::uint64_t> ids;
  for (const auto& row : e->payload["sessions"]) ids.push_back(row["session_id"].get<std::uint64_t>());
  return ids;
}

}  // namespace kiv::test
