// The broker's network commands against the real QUIC host, over the broker's socket.
#include <gtest/gtest.h>

#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;

using test::RawConn;

// Throws when the host can't start, so a test that calls it stops at setup with the host's own
// message and never holds a null host.
std::shared_ptr<QuicNetHost> start_loopback_host() {
  NetHostConfig cfg;
  cfg.relay = endpoint::RelaySetting::disabled();
  cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
  cfg.publish_disabled = true;
  auto h = QuicNetHost::start(std::move(cfg));
  if (!h) throw std::runtime_error(h.error().message);
  return *h;
}

// Gives the whole expected reply as text, with the message escaped by the JSON writer: err("no
// such conn 99") is error {"message":"no such conn 99"}.
std::string err(const std::string& message) {
  return "error " + json::dump_compact(json::Value{{"message", message}}).value();
}

TEST(NetCommandsOnQuicHost, RepliesAndErrors) {
  test::TempDir dir{"kiv-netcmd"};
  auto host = start_loopback_host();
  auto peer = start_loopback_host();
  const std::string name = test::unique_broker_name();
  auto b = node::bind_broker(name, dir / "effects.log", host);
  ASSERT_TRUE(b) << b.error().message;
  // The thread captures its own copy of the broker reference, so it doesn't depend on the outer
  // variable.
  std::thread accept([b = *b] { (void)broker::Broker::accept_loop(b); });
  // Shutting the broker down ends its accept loop and removes its socket file.
  struct Stop {
    broker::BrokerRef b;
    std::thread& t;
    ~Stop() {
      // Shutdown has to come before the join, which would otherwise wait forever on the accept
      // loop. Being a destructor, it also runs when an ASSERT returns early; destroying a thread
      // that is still joinable would terminate the process.
      b->shutdown();
      t.join();
    }
  } stop{*b, accept};
  RawConn c = RawConn::open(name);
  const std::string own = host->node_id_hex();
  const std::string own_addr = json::dump_compact(host->local_addr()).value();
  const std::string peer_addr = json::dump_compact(peer->local_addr()).value();

  struct Step {
    std::string kind, payload, answer;
  };
  // The rows share one client and one broker, so their order matters: ids count up from earlier
  // rows. A loopback open registers the far end first, so the first open makes streams 1 and 2 and
  // answers 2, and the next makes 3 and 4 and answers 4. Repeating op 8 answers 4 again with
  // applied_now false. The subscribe to stream 1 stays last because it brings two frames, and a
  // row reads just one.
  const Step steps[] = {
      {"net-status", "null",
       "net-status-reply {\"enabled\":true,\"node_id_hex\":\"" + own + "\",\"addr\":" + own_addr +
           ",\"conn_count\":0}"},
      {"net-dial", R"({"addr":null})",
       err("bad net-dial addr: invalid type: null, expected struct EndpointAddr")},
      {"net-dial-loopback", "null",
       "net-dialed {\"conn_id\":1,\"remote_id_hex\":\"" + own +
           "\",\"applied_now\":true,\"remote_addr\":null}"},
      {"net-stream-open", R"({"conn_id":1})",
       R"(net-stream-opened {"stream_id":2,"conn_id":1,"applied_now":true})"},
      {"net-stream-open", R"({"conn_id":1,"op_id":8})",
       R"(net-stream-opened {"stream_id":4,"conn_id":1,"op_id":8,"applied_now":true})"},
      {"net-stream-open", R"({"conn_id":1,"op_id":8})",
       R"(net-stream-opened {"stream_id":4,"conn_id":1,"op_id":8,"applied_now":false})"},
      {"net-stream-open", R"({"conn_id":99})", err("no such conn 99")},
      {"net-stream-open", R"({"conn_id":99,"op_id":9})", err("net-stream-open failed: no such conn 99")},
      {"net-stream-send", R"({"stream_id":99,"data_b64":"aGk="})", err("no such stream 99")},
      {"net-stream-send", R"({"stream_id":99,"data_b64":"","op_id":30})",
       err("net-stream-send failed: no such stream 99")},
      {"net-stream-send", R"({"stream_id":2,"data_b64":"aGk=","op_id":31,"finish":true})",
       R"(net-sent {"stream_id":2,"op_id":31,"applied_now":true})"},
      {"net-stream-send", R"({"stream_id":2,"data_b64":"aGk=","op_id":31,"finish":true})",
       R"(net-sent {"stream_id":2,"op_id":31,"applied_now":false})"},
      {"net-stream-subscribe", R"({"stream_id":99,"from_seq":0})", err("no such stream 99")},
      {"pair-join", R"({"subnet":"lab:1","code":"123456"})",
       R"j(pair-joined {"ok":false,"class":"other","detail":"subnet name refused: endpoint id has a disallowed )j"
       R"j(character ':' at position 3 (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are )j"
       R"j(reserved address delimiters)"})j"},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})",
       R"(net-stream-data {"stream_id":1,"seq":0,"data_b64":"aGk="})"},
  };
  for (const auto& s : steps) EXPECT_EQ(c.request(s.kind, s.payload), s.answer) << s.kind << " " << s.payload;
  // The end is the second frame of that subscribe. A next_seq of 1 also shows that the replayed
  // send, op 31, added no second chunk.
  EXPECT_EQ(c.next(), R"(net-stream-eof {"stream_id":1,"next_seq":1})");

  // A journaled dial to a real peer dials once; its replay answers the same connection.
  const std::string dial = "{\"addr\":" + peer_addr + ",\"op_id\":7}";
  auto first = json::Value::parse(c.request("net-dial", dial).substr(std::string("net-dialed ").size()));
  auto again = json::Value::parse(c.request("net-dial", dial).substr(std::string("net-dialed ").size()));
  // Connection 1 is the loopback one, so the first dial to the peer gets 2.
  EXPECT_EQ(first["conn_id"], 2);
  EXPECT_EQ(first["applied_now"], true);
  EXPECT_EQ(first["remote_id_hex"], peer->node_id_hex());
  EXPECT_EQ(again["conn_id"], 2);
  EXPECT_EQ(again["applied_now"], false);
  EXPECT_EQ(host->conn_count(), 2u);

  // Once the peer is gone, the replayed op names a connection the table no longer holds.
  peer->shutdown();
  // The host learns of the peer's departure on its own time, hence the poll; the loopback
  // connection remains.
  ASSERT_TRUE(test::poll_until([&] { return host->conn_count() == 1; }, 2s));
  // Op 7 still answers from its record, connection 2, so the replay fails here and doesn't dial
  // afresh.
  EXPECT_EQ(c.request("net-dial", dial), err("dialed connection missing from the conn table"));
}

}  // namespace
}  // namespace kiv::nethost
