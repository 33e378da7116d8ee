// The network commands against a real broker over its socket, with and without a (fake) network host.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client/brain.hpp"
#include "daemon/broker/broker.hpp"
#include "support/fake_nethost.hpp"

namespace kiv::broker {
namespace {

using test::FakeNetHost;
using test::RawConn;
using test::RunningBroker;

// A64 is the id the fake host reports as its own, and so also the remote id of a loopback
// connection; B64 is the peer that gets dialed. These constants are spliced as raw text into both
// requests and expected replies, which are compared as whole strings, so key order and spacing
// count.
const std::string A64(64, 'a');
const std::string B64(64, 'b');
const std::string ADDR_B = R"({"id":")" + B64 + R"(","addrs":["127.0.0.1:9"]})";

// Builds the expected error envelope through the JSON writer, so that quotes and other special
// characters in a message are escaped without hand-written escapes in the tables.
std::string err(const std::string& message) {
  return "error " + json::dump_compact(json::Value{{"message", message}}).value();
}

// One command and the reply expected for it, compared by run_steps as a single string.
struct Step {
  std::string kind;
  std::string payload;
  std::string answer;  // "kind payload" of the next envelope; empty: the command answers nothing
};

// Runs the steps in order on one connection, so every step also shows the connection stayed usable.
void run_steps(RawConn& c, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    c.send(s.kind, s.payload);
    // Nothing is read for a silent command, so if it did answer, that envelope would be taken as
    // the next step's reply and fail there.
    if (s.answer.empty()) continue;
    EXPECT_EQ(c.next(), s.answer) << s.kind << " " << s.payload;
  }
}

// Dials and pair-joins get this long text without a host, while the stream and presence commands
// answer the short "net disabled".
const char* NO_HOST = "net disabled: this broker was bound without a network host";

TEST(NetCommands, WithoutHost) {
  RunningBroker b(nullptr);
  RawConn c = RawConn::open(b.name);
  // The rows fix the order of checks: payload shape and base64 are judged before the absence of a
  // host is reported. A missing `addr` is a payload error, but a null one gets NO_HOST because the
  // address itself is only decoded when there is a host. In the same way "aGk" fails on its
  // padding, and "aGk=" gets as far as "net disabled".
  run_steps(c, {
                   {"net-status", "null", R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})"},
                   {"net-status", R"({"anything":[1]})",
                    R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})"},
                   {"net-dial", ADDR_B, err("bad net-dial payload: missing field `addr`")},
                   {"net-dial", R"({"addr":null})", err(NO_HOST)},
                   {"net-dial", "{\"addr\":" + ADDR_B + ",\"op_id\":3}", err(NO_HOST)},
                   {"net-dial-loopback", "null", err(NO_HOST)},
                   {"pair-join", R"({"subnet":"lab","code":"123456","responder_addr":7})", err(NO_HOST)},
                   {"pair-join", R"({"subnet":"lab"})", err("bad pair-join payload: missing field `code`")},
                   {"net-stream-open", R"({"conn_id":1})", err("net disabled")},
                   {"net-stream-open", R"({"conn_id":-1})",
                    err("bad net-stream-open payload: invalid value: integer `-1`, expected u64")},
                   {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk"})",
                    err("bad net-stream-send base64: Invalid padding")},
                   {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})", err("net disabled")},
                   {"net-streams", "null", err("net disabled")},
                   {"net-stream-subscribe", R"({"stream_id":1})",
                    err("bad net-stream-subscribe payload: missing field `from_seq`")},
                   {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", err("net disabled")},
                   {"net-presence-subscribe", "null",
                    err("bad net-presence-subscribe payload: invalid type: null, expected struct "
                        "NetPresenceSubscribeReq")},
                   {"net-presence-subscribe", R"({"from_seq":0})", err("net disabled")},
               });
}

TEST(NetCommands, WithHost) {
  auto host = std::make_shared<FakeNetHost>();
  RunningBroker b(host);
  RawConn c = RawConn::open(b.name);
  const std::string own_addr = R"({"id":")" + A64 + R"(","addrs":["127.0.0.1:9"]})";
  // The op argument is a ready-made JSON fragment such as `,"op_id":7`, or empty, because the
  // reply leaves the field out when the request carried no op id.
  auto dialed = [&](int conn, const std::string& remote, const char* op, bool now, const std::string& addr) {
    return "net-dialed {\"conn_id\":" + std::to_string(conn) + ",\"remote_id_hex\":\"" + remote + "\"" + op +
           ",\"applied_now\":" + (now ? "true" : "false") + ",\"remote_addr\":" + addr + "}";
  };
  // Sent three times in this test: first to dial, then as a replay while the connection is held,
  // and last after that connection was closed.
  const std::string dial_b_op7 = "{\"addr\":" + ADDR_B + ",\"op_id\":7}";
  // The order of steps matters, since connections and streams draw ids from one running count:
  // dials take 1 and 2, the loopback takes 3 and is reused by the second request, and the streams
  // get 4 and 5. A new step that opens something shifts every later id. Failed opens use up no id.
  run_steps(
      c,
      {
          {"net-status", "null",
           "net-status-reply {\"enabled\":true,\"node_id_hex\":\"" + A64 + "\",\"addr\":" + own_addr +
               ",\"conn_count\":0}"},
          {"net-dial", R"({"op_id":1})", err("bad net-dial payload: missing field `addr`")},
          {"net-dial", R"({"addr":null})",
           err("bad net-dial addr: invalid type: null, expected struct EndpointAddr")},
          {"net-dial", "{\"addr\":" + ADDR_B + "}", dialed(1, B64, "", true, ADDR_B)},
          {"net-dial", dial_b_op7, dialed(2, B64, ",\"op_id\":7", true, ADDR_B)},
          {"net-dial", dial_b_op7, dialed(2, B64, ",\"op_id\":7", false, ADDR_B)},
          // Every network op id shares one scope: a stream open under the dial's id is already applied.
          {"net-stream-open", R"({"conn_id":2,"op_id":7})",
           err("stream-open op already applied but its stream is no longer held (broker restarted); retry "
               "with a "
               "fresh op_id")},
          {"net-dial-loopback", "null", dialed(3, A64, "", true, "null")},
          {"net-dial-loopback", R"({"ignored":true})", dialed(3, A64, "", true, "null")},
          {"net-status", "null",
           "net-status-reply {\"enabled\":true,\"node_id_hex\":\"" + A64 + "\",\"addr\":" + own_addr +
               ",\"conn_count\":3}"},
          {"net-stream-open", R"({"conn_id":99})", err("no such conn 99")},
          {"net-stream-open", R"({"conn_id":99,"op_id":8})", err("net-stream-open failed: no such conn 99")},
          {"net-stream-open", R"({"conn_id":1})",
           R"(net-stream-opened {"stream_id":4,"conn_id":1,"applied_now":true})"},
          // The failed attempt left op 8 pending, so it runs again.
          {"net-stream-open", R"({"conn_id":1,"op_id":8})",
           R"(net-stream-opened {"stream_id":5,"conn_id":1,"op_id":8,"applied_now":true})"},
          {"net-stream-open", R"({"conn_id":1,"op_id":8})",
           R"(net-stream-opened {"stream_id":5,"conn_id":1,"op_id":8,"applied_now":false})"},
          {"net-stream-send", R"({"stream_id":4,"data_b64":"aGk="})", ""},
          {"net-stream-send", R"({"stream_id":99,"data_b64":"","op_id":null})", err("no such stream 99")},
          {"net-stream-send", R"({"stream_id":99,"data_b64":"","op_id":30})",
           err("net-stream-send failed: no such stream 99")},
          {"net-stream-send", R"({"stream_id":4,"data_b64":"IQ==","op_id":31,"finish":true})",
           R"(net-sent {"stream_id":4,"op_id":31,"applied_now":true})"},
          {"net-stream-send", R"({"stream_id":4,"data_b64":"IQ==","op_id":31,"finish":true})",
           R"(net-sent {"stream_id":4,"op_id":31,"applied_now":false})"},
          {"net-stream-send", R"({"stream_id":4,"data_b64":"I Q==","op_id":32})",
           err("bad net-stream-send base64: Invalid symbol 32, offset 1.")},
          {"net-streams", "null",
           "net-streams-reply {\"streams\":[{\"stream_id\":4,\"conn_id\":1,\"remote_id_hex\":\"" + B64 +
               "\",\"next_seq\":0,\"finished\":false,\"initiated_locally\":true},{\"stream_id\":5,\"conn_"
               "id\":1,"
               "\"remote_id_hex\":\"" +
               B64 + "\",\"next_seq\":0,\"finished\":false,\"initiated_locally\":true}]}"},
          {"net-stream-subscribe", R"({"stream_id":99,"from_seq":0})", err("no such stream 99")},
      });
  // Only the dial without an op id and the first one with op 7 reached the host; the replay of op
  // 7 was answered from its recorded result, and the loopback is not counted here.
  EXPECT_EQ(host->dials, 2);
  // "hi" came from the send without an op id and "!" from op 31. Had the replay of op 31 been
  // applied as well, this would read "hi!!".
  EXPECT_EQ(host->stream(4).sent, "hi!");
  EXPECT_TRUE(host->stream(4).send_finished);

  // Op 7 stays recorded as applied but now names a connection that is gone. Its retry reports just
  // that, not the dial error set on the next line, which shows that the host is not asked to dial
  // again.
  host->close_conn(2);
  // The same failure reads differently by path: without an op id the host's message is passed on
  // bare, with one it is prefixed by "net-dial failed: ".
  host->set_dial_error("peer unresponsive");
  run_steps(c, {
                   {"net-dial", dial_b_op7, err("dialed connection missing from the conn table")},
                   {"net-dial", "{\"addr\":" + ADDR_B + "}", err("peer unresponsive")},
                   {"net-dial", "{\"addr\":" + ADDR_B + ",\"op_id\":40}",
                    err("net-dial failed: peer unresponsive")},
               });
}

TEST(NetCommands, PairJoinAnswers) {
  auto host = std::make_shared<FakeNetHost>();
  RunningBroker b(host);
  RawConn c = RawConn::open(b.name);
  using PF = pairhost::PairFailure;
  // Pairs what the host returns for a join with the JSON body the client must see.
  struct Case {
    tl::expected<std::string, PF> result;
    std::string reply;
  };
  // A failed ceremony is still a "pair-joined" reply with ok false and a class, not an error
  // envelope. retry_after_secs appears only when the failure carries a number: rate_limited(30)
  // has it, rate_limited(std::nullopt) leaves the key out and changes the detail text.
  const Case cases[] = {
      {std::string("joined subnet 'lab'"), R"j({"ok":true,"detail":"joined subnet 'lab'"})j"},
      {tl::unexpected(PF::no_seed_holder("nobody answered")),
       R"j({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: nobody answered"})j"},
      {tl::unexpected(PF::wrong_code()),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {tl::unexpected(PF::rate_limited(30)),
       R"j({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})j"},
      {tl::unexpected(PF::rate_limited(std::nullopt)),
       R"j({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})j"},
      {tl::unexpected(PF::unknown_subnet("lab")),
       R"j({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})j"},
      {tl::unexpected(PF::clock_skew()),
       R"j({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})j"},
      {tl::unexpected(PF::other("socket closed")),
       R"j({"ok":false,"class":"other","detail":"socket closed"})j"},
  };
  for (const auto& k : cases) {
    host->set_pair_result(k.result);
    // A null responder_addr is accepted and means that no address was given.
    EXPECT_EQ(c.request("pair-join", R"({"subnet":"lab","code":"123456","responder_addr":null})"),
              "pair-joined " + k.reply);
  }
  // A malformed address does get an error envelope. Without a host a number in this field went
  // unnoticed, because the address is decoded only after the check for a host.
  EXPECT_EQ(c.request("pair-join", R"({"subnet":"lab","code":"1","responder_addr":5})"),
            err("bad pair-join responder_addr: invalid type: integer `5`, expected struct EndpointAddr"));
  // The loop left the host returning its last failure, so success has to be set again before
  // trying a real address.
  host->set_pair_result(std::string("joined subnet 'lab'"));
  EXPECT_EQ(c.request("pair-join", "{\"subnet\":\"lab\",\"code\":\"1\",\"responder_addr\":" + ADDR_B + "}"),
            "pair-joined " + cases[0].reply);
}

// A connection's clean-up removes its own subscriptions and never one another connection took over.
TEST(NetCommands, SubscriptionsReplayAndCleanUpByWriterIdentity) {
  auto host = std::make_shared<FakeNetHost>();
  RunningBroker b(host);
  // The connection and streams are made directly on the host, so that s1 already holds chunks 0
  // and 1 before any client subscribes.
  const std::uint64_t conn = host->dial_loopback().conn_id;
  const std::uint64_t s1 = host->open_stream(conn).value();
  const std::uint64_t s2 = host->open_stream(conn).value();
  host->receive(s1, "c0");
  host->receive(s1, "c1");

  // Held in an optional so that a.reset() can end this connection in the middle of the test.
  std::optional<brain::BrainClient> a;
  {
    auto c = brain::BrainClient::connect(b.name);
    ASSERT_TRUE(c);
    a.emplace(std::move(*c));
  }
  // Starting at 1 skips "c0", so the first event must be the stored chunk with seq 1.
  ASSERT_TRUE(a->net_stream_subscribe(s1, 1));
  auto ev = a->next_event();
  ASSERT_TRUE(ev) << ev.error().message;
  ASSERT_TRUE(ev->is<brain::BrainEvent::NetStreamData>());
  EXPECT_EQ(ev->as<brain::BrainEvent::NetStreamData>().seq, 1u);
  // The final flag ends the stream with this chunk: the data arrives as seq 2, followed by an end
  // marker carrying 3, the next unused number.
  host->receive(s1, "c2", true);
  ev = a->next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->as<brain::BrainEvent::NetStreamData>(),
            (brain::BrainEvent::NetStreamData{s1, 2, {'c', '2'}}));
  ev = a->next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->as<brain::BrainEvent::NetStreamEof>(), (msg::NetStreamEof{s1, 3}));

  // Both subscriptions are sent without waiting for a reply. The presence event read below is the
  // sign that they were handled, the one for s2 having been sent first.
  ASSERT_TRUE(a->send("net-stream-subscribe", json::Value{{"stream_id", s2}, {"from_seq", 0}}));
  ASSERT_TRUE(a->send("net-presence-subscribe", json::Value{{"from_seq", 0}}));
  host->presence("connected", 9);
  ev = a->next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->as<brain::BrainEvent::NetPresence>().conn_id, 9u);

  // b takes s1 over; a keeps s2 and presence.
  RawConn other = RawConn::open(b.name);
  other.send("net-stream-subscribe", "{\"stream_id\":" + std::to_string(s1) + ",\"from_seq\":3}");
  // Until the takeover both streams have the same subscriber, so a difference means that the new
  // connection now owns s1. This relies on s2 being subscribed already; with s2 still empty the
  // condition would hold too early.
  ASSERT_TRUE(host->wait_until([&] {
    return host->stream(s1).subscriber != nullptr &&
           host->stream(s1).subscriber != host->stream(s2).subscriber;
  }));
  const auto b_writer = host->stream(s1).subscriber;

  // Ends the first connection and so starts its clean-up in the broker, which runs on its own time
  // and has to be waited for.
  a.reset();
  // Presence is dropped last in a's clean-up, so once it is gone the stream clean-up has run too.
  ASSERT_TRUE(host->wait_until([&] { return host->presence_subscriber() == nullptr; }));
  EXPECT_EQ(host->stream(s2).subscriber, nullptr);
  EXPECT_EQ(host->stream(s1).subscriber, b_writer) << "a's clean-up must leave b's subscription";

  // Presence taken over by another connection survives the first one's end the same way.
  RawConn p1 = RawConn::open(b.name);
  p1.send("net-presence-subscribe", R"({"from_seq":5})");
  // Sent after the presence request on the same connection, so once s2 has a subscriber the
  // presence request has been handled too. It also makes p1's writer visible through s2, for
  // comparison below.
  p1.send("net-stream-subscribe", "{\"stream_id\":" + std::to_string(s2) + ",\"from_seq\":0}");
  ASSERT_TRUE(host->wait_until([&] { return host->stream(s2).subscriber != nullptr; }));
  RawConn p2 = RawConn::open(b.name);
  p2.send("net-presence-subscribe", R"({"from_seq":5})");
  // Presence must have moved away from p1's writer, which s2 still shows, before p1 is closed;
  // otherwise there would be no takeover to test.
  ASSERT_TRUE(host->wait_until([&] {
    return host->presence_subscriber() != nullptr &&
           host->presence_subscriber() != host->stream(s2).subscriber;
  }));
  const auto p2_writer = host->presence_subscriber();
  // Counted before p1 closes, because presence never becomes empty here: p2 keeps it, so the wait
  // needs the number of calls instead of a null subscriber.
  const int unsubscribed = host->calls("unsubscribe_presence");
  { RawConn gone = std::move(p1); }
  // p1's clean-up has ended once its presence step has run.
  ASSERT_TRUE(host->wait_calls("unsubscribe_presence", unsubscribed + 1));
  EXPECT_EQ(host->stream(s2).subscriber, nullptr);
  // The unsubscribe call did reach the host, yet p2 stays subscribed, because the call came on
  // behalf of a writer that no longer held presence.
  EXPECT_EQ(host->presence_subscriber(), p2_writer);
}

// Models a restart with two brokers on one journal file and a separate fake host for each, so the
// second knows which ops were applied but holds none of the connections or streams they made. Ops
// 7, 8 and 9 are applied in the first life and op 10 fails there; the second life retries all
// four.
TEST(NetCommands, OpIdsAcrossBrokerRestartWithKeptJournal) {
  test::TempDir dir;
  const auto journal = dir / "node" / "effects.log";
  auto h1 = std::make_shared<FakeNetHost>();
  std::uint64_t stream_id = 0;
  {
    // The inner scope ends the first broker before the second one opens the same journal.
    RunningBroker first(h1, journal);
    auto c = brain::BrainClient::connect(first.name);
    ASSERT_TRUE(c);
    auto d = c->net_dial(json::Value::parse(ADDR_B), 7);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->applied_now);
    auto o = c->net_stream_open(d->conn_id, 8);
    ASSERT_TRUE(o) << o.error().message;
    stream_id = o->stream_id;
    const std::uint8_t x[] = {'x'};
    auto s = c->net_stream_send(stream_id, x, 9, false);
    // The result is checked on two levels: the call must succeed and must carry a reply. A send is
    // acknowledged only when it has an op id, here 9.
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->applied_now);
    // Set only after op 7 has dialed, so op 10 is the one dial that fails.
    h1->set_dial_error("unreachable");
    auto f = c->net_dial(json::Value::parse(ADDR_B), 10);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "net-dial failed: unreachable");
  }

  auto h2 = std::make_shared<FakeNetHost>();
  RunningBroker second(h2, journal);
  auto c = brain::BrainClient::connect(second.name);
  ASSERT_TRUE(c);
  // Op 7 is known as applied, but its connection belonged to the first host. The retry is refused
  // instead of dialing again, and the text differs from that for a connection closed within one
  // broker's life.
  auto d = c->net_dial(json::Value::parse(ADDR_B), 7);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoErrorKind::Other);
  EXPECT_EQ(
      d.error().message,
      "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
      "fresh op_id");
  // The second host has no connection 1 either, but the answer speaks of the op, so the journal is
  // consulted before the connection.
  auto o = c->net_stream_open(1, 8);
  ASSERT_FALSE(o);
  EXPECT_EQ(
      o.error().message,
      "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
      "fresh op_id");
  const std::uint8_t x[] = {'x'};
  // A send leaves nothing behind that must still be held, so its replay succeeds with applied_now
  // false even though the second host never had this stream.
  auto s = c->net_stream_send(stream_id, x, 9, false);
  ASSERT_TRUE(s && *s) << (s ? "no reply" : s.error().message);
  EXPECT_FALSE((*s)->applied_now);
  // Op 10 only got as far as PENDING: it runs again.
  auto again = c->net_dial(json::Value::parse(ADDR_B), 10);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->applied_now);
  // The single dial is op 10's; the refused retry of op 7 never reached the host.
  EXPECT_EQ(h2->dials, 1);
}

// Two connections retry one op id while its dial is still running: one dial, one connection.
TEST(NetCommands, OverlappingDialsWithOneOpIdDialOnce) {
  auto host = std::make_shared<FakeNetHost>();
  // `entered` tells the test that a dial is inside the host, and `release` lets that dial finish.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> first{true};
  host->before_dial = [&] {
    // Only the first dial blocks. A second one would run straight through and show up in the dial
    // count, and it must not set `entered` again, since a promise can be set only once.
    if (first.exchange(false)) {
      entered.set_value();
      release_f.wait();
    }
  };
  RunningBroker b(host);
  RawConn c1 = RawConn::open(b.name);
  RawConn c2 = RawConn::open(b.name);
  const std::string req = "{\"addr\":" + ADDR_B + ",\"op_id\":77}";
  c1.send("net-dial", req);
  // Makes sure c1's dial is the running one before c2 sends; otherwise c2 could claim op 77 first
  // and the applied_now values would swap.
  entered.get_future().wait();
  c2.send("net-dial", req);
  // c2's handler has checked the address and goes on into the journal, where the running dial holds it.
  ASSERT_TRUE(host->wait_calls("decode_addr", 2));
  release.set_value();
  // Neither reply can arrive before the release: c1 is inside the dial, and c2 waits for the
  // outcome of the same op.
  const std::string r1 = c1.next(), r2 = c2.next();
  EXPECT_EQ(r1, "net-dialed {\"conn_id\":1,\"remote_id_hex\":\"" + B64 +
                    "\",\"op_id\":77,\"applied_now\":true,\"remote_addr\":" + ADDR_B + "}");
  // The second caller gets the same connection 1, marked as not applied by its own request.
  EXPECT_EQ(r2, "net-dialed {\"conn_id\":1,\"remote_id_hex\":\"" + B64 +
                    "\",\"op_id\":77,\"applied_now\":false,\"remote_addr\":" + ADDR_B + "}");
  EXPECT_EQ(host->dials, 1);
}

}  // namespace
}  // namespace kiv::broker
