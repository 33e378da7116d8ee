/*
 * Drives the length-prefixed frame codec and the hello exchange built on it, through in-memory
 * readers and writers and through real socket pairs. A frame is a four-byte big-endian length
 * followed by a compact JSON envelope. The tests write envelopes and compare the exact bytes, then
 * read them back in three ways: straight from a reader, through a decoder kept for the whole
 * stream, and from a socket descriptor. The decoder is also driven by hand, by feeding it bytes
 * and then asking for envelopes until it has none. Failures are compared by error kind and, where
 * the wording is fixed, by message.
 */
#include "ipc/codec.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ipc/transport.hpp"

namespace kiv::codec {
namespace {

// Hands out its bytes at most `chunk` at a time and remembers how many were taken.
class MemReader final : public localsock::Reader {
 public:
  // The default chunk sets no limit, so a read gets as much as it asks for, up to the end of the
  // data. That is what lets consumed() show how much the codec really asked for.
  explicit MemReader(std::string data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  tl::expected<std::size_t, IoError> read_some(void* buf, std::size_t len) override {
    // Once the data is used up this gives 0, which stands for the end of the stream; the tests
    // expect the codec to turn it into UnexpectedEof.
    std::size_t n = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Collects the bytes and counts the calls, so a test can check how a frame was written as well as
// what was written. Its calls succeed without exception.
class MemWriter final : public localsock::Writer {
 public:
  tl::expected<void, IoError> write_all(const void* buf, std::size_t len) override {
    out.append(static_cast<const char*>(buf), len);
    ++writes;
    return {};
  }
  tl::expected<void, IoError> flush() override {
    ++flushes;
    return {};
  }
  std::string out;
  int writes = 0;
  int flushes = 0;
};

// A connected pair of local stream sockets, closed at the end.
struct Pair {
  int fd[2] = {-1, -1};
  // EXPECT is used because the ASSERT macros return from the enclosing function and so do not
  // compile in a constructor. If the call fails, both descriptors keep the value -1.
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // The destructor closes both descriptors, so a copy would close them a second time, possibly
  // after the numbers had been reused.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Builds the length by shifts, highest byte first, whatever the host's byte order: 10 becomes 00
// 00 00 0A, and 16777217 becomes 01 00 00 01.
std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string framed(const std::string& body) {
  return prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// An envelope whose compact JSON body is exactly `size` bytes.
frame::Envelope envelope_of_size(std::size_t size) {
  // The shell is 46 bytes with an empty payload string, and each 'x' adds exactly one byte because
  // it needs no escape. A size of 100 therefore takes 54 of them. The size must be at least 46, or
  // the unsigned subtraction wraps round.
  const std::string shell = R"({"protocol_version":1,"kind":"k","payload":""})";
  return frame::Envelope::make("k", json::Value(std::string(size - shell.size(), 'x')));
}

TEST(Codec, WritesPrefixAndCompactBodyAndReadsItBack) {
  auto env = frame::Envelope::make("net-sent",
                                   json::Value::parse(R"({"stream_id":4,"op_id":9,"applied_now":true})"));
  MemWriter w;
  ASSERT_TRUE(write_frame(w, env));
  const std::string body =
      R"({"protocol_version":1,"kind":"net-sent","payload":{"stream_id":4,"op_id":9,"applied_now":true}})";
  EXPECT_EQ(w.out, framed(body));
  EXPECT_EQ(w.writes, 2) << "prefix and body, no combined copy";
  EXPECT_EQ(w.flushes, 1);

  // With three bytes at a time even the four-byte prefix needs two reads. The second pass also
  // shows that read_frame without a decoder takes nothing beyond its own frame, since whatever it
  // read too far would be lost.
  MemReader r(w.out + w.out, 3);  // short reads must be completed
  for (int i = 0; i < 2; ++i) {
    auto got = read_frame(r);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, env);
  }

  // A decoder held for the stream takes what follows the frame and gives it on the next calls.
  for (std::size_t chunk : {std::size_t{3}, SIZE_MAX}) {
    // In the unlimited case the first read already empties the reader, so the second and third
    // envelopes can come only from what the decoder kept.
    MemReader held(w.out + w.out + w.out, chunk);
    FrameDecoder d;
    for (int i = 0; i < 3; ++i) {
      auto got = read_frame(held, d);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, env);
      if (chunk == SIZE_MAX) {
        EXPECT_EQ(held.consumed(), 3 * w.out.size()) << "one read for all three";
      }
    }
    // A stream that ends exactly between two frames is reported as UnexpectedEof too, not as an
    // empty success.
    auto end = read_frame(held, d);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
  }

  // On a socket whose bytes come a few at a time: the reader waits for each piece.
  Pair sock;
  // Writing from a second thread lets the reader start before the data is complete. Pieces of
  // three bytes split the prefix, and shutting down the write side gives the reader its end of
  // stream after the last piece.
  std::thread writer([&] {
    const std::string all = w.out + w.out + w.out;
    for (std::size_t at = 0; at < all.size(); at += 3) {
      ASSERT_GT(::send(sock.fd[1], all.data() + at, std::min<std::size_t>(3, all.size() - at), MSG_NOSIGNAL),
                0);
    }
    ::shutdown(sock.fd[1], SHUT_WR);
  });
  FrameDecoder d;
  for (int i = 0; i < 3; ++i) {
    auto got = read_frame_socket(sock.fd[0], d);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, env);
  }
  auto end = read_frame_socket(sock.fd[0], d);
  writer.join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(Codec, LargestFrameAndOneByteMore) {
  // The limit is inclusive: a body of 16777216 bytes passes and one of 16777217 is refused, both
  // in writing and in reading.
  for (std::size_t size : {frame::MAX_FRAME_LEN, frame::MAX_FRAME_LEN + 1}) {
    const bool fits = size == frame::MAX_FRAME_LEN;
    frame::Envelope env = envelope_of_size(size);
    MemWriter w;
    auto wr = write_frame(w, env);
    ASSERT_EQ(wr.has_value(), fits);
    if (fits) {
      EXPECT_EQ(w.out.size(), 4 + size);
      EXPECT_EQ(w.out.substr(0, 4), prefix(static_cast<std::uint32_t>(size)));
    } else {
      EXPECT_EQ(wr.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(wr.error().message, "frame too large: 16777217 bytes");
      // The length has to be checked before the prefix goes out, or the peer would be left waiting
      // for a body that does not follow.
      EXPECT_EQ(w.writes, 0) << "nothing may be written";
    }

    // Making the JSON text sets no limit of its own, so the oversized body can be built here and
    // framed by hand to test the reading side.
    auto body = env.to_json();
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), size);
    MemReader r(framed(*body));
    auto rd = read_frame(r);
    ASSERT_EQ(rd.has_value(), fits);
    if (fits) {
      EXPECT_EQ(*rd, env);
    } else {
      EXPECT_EQ(rd.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(rd.error().message, "frame too large: 16777217 bytes");
      // The reader would have handed out everything at once, so a count of four proves that the
      // length was judged before the body was asked for.
      EXPECT_EQ(r.consumed(), 4u) << "the body must stay unread";
    }
  }
}

TEST(Codec, ReadFailures) {
  const std::string good = R"({"protocol_version":1,"kind":"x","payload":null})";
  struct Case {
    const char* what;
    std::string bytes;
    IoErrorKind kind;
    std::string message;  // empty: not checked
  };
  // Too few bytes is UnexpectedEof, while a complete frame with a bad body is InvalidData. For
  // half a body, the prefix promises 48 bytes and 24 follow. A zero length counts as complete: its
  // empty body goes to the JSON parser, which gives the message.
  const Case cases[] = {
      {"empty stream", "", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"half a prefix", prefix(10).substr(0, 2), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"half a body", framed(good).substr(0, 4 + good.size() / 2), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"zero length", prefix(0), IoErrorKind::InvalidData, "EOF while parsing a value at line 1 column 0"},
      {"not JSON", framed("{nope"), IoErrorKind::InvalidData, ""},
      {"two values", framed(good + good), IoErrorKind::InvalidData, ""},
      {"no kind", framed(R"({"protocol_version":1})"), IoErrorKind::InvalidData, "missing field `kind`"},
      {"no version", framed(R"({"kind":"x"})"), IoErrorKind::InvalidData, "missing field `protocol_version`"},
      {"repeated kind", framed(R"({"protocol_version":1,"kind":"x","kind":"y"})"), IoErrorKind::InvalidData,
       "duplicate field `kind`"},
      {"version past u32", framed(R"({"protocol_version":4294967296,"kind":"x"})"), IoErrorKind::InvalidData,
       ""},
  };
  for (const auto& c : cases) {
    // Alone, through a decoder held for the stream, and from a socket the peer wrote and closed.
    for (int how = 0; how < 3; ++how) {
      // Reader, decoder and sockets are made anew for each way of reading, because reading uses up
      // the bytes and a decoder that has failed keeps its error.
      MemReader r(c.bytes);
      FrameDecoder d;
      Pair sock;
      if (how == 2) {
        // Sending everything before reading on the same thread works because these cases are short
        // enough for the socket's buffer. For the empty case the call sends nothing and returns 0.
        ASSERT_EQ(::send(sock.fd[1], c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(sock.fd[1], SHUT_WR);
      }
      auto got = how == 0 ? read_frame(r) : how == 1 ? read_frame(r, d) : read_frame_socket(sock.fd[0], d);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().message;
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message) << c.what;
      }
    }
  }
}

TEST(Codec, LenientEnvelopeForms) {
  struct Case {
    std::string body;
    std::string kind;
    std::string payload;
  };
  // A missing payload reads as null, unknown members are skipped, members may come in another
  // order, and an array gives the fields by position. Space around the JSON is allowed as long as
  // the prefix counts it.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"x"})", "x", "null"},
      {R"({"extra":[1,{}],"kind":"x","protocol_version":3,"payload":{"a":1,"a":2}})", "x", R"({"a":2})"},
      {R"( [1,"x",{"b":true}] )", "x", R"({"b":true})"},
  };
  for (const auto& c : cases) {
    MemReader r(framed(c.body));
    auto got = read_frame(r);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_TRUE(json::equal(got->payload, json::Value::parse(c.payload))) << c.body;
  }
}

// Feeds `bytes` cut at `cuts` (ascending offsets) and collects what the decoder gives after each piece.
struct Decoded {
  // Envelopes completed before an error stay in the list, and error is empty when the whole input
  // was accepted.
  std::vector<frame::Envelope> envs;
  std::optional<IoError> error;
};
// Offsets must not descend or pass the end, since `cut - at` is unsigned. Ten bytes with a cut at
// 4 are fed as bytes 0 to 3 and then 4 to 9.
Decoded decode_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  FrameDecoder d;
  Decoded out;
  std::size_t at = 0;
  auto pieces = cuts;
  pieces.push_back(bytes.size());
  for (std::size_t cut : pieces) {
    d.feed(std::span<const char>(bytes.data() + at, cut - at));
    at = cut;
    // One piece may complete several frames, so the decoder is asked until it has no more. An
    // error, an empty optional and an envelope are three different answers; the empty one means
    // that more bytes are needed.
    for (;;) {
      auto e = d.next();
      if (!e) {
        out.error = e.error();
        return out;
      }
      if (!*e) break;
      out.envs.push_back(std::move(**e));
    }
  }
  return out;
}

TEST(FrameDecoder, GivesTheSameEnvelopesWhereverTheBytesAreCut) {
  const frame::Envelope envs[] = {
      frame::Envelope::make("a", json::Value::parse(R"({"x":[1,2,3]})")),
      frame::Envelope::make("b", json::Value()),
      frame::Envelope::make("c", json::Value(std::string(300, 'y'))),
  };
  std::string stream;
  for (const auto& e : envs) stream += framed(e.to_json().value());

  // The first entry has no cuts and feeds the stream in one piece. The single cuts that follow
  // include offset 0 and the full length, which makes one of the two pieces empty.
  std::vector<std::vector<std::size_t>> splits = {{}};
  for (std::size_t i = 0; i <= stream.size(); ++i) splits.push_back({i});
  std::vector<std::size_t> bytewise;
  // Cuts at 1 up to size - 1, with the end added by the helper, make every piece one byte long.
  for (std::size_t i = 1; i < stream.size(); ++i) bytewise.push_back(i);
  splits.push_back(bytewise);
  for (const auto& cuts : splits) {
    const Decoded got = decode_in_pieces(stream, cuts);
    ASSERT_FALSE(got.error) << got.error->message;
    ASSERT_EQ(got.envs.size(), 3u) << "cuts: " << cuts.size();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got.envs[i], envs[i]);
  }
}

TEST(FrameDecoder, RefusesBadFramesAndStaysRefusing) {
  const std::string good = framed(R"({"protocol_version":1,"kind":"x","payload":null})");
  struct Case {
    const char* what;
    std::string after_good;
    std::string message;
  };
  // An oversized length is refused on the prefix alone, without waiting for a body. The largest
  // allowed length leaves the decoder waiting in mid-frame.
  const Case cases[] = {
      {"oversize prefix alone", prefix(frame::MAX_FRAME_LEN + 1), "frame too large: 16777217 bytes"},
      {"largest length is no error yet", prefix(frame::MAX_FRAME_LEN), ""},
      {"zero length", prefix(0), "EOF while parsing a value at line 1 column 0"},
      {"repeated kind", framed(R"({"protocol_version":1,"kind":"x","kind":"y"})"), "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    d.feed(std::span<const char>(good.data(), good.size()));
    d.feed(std::span<const char>(c.after_good.data(), c.after_good.size()));
    auto first = d.next();
    // The bad bytes are already in the decoder here, yet the good frame ahead of them must still
    // come out first.
    ASSERT_TRUE(first && *first) << c.what;
    auto second = d.next();
    if (c.message.empty()) {
      ASSERT_TRUE(second && !*second) << c.what;
      EXPECT_TRUE(d.mid_frame());
      EXPECT_LE(d.read_hint(), 65536u) << "a prefix alone must not size the buffer to the frame";
      continue;
    }
    ASSERT_FALSE(second) << c.what;
    EXPECT_EQ(second.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(second.error().message, c.message) << c.what;
    // After a bad frame there is no telling where the next one starts, so even a well-formed frame
    // gets the same error again.
    d.feed(std::span<const char>(good.data(), good.size()));
    auto third = d.next();
    ASSERT_FALSE(third) << c.what << ": the stream is out of step for good";
    EXPECT_EQ(third.error().message, c.message);
  }
}

TEST(Transport, SendHelloWritesTheHelloEnvelope) {
  MemWriter w;
  ASSERT_TRUE(transport::send_hello(w, frame::Role::Brain));
  EXPECT_EQ(
      w.out,
      framed(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"));
}

TEST(Transport, AcceptHelloChecks) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The version inside the hello payload decides, not the envelope's: 0 in the envelope passes, 0
  // in the payload fails. A higher version such as 7 is accepted. The kind is checked before the
  // payload, and the version before the role, so a broker with version 0 gets the version message.
  // The kind is quoted with escapes in the error.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain","protocol_version":7,"x":0}})", ""},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"spawn","payload":{"protocol_version":1,"role":"brain"}})",
       R"(expected hello frame, got kind "spawn")"},
      {R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})",
       R"(expected hello frame, got kind "Hello")"},
      {R"({"protocol_version":1,"kind":"a\"b\\c\n"})", R"(expected hello frame, got kind "a\"b\\c\n")"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    MemReader r(framed(c.body));
    auto got = transport::accept_hello(r, frame::Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kiv::codec
