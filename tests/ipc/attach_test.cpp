/*
 * Checks how attach intents and subscribe outcomes pass between JSON and C++. One table decodes
 * intents and compares the variant's text or the error message. The other reads an outcome from an
 * object's members and, when that works, writes it into a fresh object, so one expected string
 * covers both directions.
 */
#include "ipc/attach.hpp"

#include <gtest/gtest.h>

namespace kiv::attach {
namespace {

TEST(AttachIntent, ReadsEveryForm) {
  // A variant may come as a string or, for take, as a map whose one key holds null; an empty map,
  // or another map under the key, is refused. Names are case-sensitive.
  const std::pair<std::string, std::string> cases[] = {
      {"\"viewer\"", "viewer"},
      {"\"control\"", "control"},
      {"{\"take\":null}", "take"},
      {"\"Viewer\"", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"null", "invalid type: null, expected string or map"},
      {"{\"take\":{}}", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
  };
  for (const auto& [text, want] : cases) {
    auto r = json::decode<AttachIntent>(json::parse(text).value());
    EXPECT_EQ(r ? std::string(intent_text(*r)) : r.error().message, want) << text;
  }
  // Encoding gives the plain string, although decoding also takes the map form.
  EXPECT_EQ(json::encode(AttachIntent::Take).value(), json::Value("take"));
}

TEST(SubscribeOutcome, MembersBothWays) {
  struct Case {
    std::string obj;
    std::string want;  // re-written members, or the error text
  };
  // A role may be a name or an index from 0 to 3: index 2 reads as busy_controlled and is written
  // back by name. The `by` member is required for busy_controlled but dropped for controller.
  const Case cases[] = {
      {R"({"role":"controller","by":"x"})", R"({"role":"controller"})"},
      {R"({"role":"busy_controlled","by":"viewer cap reached"})",
       R"({"role":"busy_controlled","by":"viewer cap reached"})"},
      {R"({"role":2,"by":"a"})", R"({"role":"busy_controlled","by":"a"})"},
      {R"({"role":3})", R"({"role":"took_control"})"},
      {R"({"role":"busy_controlled"})", "missing field `by`"},
      {R"({"role":"busy_controlled","by":1})", "invalid type: integer `1`, expected a string"},
      {R"({"role":"Controller"})",
       "unknown variant `Controller`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {R"({"role":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"role":-1})", "invalid value: integer `-1`, expected variant index 0 <= i < 4"},
      {R"({"role":null})", "invalid type: null, expected variant identifier"},
      {R"({"by":"a"})", "missing field `role`"},
  };
  for (const auto& c : cases) {
    auto r = read_outcome(json::parse(c.obj).value(), "session_id");
    std::string got;
    if (r) {
      json::Value out = json::Value::object();
      write_outcome(*r, out);
      got = out.dump();
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.want) << c.obj;
  }
}

}  // namespace
}  // namespace kiv::attach
