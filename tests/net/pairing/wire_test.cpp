/*
 * Checks that pairing messages survive encoding and decoding, that malformed bodies give exact
 * error texts, and that frames keep their length limits. The body tests build bytes by hand with
 * small helpers and pass them to decode_pair_msg without a stream. The frame tests put a four-byte
 * big-endian length before the body and send it through an in-memory pipe on an async runtime.
 * Failures are compared as display strings, so rewording an error breaks tests here.
 */
#include <gtest/gtest.h>

#include "net/pairing/wire.hpp"
#include "platform/async/asyncrt.hpp"

namespace kiv::pairing {
namespace {

// A braced element such as {1} becomes a Bytes holding that one byte, so tags can stand beside the
// helpers' results.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first: 65537 becomes 00 01 00 01.
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// The prefix counts bytes, not characters: "lab" becomes 00 00 00 03 and then its three bytes.
Bytes lp(std::string_view s) {
  return cat({be32(std::uint32_t(s.size())), Bytes(s.begin(), s.end())});
}
Bytes u64z() {
  return Bytes(8, 0);
}

std::string err_text(const PairResult<PairMsg>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(PairWire, RoundTripsEveryMessage) {
  Tag tag{};
  tag.fill(0xab);
  TotpSeed seed{};
  seed.fill(0x11);
  roster::RosterEntry m{
      "aa",
      "",
      "lab-1",
      "mid",
      json::Value::parse(R"({"id":")" + std::string(64, 'c') + R"(","addrs":[{"Ip":"127.0.0.1:7"}]})"),
      "1700000000",
      3};
  roster::RosterEntry bare{"bb", "", "", "", std::nullopt, "0", 0};
  // The index ties this list to bodies and tags below, so a new message must go in at the same
  // place in all three.
  std::vector<PairMsg> msgs = {
      {wire::Hello{"lab", 42, std::nullopt}},
      {wire::Hello{"lab", 42, JoinerIntro{"box", "m1"}}},
      {wire::Announce{7}},
      {wire::Spake1{Bytes(32, 5)}},
      {wire::Spake2{Bytes(32, 6), tag}},
      {wire::Confirm{tag}},
      {wire::Done{true}},
      {wire::Done{false}},
      {wire::Seed{seed, 9, {m, bare}, {roster::Tombstone{"cc", "", "st"}}}},
      {wire::Abort{2, 17}},
  };
  // The tombstone is encoded with "lab" in its second field but expected back with an empty one,
  // because the body does not carry that field.
  std::vector<Bytes> bodies = {wire::hello("lab", 42, std::nullopt),
                               wire::hello("lab", 42, JoinerIntro{"box", "m1"}),
                               wire::announce(7),
                               wire::spake1(Bytes(32, 5)),
                               wire::spake2(Bytes(32, 6), tag),
                               wire::confirm(tag),
                               wire::done(true),
                               wire::done(false),
                               wire::seed(seed, 9, {m, bare}, {roster::Tombstone{"cc", "lab", "st"}}),
                               wire::abort(2, 17)};
  // Hello has one tag with or without its intro, and Done has one for both truth values, so the
  // rest of the body must tell those apart.
  const std::uint8_t tags[] = {1, 1, 2, 3, 4, 5, 6, 6, 7, 0};
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(bodies[i][0], tags[i]) << i;
    auto d = decode_pair_msg(bodies[i]);
    ASSERT_TRUE(d) << i << ": " << d.error().to_string();
    EXPECT_EQ(*d, msgs[i]) << i;
  }
  EXPECT_EQ(msgs[4].name(), "Spake2");
  EXPECT_EQ(msgs[9].name(), "Abort");
  // An empty roster is still written, as two zero counts.
  auto empty_seed = wire::seed(seed, 9, {}, {});
  // One tag byte, 20 seed bytes, 8 for the epoch and 4 + 4 for the counts make 37.
  EXPECT_EQ(empty_seed.size(), 1 + 20 + 8 + 8u);
  EXPECT_EQ(Bytes(empty_seed.end() - 8, empty_seed.end()), Bytes(8, 0));
}

TEST(PairWire, DecoderEdgeCases) {
  Bytes seed20(20, 1);
  struct Case {
    const char* what;
    Bytes body;
    std::string want;  // "ok" or the error's display text
  };
  const std::string P = "pairing wire protocol error: ";
  // Bytes left after a Hello's step commit the decoder to an intro, so a single extra byte fails
  // as a cut-off length, while Announce and Done ignore what follows them. A field length is
  // weighed against 65,536 before the bytes behind it: 65,537 is "out of range", 65,536 without
  // data is "truncated". A Seed may stop after its epoch, but a count that is present must be
  // backed by entries.
  const Case cases[] = {
      {"empty body", {}, P + "frame truncated"},
      {"tag 8", {8}, P + "unknown frame tag 8"},
      {"hello without intro", cat({{1}, lp("lab"), u64z()}), "ok"},
      {"one byte after the step", cat({{1}, lp("lab"), u64z(), {0}}), P + "frame truncated"},
      {"intro without machine id", cat({{1}, lp("lab"), u64z(), lp("x")}), P + "frame truncated"},
      {"subnet not utf-8", cat({{1}, be32(1), {0xff}, u64z()}), P + "subnet name not utf-8"},
      {"label not utf-8", cat({{1}, lp("l"), u64z(), be32(1), {0xc0}, lp("")}), P + "intro label not utf-8"},
      {"machine id not utf-8", cat({{1}, lp("l"), u64z(), lp(""), be32(1), {0x80}}),
       P + "intro machine id not utf-8"},
      {"lp of 65,537", cat({{3}, be32(65537)}), P + "field length out of range"},
      {"lp of 65,536 without its bytes", cat({{3}, be32(65536)}), P + "frame truncated"},
      {"lp of 65,536", cat({{3}, be32(65536), Bytes(65536, 0)}), "ok"},
      {"done 2 is true, trailing ignored", {6, 2, 9, 9}, "ok"},
      {"announce with trailing bytes", cat({{2}, u64z(), {1, 2, 3}}), "ok"},
      {"seed ending after the epoch", cat({{7}, seed20, u64z()}), "ok"},
      {"seed with a count it cannot hold", cat({{7}, seed20, u64z(), be32(0xffffffff)}),
       P + "frame truncated"},
      {"tombstone count it cannot hold", cat({{7}, seed20, u64z(), be32(0), be32(0xffffffff)}),
       P + "frame truncated"},
      {"member address not json",
       cat({{7}, seed20, u64z(), be32(1), lp("k"), lp(""), lp(""), lp("{"), lp("0"), u64z(), be32(0)}),
       P + "roster address not json"},
      {"member address json but no address",
       cat({{7}, seed20, u64z(), be32(1), lp("k"), lp(""), lp(""), lp("[1]"), lp("0"), u64z(), be32(0)}),
       P + "roster address not json"},
      {"member pubkey not utf-8", cat({{7}, seed20, u64z(), be32(1), be32(1), {0xff}}),
       P + "roster pubkey not utf-8"},
      {"member last_seen not utf-8",
       cat({{7}, seed20, u64z(), be32(1), lp("k"), lp(""), lp(""), lp(""), be32(1), {0xff}}),
       P + "roster last_seen not utf-8"},
      {"tombstone stamp not utf-8", cat({{7}, seed20, u64z(), be32(0), be32(1), lp("k"), be32(1), {0xff}}),
       P + "tombstone stamp not utf-8"},
      {"spake2 tag of 31 bytes", cat({{4}, lp("m"), Bytes(31, 0)}), P + "frame truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text(decode_pair_msg(c.body)), c.want) << c.what;

  // The table shows just that this shortened body decodes; the member list must also come out
  // empty.
  auto seed = decode_pair_msg(cat({{7}, seed20, u64z()}));
  EXPECT_TRUE(std::get<wire::Seed>(seed->v).members.empty());
  EXPECT_TRUE(std::get<wire::Done>(decode_pair_msg(Bytes{6, 2})->v).ok);
}

TEST(PairWire, ErrorTextsAndAbortReading) {
  EXPECT_EQ(PairingError::io("x").to_string(), "pairing wire io: x");
  // The literal is split after \xb1 because a hex escape takes in every hex digit that follows,
  // and the 1 would become part of it.
  EXPECT_EQ(PairingError::step_outside_window().to_string(),
            "pairing rejected: TOTP step outside the \xc2\xb1"
            "1 window");
  EXPECT_EQ(PairingError::from_spake(SpakeError::handshake("bad")).to_string(),
            "SPAKE2 handshake failed: bad");
  struct Case {
    std::uint8_t reason;
    std::uint64_t value;
    std::string text;
  };
  // The value shows up in the text for reason 2, as seconds to wait, and the caller's subnet name
  // in that for reason 4. Reasons 5 and 6 share one text. The unknown numbers 0 and 9 become a
  // protocol error that quotes them.
  const Case cases[] = {
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 30, "pairing refused: pairing rate-limited \xe2\x80\x94 retry in 30s"},
      {3, 0,
       "pairing rejected: TOTP step outside the \xc2\xb1"
       "1 window"},
      {4, 0, "pairing rejected: unknown subnet mine"},
      {5, 0, "key confirmation failed \xe2\x80\x94 pairing aborted"},
      {6, 0, "key confirmation failed \xe2\x80\x94 pairing aborted"},
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {9, 0, "pairing wire protocol error: unknown abort reason 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(abort_to_error(c.reason, c.value, "mine").to_string(), c.text);
  EXPECT_EQ(unexpected_msg("Seed", PairMsg{wire::Abort{}}).to_string(),
            "pairing wire protocol error: expected Seed, got Abort");
}

class FrameTest : public ::testing::Test {
 protected:
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(1, "kiv-wire-test"));

  // Feeds `raw` into a pipe, ends it, and reads one frame from the other end.
  PairResult<PairMsg> read_raw(Bytes raw) {
    // The bytes go in as a parameter, so they live in the coroutine's own frame and not in the
    // lambda object.
    return rt_->block_on([](Bytes raw) -> asio::awaitable<PairResult<PairMsg>> {
      // Writing and finishing complete before the read begins, so the pipe has to hold the entire
      // input unread. The largest one here is 4 + 65,536 = 65,540 bytes.
      auto [a, b] = asyncduplex::pipe(200000);
      auto writer = bytestream::over_pipe(std::move(a));
      auto reader = bytestream::over_pipe(std::move(b));
      (void)co_await writer->write_all(raw);
      (void)co_await writer->finish();
      co_return co_await wire::read_frame(*reader);
    }(std::move(raw)));
  }
};

TEST_F(FrameTest, LengthLimitsAreCheckedBeforeTheBody) {
  // Refused from the length alone: no body follows, and reading one would report "read body".
  EXPECT_EQ(err_text(read_raw(be32(0))), "pairing wire protocol error: frame length 0 out of range");
  EXPECT_EQ(err_text(read_raw(be32(65537))), "pairing wire protocol error: frame length 65537 out of range");
  EXPECT_EQ(err_text(read_raw(be32(0xffffffff))),
            "pairing wire protocol error: frame length 4294967295 out of range");
  // The largest accepted body: 1 tag byte, 4 length bytes and 65,531 of data make 65,536.
  auto body = cat({{3}, be32(65531), Bytes(65531, 7)});
  ASSERT_EQ(body.size(), 65536u);
  auto ok = read_raw(cat({be32(65536), body}));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(std::get<wire::Spake1>(ok->v).msg.size(), 65531u);
  // Searching backwards from position 0 can match at the start alone, so this tests the prefix and
  // leaves the stream's own wording open.
  EXPECT_EQ(err_text(read_raw({0, 0})).rfind("pairing wire io: read len: ", 0), 0u);
  // The length promises 9 bytes, a full Announce, but 2 arrive before the stream ends.
  EXPECT_EQ(err_text(read_raw(cat({be32(9), {2, 0}}))).rfind("pairing wire io: read body: ", 0), 0u);
}

TEST_F(FrameTest, WriterRefusesBodiesOutsideTheLimit) {
  auto results = rt_->block_on([]() -> asio::awaitable<std::vector<std::string>> {
    // The other end stays in scope, unread, until the coroutine finishes, so the writes go to a
    // pipe that still has a peer.
    auto [a, b] = asyncduplex::pipe(200000);
    auto w = bytestream::over_pipe(std::move(a));
    std::vector<std::string> out;
    // Both refused sizes come before the good one on the same stream, so the last result also
    // shows that a refusal leaves the writer usable.
    for (std::size_t n : {std::size_t{0}, std::size_t{65537}, std::size_t{65536}}) {
      Bytes body(n, 2);
      auto r = co_await wire::write_frame(*w, body);
      out.push_back(r ? "ok" : r.error().to_string());
    }
    co_return out;
  }());
  EXPECT_EQ(results,
            (std::vector<std::string>{"pairing wire protocol error: frame length 0 out of range",
                                      "pairing wire protocol error: frame length 65537 out of range", "ok"}));
}

}  // namespace
}  // namespace kiv::pairing
