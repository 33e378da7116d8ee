// The brain client against a scripted broker: the test holds the broker's end of the socket, writes the
// events it wants the client to see and reads back what the client sent.
#include "client/brain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/codec.hpp"
#include "ipc/transport.hpp"

namespace kiv::brain {
namespace {

// The process id keeps test processes running side by side apart, and the atomic counter keeps
// names apart within one process, so every call gives a name nobody listens on yet.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("kiv-brain-test-{}-{}.sock", ::getpid(), n++);
}

// Both ends of one connection on a single thread. The members are built in order: the listener has
// to exist on `name` before the constructor connects to it.
struct Scripted {
  std::string name = unique_name();
  localsock::Listener listener = std::move(*localsock::Listener::listen(name));
  std::optional<BrainClient> client;
  std::optional<localsock::Stream> server;

  // Connecting before accepting works on one thread because connect() returns without waiting for
  // the broker to accept or answer. A failed step throws, since gtest's ASSERT macros return from
  // the function and cannot be used in a constructor.
  Scripted() {
    auto c = BrainClient::connect(name);
    if (!c) throw std::runtime_error(c.error().message);
    client.emplace(std::move(*c));
    server.emplace(std::move(*listener.accept()));
    auto hello = transport::accept_hello(*server, frame::Role::Brain);
    if (!hello) throw std::runtime_error("bad hello: " + hello.error().message);
  }
  // Writes one event right away, whether or not the client is reading. Small events wait in the
  // socket, which lets a test queue a reply before making the request. A failed ASSERT here
  // returns from push() only; the calling test goes on.
  void push(const std::string& kind, const std::string& payload) {
    ASSERT_TRUE(codec::write_frame(*server, frame::Envelope::make(kind, json::Value::parse(payload))));
  }
  // What the client sent next, as "kind payload".
  std::string take() {
    // Blocks until the client's next frame is there. A failed read becomes text too, so it shows
    // up as a mismatch in the caller's comparison.
    auto e = codec::read_frame(*server);
    if (!e) return "read failed: " + e.error().message;
    return e->kind + " " + json::dump_compact(e->payload).value_or("?");
  }
};

std::string text(const base64::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Turns a result into one line so that a whole run of events can be compared as strings. A failed
// read starts with "fail", while an error event sent by the broker starts with "error:", which
// keeps the two apart.
std::string describe(const tl::expected<BrainEvent, IoError>& r) {
  if (!r) return fmt::format("fail {}: {}", kind_name(r.error().kind), r.error().message);
  const auto& v = r->value;
  if (auto* o = std::get_if<BrainEvent::Output>(&v))
    return fmt::format("output s{} #{} {}", o->session_id, o->seq, text(o->data));
  if (auto* d = std::get_if<BrainEvent::NetStreamData>(&v))
    return fmt::format("data s{} #{} {}", d->stream_id, d->seq, text(d->data));
  if (auto* p = std::get_if<BrainEvent::NetPresence>(&v))
    return fmt::format("presence #{} {}", p->seq, p->kind);
  if (auto* e = std::get_if<BrainEvent::NetStreamEof>(&v))
    return fmt::format("eof s{} next {}", e->stream_id, e->next_seq);
  if (auto* e = std::get_if<BrainEvent::Error>(&v)) return "error: " + e->message;
  if (auto* o = std::get_if<BrainEvent::Other>(&v)) return "other " + o->envelope.kind;
  if (auto* a = std::get_if<BrainEvent::Applied>(&v))
    return fmt::format("applied s{} op{} {}", a->session_id, a->op_id, a->applied_now);
  // Alternatives without a text of their own show only their index in the variant.
  return fmt::format("variant {}", v.index());
}

// The base64 text goes in unchecked, so a case can pass a malformed one. out(1, 0, "aGk=") gives
// {"session_id":1,"seq":0,"data_b64":"aGk="}, which decodes to "hi".
std::string out(int session, int seq, const char* b64) {
  return fmt::format(R"({{"session_id":{},"seq":{},"data_b64":"{}"}})", session, seq, b64);
}
// The default "QQ==" decodes to "A", the text seen in the expected lines.
std::string data(int stream, int seq, const char* b64 = "QQ==") {
  return fmt::format(R"({{"stream_id":{},"seq":{},"data_b64":"{}"}})", stream, seq, b64);
}
std::string pres(int seq) {
  return fmt::format(R"({{"seq":{},"kind":"connected","conn_id":1,"remote_id_hex":"ab"}})", seq);
}

// `expected` may be shorter than `events`: an event dropped as a duplicate yields no result, and
// next_event goes straight on to the following one.
struct SeqCase {
  const char* what;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> subscribe;  // stream, from seq
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> expected;  // results of successive next_event calls
};

TEST(BrainClient, SequenceRulesAndDecoding) {
  // Worked example for the shared output counter: seq 0 is taken, so 1 is wanted next; both
  // further events with seq 0 are dropped, though one is from session 2; seq 1 from session 2 is
  // taken; seq 3 then fails because 2 was wanted. In the base64 case the undecodable seq 0 has
  // already used up its number, so the well-formed seq 0 after it is dropped and seq 1 is
  // accepted.
  const SeqCase cases[] = {
      {"a fresh client's first output must be seq 0",
       {},
       {{"output", out(1, 1, "aGk=")}},
       {"fail InvalidData: output gap: got seq 1 want 0"}},
      {"one client-wide output counter: older dropped, newer a gap",
       {},
       {{"output", out(1, 0, "aGk=")},
        {"output", out(1, 0, "aGk=")},
        {"output", out(2, 0, "QQ==")},
        {"output", out(2, 1, "QQ==")},
        {"output", out(1, 3, "")}},
       {"output s1 #0 hi", "output s2 #1 A", "fail InvalidData: output gap: got seq 3 want 2"}},
      {"unsubscribed stream: first data accepted whatever its seq",
       {},
       {{"net-stream-data", data(3, 5)},
        {"net-stream-data", data(3, 6)},
        {"net-stream-data", data(3, 4)},
        {"net-stream-data", data(4, 0)},
        {"net-stream-data", data(3, 8)}},
       {"data s3 #5 A", "data s3 #6 A", "data s4 #0 A", "fail InvalidData: stream 3 gap: got seq 8 want 7"}},
      {"subscribe presets the stream's next seq",
       std::make_pair(3, 5),
       {{"net-stream-data", data(3, 3)}, {"net-stream-data", data(3, 5)}, {"net-stream-data", data(3, 7)}},
       {"data s3 #5 A", "fail InvalidData: stream 3 gap: got seq 7 want 6"}},
      {"presence: first accepted whatever its seq",
       {},
       {{"net-presence-event", pres(4)},
        {"net-presence-event", pres(4)},
        {"net-presence-event", pres(5)},
        {"net-presence-event", pres(7)}},
       {"presence #4 connected", "presence #5 connected",
        "fail InvalidData: presence gap: got seq 7 want 6"}},
      {"bad base64 fails after the counter moved on",
       {},
       {{"output", out(1, 0, "aGk")},
        {"output", out(1, 0, "aGk=")},
        {"net-stream-data", data(2, 0, "a Gk=")},
        {"net-stream-data", data(2, 1)},
        {"output", out(1, 1, "aGk=")}},
       {"fail InvalidData: Invalid padding", "fail InvalidData: Invalid symbol 32, offset 1.", "data s2 #1 A",
        "output s1 #1 hi"}},
      {"payloads that do not decode",
       {},
       {{"output", R"({"session_id":1})"},
        {"net-sent", "null"},
        {"applied", R"([1,2])"},
        {"net-presence-event", R"({"seq":-1,"kind":"x","conn_id":1,"remote_id_hex":""})"}},
       {"fail InvalidData: missing field `seq`",
        "fail InvalidData: invalid type: null, expected struct NetSent", "applied s1 op2 false",
        "fail InvalidData: invalid value: integer `-1`, expected u64"}},
      {"kinds outside the table are passed on whole",
       {},
       {{"brain-restarted", R"({"honored":true})"},
        {"endpoint-injected", "5"},
        {"hello", "null"},
        {"Output", "null"},
        {"error", R"({"message":"boom"})"},
        {"net-stream-eof", R"([3,5])"}},
       {"other brain-restarted", "other endpoint-injected", "other hello", "other Output", "error: boom",
        "eof s3 next 5"}},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the sequence counters live as long as the client.
    Scripted s;
    if (c.subscribe) {
      // Subscribing does not wait for an answer: none is pushed here, and the call still returns.
      ASSERT_TRUE(s.client->net_stream_subscribe(c.subscribe->first, c.subscribe->second));
      EXPECT_EQ(s.take(), fmt::format(R"(net-stream-subscribe {{"stream_id":{},"from_seq":{}}})",
                                      c.subscribe->first, c.subscribe->second));
    }
    for (const auto& [kind, payload] : c.events) s.push(kind, payload);
    // A failure does not end the connection: the next call goes on with the event after the bad
    // one, which the cases with several "fail" lines depend on.
    for (const auto& want : c.expected) EXPECT_EQ(describe(s.client->next_event()), want) << c.what;
  }
}

// Runs on one thread without a reader thread, so each reply is pushed before its request is made;
// otherwise the request would wait with nobody left to answer it.
TEST(BrainClient, RequestOperationsWaitForTheirOwnReply) {
  Scripted s;
  BrainClient& c = *s.client;
  // Events ahead of the reply are discarded, but their sequence rules still run.
  s.push("output", out(1, 0, "aGk="));
  s.push("brain-restarted", R"({"honored":false})");
  s.push("net-status-reply", R"({"enabled":true,"node_id_hex":"ab","addr":null,"conn_count":2})");
  auto st = c.net_status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, (msg::NetStatusReply{true, "ab", json::Value(), 2}));
  EXPECT_EQ(s.take(), "net-status null");
  // Seq 0 was already counted while net_status discarded it, so this repeat is dropped and the
  // next event seen is seq 1. Had discarding skipped the counter, seq 0 would come back here.
  s.push("output", out(1, 0, "aGk="));
  s.push("output", out(1, 1, "QQ=="));
  EXPECT_EQ(describe(c.next_event()), "output s1 #1 A");

  // A stream may arrive as an array of its fields in order. This one stops after four, and the two
  // flags left out read as false.
  s.push("net-streams-reply", R"({"streams":[[7,1,"ab",3]]})");
  auto streams = c.net_streams();
  ASSERT_TRUE(streams);
  EXPECT_EQ(*streams, (std::vector<msg::NetStreamInfo>{{7, 1, "ab", 3, false, false}}));
  EXPECT_EQ(s.take(), "net-streams null");

  s.push("net-stream-opened", R"({"stream_id":9,"conn_id":5})");  // fields are not compared with the request
  auto opened = c.net_stream_open(4, std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->stream_id, 9u);
  EXPECT_EQ(s.take(), R"(net-stream-open {"conn_id":4})");

  const std::uint8_t hi[] = {'h', 'i'};
  // Without an op_id the send does not wait for a reply and gives an empty optional. No reply has
  // been pushed, so waiting would hang the test.
  auto none = c.net_stream_send(2, hi, std::nullopt, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(s.take(), R"(net-stream-send {"stream_id":2,"data_b64":"aGk=","finish":false})");

  // This reply carries op_id 4 while the request below uses 5, so it is passed over and the next
  // one is taken. That one has no applied_now, which reads as false.
  s.push("net-sent", R"({"stream_id":2,"op_id":4,"applied_now":true})");
  s.push("net-sent", R"({"stream_id":2,"op_id":5})");
  auto sent = c.net_stream_send(2, hi, 5, true);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, (msg::NetSent{2, 5, false}));
  EXPECT_EQ(s.take(), R"(net-stream-send {"stream_id":2,"data_b64":"aGk=","op_id":5,"finish":true})");

  // While a request is waiting, an error event ends it: the broker's message is handed on
  // unchanged, with kind Other.
  s.push("error", R"({"message":"net-dial failed: unreachable"})");
  auto dial = c.net_dial(json::Value{{"id", "ab"}}, 3);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind, IoErrorKind::Other);
  EXPECT_EQ(dial.error().message, "net-dial failed: unreachable");
  EXPECT_EQ(s.take(), R"(net-dial {"addr":{"id":"ab"},"op_id":3})");

  s.push("net-dialed", R"({"conn_id":1,"remote_id_hex":"cd"})");
  // Unlike net_stream_send, a dial without an op_id still waits for its reply; the field is merely
  // left out of the request.
  auto d = c.net_dial(json::Value(), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->remote_id_hex, "cd");
  EXPECT_EQ(s.take(), R"(net-dial {"addr":null})");

  // An error the caller reads itself is an event, not a failure.
  s.push("error", R"({"message":"no such stream 4"})");
  EXPECT_EQ(describe(c.next_event()), "error: no such stream 4");
}

TEST(BrainClient, DirectModeHonoursDeadlines) {
  Scripted s;
  // No reply timeout has been set, so there is no deadline to give.
  EXPECT_FALSE(s.client->reply_deadline());
  // A frame far larger than the socket holds: the deadline passes with part of it read, and the next
  // read goes on from there.
  const std::string big = fmt::format(R"({{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"{}"}})",
                                      std::string(4 << 20, 'a'));
  // Needs its own thread: a 4 MiB frame does not fit in the socket, so push() blocks until the
  // client reads.
  std::thread late([&] { s.push("net-presence-event", big); });
  // The deadline is already a second past when the call starts, so the timeout does not hang on
  // how far the writer has got.
  auto ev = s.client->next_event_until(Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(describe(ev), "fail TimedOut: brain IPC read deadline elapsed");
  EXPECT_EQ(describe(s.client->next_event()), "presence #0 connected");
  // Joined before the server end is reset, because the thread writes through it.
  late.join();
  s.server.reset();
  EXPECT_EQ(describe(s.client->next_event()), "fail UnexpectedEof: failed to fill whole buffer");
}

// No request waits past the reply timeout for a reply that never comes, in either mode.
TEST(BrainClient, EveryRequestEndsAtTheReplyTimeout) {
  const std::uint8_t hi[] = {'h', 'i'};
  struct Case {
    const char* name;
    std::function<tl::expected<void, IoError>(BrainClient&)> request;
    std::string sent;
  };
  // Drops the reply's value and keeps the error, so requests with different reply types fit one
  // function type.
  const auto done = [](auto r) -> tl::expected<void, IoError> {
    if (!r) return tl::unexpected(r.error());
    return {};
  };
  // The stream send has to carry an op_id here, as without one it would return at once and never
  // reach the timeout.
  const std::vector<Case> cases = {
      {"net-status", [&](BrainClient& c) { return done(c.net_status()); }, "net-status null"},
      {"net-streams", [&](BrainClient& c) { return done(c.net_streams()); }, "net-streams null"},
      {"net-stream-open", [&](BrainClient& c) { return done(c.net_stream_open(4, 1)); },
       R"(net-stream-open {"conn_id":4,"op_id":1})"},
      {"net-stream-send", [&](BrainClient& c) { return done(c.net_stream_send(2, hi, 5, false)); },
       R"(net-stream-send {"stream_id":2,"data_b64":"aGk=","op_id":5,"finish":false})"},
      {"net-dial", [&](BrainClient& c) { return done(c.net_dial(json::Value(), 1)); },
       R"(net-dial {"addr":null,"op_id":1})"},
  };
  for (const bool threaded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, threaded ? "threaded" : "direct"));
      Scripted s;
      if (threaded) s.client->start_reader_thread();
      s.client->set_reply_timeout(std::chrono::milliseconds(30));
      // Events that are not the reply do not hold the request open.
      s.push("net-presence-event", pres(0));
      auto r = c.request(*s.client);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
      // The request did go out; only its reply was missing.
      EXPECT_EQ(s.take(), c.sent);
    }
  }
}

TEST(BrainClient, ThreadedModeHonoursDeadlines) {
  Scripted s;
  BrainClient& c = *s.client;
  c.start_reader_thread();
  c.set_reply_timeout(std::chrono::milliseconds(30));
  ASSERT_TRUE(c.reply_deadline());
  // Taken before the request, so the check below catches a request that gives up before its 30 ms
  // are over.
  const auto started = Clock::now();
  auto d = c.net_dial(json::Value(), 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(d.error().message, "brain IPC read deadline elapsed");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(30));
  EXPECT_EQ(s.take(), R"(net-dial {"addr":null,"op_id":1})");

  // The timed-out dial leaves the client usable: later events still arrive.
  s.push("net-presence-event", pres(2));
  EXPECT_EQ(describe(c.next_event_until(c.reply_deadline())), "presence #2 connected");
  s.server.reset();
  // The reader thread's own failure is delivered once. Every read after it reports that the thread
  // has ended, and with a deadline too the answer is that error rather than a timeout.
  EXPECT_EQ(describe(c.next_event()), "fail UnexpectedEof: failed to fill whole buffer");
  EXPECT_EQ(describe(c.next_event()), "fail UnexpectedEof: brain IPC reader thread ended (conn closed)");
  EXPECT_EQ(describe(c.next_event_until(c.reply_deadline())),
            "fail UnexpectedEof: brain IPC reader thread ended (conn closed)");
}

TEST(BrainClient, ThreadedModeKeepsWhatWasReadAheadAndReadsWhileNoOneWaits) {
  Scripted s;
  BrainClient& c = *s.client;
  for (int i = 0; i < 3; ++i) s.push("net-presence-event", pres(i));
  EXPECT_EQ(describe(c.next_event()), "presence #0 connected");  // the next two are read ahead
  // Started in mid-stream on purpose: events 1 and 2 are already in the client's buffer and have
  // to reach the thread's queue, or event 1 would be lost.
  c.start_reader_thread();
  EXPECT_EQ(describe(c.next_event()), "presence #1 connected");
  EXPECT_EQ(describe(c.next_event()), "presence #2 connected");
  // Far more than the socket holds: these writes end only if the reader thread takes the bytes while
  // the client's user is not reading.
  const std::string pad(64 << 10, 'p');
  // 64 events with 64 KiB of padding each, 4 MiB in all, written by the same thread that reads
  // them afterwards.
  for (int i = 3; i < 67; ++i) {
    s.push("net-presence-event",
           fmt::format(R"({{"seq":{},"kind":"connected","conn_id":1,"remote_id_hex":"{}"}})", i, pad));
  }
  for (int i = 3; i < 67; ++i) ASSERT_EQ(describe(c.next_event()), fmt::format("presence #{} connected", i));
}

// A broker that sends stream data as fast as the socket takes it: the reader thread stops at its queue
// bound, so the sender is held back by the socket, and a caller asking meanwhile gets its reply through
// the data ahead of it.
TEST(BrainClient, ThreadedReaderUnderAFastSenderStaysBoundedAndTheCallerGetsItsReply) {
  Scripted s;
  BrainClient& c = *s.client;
  constexpr std::size_t BOUND = 1 << 20;
  c.start_reader_thread(BOUND);
  c.set_reply_timeout(std::chrono::seconds(60));
  // The length is a multiple of four, so this is valid base64 without padding.
  const std::string payload(48 << 10, 'A');
  std::string frame;
  // Builds the raw bytes, length prefix and body, so that flood can send a frame in pieces and
  // keep the part that did not fit.
  const auto make_frame = [&](std::uint64_t seq) {
    // `frame::` still names the namespace despite the local string of that name, because lookup
    // before `::` ignores variables.
    auto env = frame::Envelope::make(
        "net-stream-data",
        json::Value::parse(fmt::format(R"({{"stream_id":1,"seq":{},"data_b64":"{}"}})", seq, payload)));
    auto body = env.to_json();
    frame = *codec::frame_prefix(body->size()) + *body;
  };
  const int fd = s.server->native_handle();
  // Writes frames without blocking until the socket stays full for a moment; the bytes written. What is
  // left of a frame cut there waits in `rest`.
  std::uint64_t seq = 0;
  std::string rest;
  const auto flood = [&](std::size_t cap) {
    std::size_t written = 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The cap is checked between frames only, so the total may pass it by part of a frame.
    while (written < cap) {
      make_frame(seq++);
      std::size_t off = 0;
      while (off < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          written += static_cast<std::size_t>(n);
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return written;
        pollfd p{fd, POLLOUT, 0};
        // No room for 300 ms counts as full: the reader has stopped taking bytes. If room appears
        // sooner, the same frame goes on from `off`.
        if (::poll(&p, 1, 300) == 0) {
          rest = frame.substr(off);
          return written;
        }
      }
    }
    return written;
  };
  // Unbounded, the reader would take all 64 MiB; bounded, the queue and the two socket buffers hold it.
  const std::size_t held = flood(64 << 20);
  // The limit is 1 MiB for the queue plus 8 MiB of slack for the socket buffers, 9 MiB against the
  // 64 MiB offered.
  EXPECT_LT(held, BOUND + (8 << 20)) << "bytes the client let the sender write";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The reply comes behind everything sent so far and more data follows it; nobody else drains events.
  std::thread broker([&] {
    // The cut frame has to be completed first, or the reply's bytes would be read as the rest of
    // its body.
    if (!rest.empty() && !s.server->write_all(rest.data(), rest.size())) return;
    (void)s.take();
    s.push("net-status-reply", R"({"enabled":true,"node_id_hex":"ab","addr":null,"conn_count":1})");
    // The numbering goes on from the flood, so an event lost while net_status was discarding would
    // show up below as a gap. These 64 frames come to about 3 MiB, more than the queue bound, so
    // the reader has to resume as the caller drains it.
    for (int i = 0; i < 64; ++i) {
      make_frame(seq++);
      if (!s.server->write_all(frame.data(), frame.size())) return;
    }
  });
  auto st = c.net_status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->conn_count, 1u);
  // The data after the reply is read in full, in order.
  for (int i = 0; i < 64; ++i) {
    auto ev = c.next_event_until(c.reply_deadline());
    ASSERT_TRUE(ev && ev->is<BrainEvent::NetStreamData>()) << describe(ev);
  }
  // The broker's last writes may wait for room, so it is joined only after all 64 events have been
  // read.
  broker.join();
}

// The name is fresh and has no listener behind it, which is reported as NotFound.
TEST(BrainClient, ConnectFailsAtOnceWithoutListener) {
  auto c = BrainClient::connect(unique_name());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::brain
