/*
 * Tests the envelope and the hello and error records on JSON text and values, with no framing or
 * transport. Tables decode a payload and compare either the result or the exact error text, so the
 * wording is part of what is fixed here. The envelope is also written in several ways that must
 * give identical text: through to_json, through its JSON value, and straight into a string without
 * building an envelope.
 */
#include "ipc/frame.hpp"

#include <gtest/gtest.h>

namespace kiv::frame {
namespace {

// "ok <re-encoded envelope>" or the error text.
std::string read_env(const std::string& text) {
  auto e = Envelope::from_json(text);
  if (!e) return e.error().message;
  return "ok " + e->to_json().value();
}

TEST(Envelope, Decoding) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A repeated envelope field is an error, whereas repeats inside the payload are allowed. In
  // array form the payload may be left out, but not the kind, so [1] fails where [1,"x"] passes.
  // The version must fit 32 bits: 4294967296 is one too many.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1}})",
       R"(ok {"protocol_version":1,"kind":"x","payload":{"a":1}})"},
      {R"({"kind":"x","other":[1],"protocol_version":0})",
       R"(ok {"protocol_version":0,"kind":"x","payload":null})"},
      {R"({"protocol_version":1})", "missing field `kind`"},
      {R"({"kind":"x"})", "missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"x","payload":1,"payload":2})", "duplicate field `payload`"},
      // Inside the payload a repeated member keeps its last value.
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"a":2}})",
       R"(ok {"protocol_version":1,"kind":"x","payload":{"a":2}})"},
      {R"([1,"x",[true]])", R"(ok {"protocol_version":1,"kind":"x","payload":[true]})"},
      {R"([1,"x"])", R"(ok {"protocol_version":1,"kind":"x","payload":null})"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements"},
      {R"({"protocol_version":4294967296,"kind":"x"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1,"kind":5})", "invalid type: integer `5`, expected a string"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct Envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_env(c.text), c.want) << c.text;
}

TEST(Envelope, WritesCompactInFieldOrder) {
  // The member z stands before a, so a writer that sorted names would fail, as would one that
  // turned é into an escape.
  auto v = json::parse(R"({"z":1,"a":[1,"é"]})").value();
  Envelope e = Envelope::make("spawn", v);
  EXPECT_EQ(e.to_json().value(), R"({"protocol_version":1,"kind":"spawn","payload":{"z":1,"a":[1,"é"]}})");
  EXPECT_EQ(json::dump_compact(e.to_value()).value(), e.to_json().value());
  // The clone must own its payload: changing z to 2 in the original leaves 1 in the copy.
  Envelope copy = e.clone();
  e.payload["z"] = 2;
  EXPECT_EQ(copy.payload["z"], 1);
  // The byte FF is not valid UTF-8. Making the envelope still works; the failure comes when it is
  // written.
  EXPECT_FALSE(Envelope::make("\xff", nullptr).to_json());
  // Written without an envelope: the same text, a kind that needs escapes too.
  for (const char* kind : {"spawn", "a \"long\" kind\twith escapes and é"}) {
    std::string text;
    // The result is an error if there is one, so false means success here and true means failure
    // below.
    ASSERT_FALSE(append_envelope_json(kind, v, text));
    EXPECT_EQ(text, Envelope::make(kind, v).to_json().value());
    EXPECT_EQ(text, json::dump_compact(Envelope::make(kind, v).to_value()).value());
  }
  std::string broken;
  EXPECT_TRUE(append_envelope_json("\xff", v, broken));
}

TEST(Hello, DecodeAndValidate) {
  struct Case {
    std::string payload;
    Role expected;
    std::string want;  // "ok" or the error text
  };
  // Decoding comes first and validation second, so a missing role is reported before versions or
  // roles are compared. Within validation the version comes first: version 0 with the wrong role
  // gives the version message. Role names are lower case in JSON but capitalised in the messages.
  const Case cases[] = {
      {R"({"protocol_version":1,"role":"brain"})", Role::Brain, "ok"},
      {R"({"role":"brain","protocol_version":7,"x":0})", Role::Brain, "ok"},
      {R"([1,"brain"])", Role::Brain, "ok"},
      {R"({"protocol_version":0,"role":"broker"})", Role::Brain,
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"role":"broker"})", Role::Brain, "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"role":"brain"})", Role::Broker, "expected peer role Broker, got Brain"},
      {R"({"protocol_version":1,"role":"Brain"})", Role::Brain,
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1})", Role::Brain, "missing field `role`"},
  };
  for (const auto& c : cases) {
    auto h = json::decode<Hello>(json::parse(c.payload).value());
    std::string got;
    if (!h) {
      got = h.error().message;
    } else {
      auto ok = h->validate(c.expected);
      got = ok ? "ok" : ok.error().to_string();
    }
    EXPECT_EQ(got, c.want) << c.payload;
  }
  EXPECT_EQ(json::dump_compact(json::encode(Hello::make(Role::Brain)).value()).value(),
            R"({"protocol_version":1,"role":"brain"})");
}

TEST(ErrorEvent, RecordAndEnvelope) {
  EXPECT_EQ(error_envelope("boom \"x\"").to_json().value(),
            R"({"protocol_version":1,"kind":"error","payload":{"message":"boom \"x\""}})");
  struct Case {
    std::string payload;
    std::string want;
  };
  // The message speaks of two elements, yet an array of one is enough: the second may be missing,
  // and error_envelope does not write it.
  const Case cases[] = {
      {R"({"message":"m","x":1})", "m"},
      {R"(["m"])", "m"},
      {R"({})", "missing field `message`"},
      {R"([])", "invalid length 0, expected struct ErrorEvent with 2 elements"},
      {"null", "invalid type: null, expected struct ErrorEvent"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<ErrorEvent>(json::parse(c.payload).value());
    EXPECT_EQ(r ? r->message : r.error().message, c.want) << c.payload;
  }
}

}  // namespace
}  // namespace kiv::frame
