#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kiv {
namespace {

using json::Value;

// A record with one field of each kind.
struct Rec {
  std::uint64_t id = 0;
  std::uint16_t rows = 0;
  bool flag = true;
  std::optional<std::string> note;
  std::optional<std::uint32_t> count;
  static const json::Schema<Rec>& json_schema() {
    static const json::Schema<Rec> s{
        "Rec",
        {json::req("id", &Rec::id), json::req("rows", &Rec::rows), json::def("flag", &Rec::flag),
         json::opt("note", &Rec::note), json::opt_omit("count", &Rec::count)}};
    return s;
  }
};

struct Outer {
  std::vector<Rec> recs;
  Value extra;
  static const json::Schema<Outer>& json_schema() {
    static const json::Schema<Outer> s{"Outer",
                                       {json::def("recs", &Outer::recs), json::def("extra", &Outer::extra)}};
    return s;
  }
};

// "ok <compact re-encoding>" or the error text.
template <class T>
std::string from_value(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().message;
  auto r = json::decode<T>(*v);
  if (!r) return r.error().message;
  return "ok " + json::dump_compact(json::encode(*r).value()).value();
}

// The same through decode_taking, which moves texts and values out of the parsed value.
template <class T>
std::string from_value_taking(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().message;
  auto r = json::decode_taking<T>(std::move(*v));
  if (!r) return r.error().message;
  return "ok " + json::dump_compact(json::encode(*r).value()).value();
}

template <class T>
std::string from_text(const std::string& text) {
  auto r = json::decode_text<T>(text);
  if (!r) return r.error().message;
  return "ok " + json::dump_compact(json::encode(*r).value()).value();
}

TEST(JsonParse, SyntaxRepeatsAndNumbers) {
  struct Case {
    std::string text;
    std::string want;  // compact dump, or the error text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1", "EOF while parsing a value at line 1 column 6"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      // Only white space may surround the value: a byte-order mark is not skipped.
      {"\xEF\xBB\xBF{}", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {" {\"a\" : [1, 2] } \n", "{\"a\":[1,2]}"},
      // A repeated member keeps its last value, at the place of its first.
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      // Beyond u64 and below i64 numbers are floats; the checks later refuse them as such.
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551615", "18446744073709551615"},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    EXPECT_EQ(v ? v->dump() : v.error().message, c.want) << c.text;
  }
  // Broken UTF-8 is refused, and the message stays valid text.
  auto bad = json::parse("\"\xff\"");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("at line 1 column"), std::string::npos);
  EXPECT_FALSE(json::check_utf8(Value(bad.error().message)));
}

// Same tree, same node types (unsigned and signed integers apart), same member order.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

TEST(JsonParse, ValuesMatchTheLibraryParser) {
  const std::string texts[] = {
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":7,"data_b64":"aGk=","finish":false}})",
      " { \"a\" :\t[ 1 ,\r\n{ \"z\" : { } } , [ ] ] } ",
      "[0,-0,-1,123456789012345678,-123456789012345678,1234567890123456789,18446744073709551615]",
      "[1.5,1e3,2E-2,-0.0]",
      "[true,false,null,\"\",\"x y ~\"]",
      R"({"esc":"a\nb\"c\u00e9","utf8":"é","del":"\u007f"})",
      R"({"":{"":[{"k":"v"}]}})",
      R"({"a":{"a":1,"b":{"a":2}},"b":[{"a":3},{"a":4,"b":{}}],"c":5})",
      R"({"a":{"x":1},"b":2,"a":{"y":3}})",
      "\"top\"",
      "42",
  };
  for (const auto& t : texts) {
    auto ours = json::parse(t);
    ASSERT_TRUE(ours) << t;
    EXPECT_TRUE(identical(*ours, Value::parse(t))) << t;
  }
}

TEST(JsonWrite, CompactTextMatchesTheLibraryWriter) {
  const Value values[] = {
      Value::parse(R"({"a":[1,-2,18446744073709551615,-9223372036854775808],"b":{"c":null,"d":true}})"),
      Value::parse(R"({"f":[2.5,1e300,-0.0,0.1]})"),
      Value{{"s", "plain ~ text"}, {"q", "\"quoted\""}, {"b", "back\\slash"}, {"c", "\x01\x1f\n"}},
      Value{{"del", "\x7f"}, {"u", "é €"}, {"e", ""}, {"k\"ey\x7f", 1}, {"é", "k"}},
      Value(std::string(100000, 'Q')),
      Value::array(),
      Value::object(),
  };
  for (const auto& v : values) EXPECT_EQ(json::dump_compact(v).value(), v.dump());
  // Broken UTF-8 fails with the library's own text, in a key as in a value.
  for (const Value& bad : {Value{{"a", "ok"}, {"b", "x\xff"}}, Value{{"\xc3", 1}}}) {
    std::string lib;
    try {
      (void)bad.dump();
    } catch (const std::exception& e) {
      lib = e.what();
    }
    auto ours = json::dump_compact(bad);
    ASSERT_FALSE(ours);
    EXPECT_NE(lib.find(ours.error().message), std::string::npos) << lib;
  }
}

TEST(JsonCodec, ScalarsAndRanges) {
  struct Case {
    std::function<std::string(const std::string&)> decode;
    std::string text;
    std::string want;
  };
  auto u16 = from_value<std::uint16_t>;
  auto u32 = from_value<std::uint32_t>;
  auto u64 = from_value<std::uint64_t>;
  auto i32 = from_value<std::int32_t>;
  auto str = from_value<std::string>;
  auto boolean = from_value<bool>;
  auto list = from_value<std::vector<std::string>>;
  auto map = from_value<std::map<std::string, std::string>>;
  auto optu = from_value<std::optional<std::uint64_t>>;
  const Case cases[] = {
      {u16, "65535", "ok 65535"},
      {u16, "65536", "invalid value: integer `65536`, expected u16"},
      {u16, "70000", "invalid value: integer `70000`, expected u16"},
      {u16, "-1", "invalid value: integer `-1`, expected u16"},
      {u16, "24.0", "invalid type: floating point `24.0`, expected u16"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u64, "18446744073709551615", "ok 18446744073709551615"},
      {u64, "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {u64, "1e2", "invalid type: floating point `100.0`, expected u64"},
      {u64, "\"12\"", "invalid type: string \"12\", expected u64"},
      {u64, "null", "invalid type: null, expected u64"},
      {u64, "true", "invalid type: boolean `true`, expected u64"},
      {u64, "[]", "invalid type: sequence, expected u64"},
      {u64, "{}", "invalid type: map, expected u64"},
      {i32, "-2147483648", "ok -2147483648"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {str, "\"a\\\"b\\n\"", "ok \"a\\\"b\\n\""},
      {str, "1", "invalid type: integer `1`, expected a string"},
      {boolean, "0", "invalid type: integer `0`, expected a boolean"},
      {list, "[\"a\",\"b\"]", "ok [\"a\",\"b\"]"},
      {list, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {list, "null", "invalid type: null, expected a sequence"},
      {map, "{\"b\":\"1\",\"a\":\"2\"}", "ok {\"a\":\"2\",\"b\":\"1\"}"},
      {map, "{\"a\":1}", "invalid type: integer `1`, expected a string"},
      {map, "[]", "invalid type: sequence, expected a map"},
      {optu, "null", "ok null"},
      {optu, "-5", "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.want) << c.text;
}

// Long texts are checked for bytes that need escaping or a UTF-8 check many bytes at a time: each such
// byte, and each neighbour of the printable range, at every place of a text that spans several blocks of
// that check and a tail, reads and writes as the library has it.
TEST(JsonWrite, EveryByteThatNeedsTheFullWriterIsFoundAnywhereInALongText) {
  const std::string bytes[] = {"\x01", "\x1f", "\"", "\\", "\x7f", "\x80", "\xc3\xa9",          "\xff",
                               " ",    "~",    "!",  "#",  "[",    "]",    std::string(1, '\0')};
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at < 150; ++at) {
      std::string s(151, 'x');
      s.replace(at, 1, b);
      const Value v(s);
      std::string lib;
      try {
        lib = v.dump();
      } catch (const std::exception&) {
        EXPECT_FALSE(json::dump_compact(v)) << at;  // broken UTF-8 fails in both
        continue;
      }
      EXPECT_EQ(json::dump_compact(v).value(), lib) << at;
      auto back = json::parse(lib);
      ASSERT_TRUE(back) << lib;
      EXPECT_EQ(back->get_ref<const std::string&>(), s) << at;
    }
  }
}

TEST(JsonSchema, ObjectAndPositionalForms) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Other members skipped, defaults filled, none written as null, omitted optional left out.
      {R"({"zz":[1],"rows":3,"id":7})", R"(ok {"id":7,"rows":3,"flag":true,"note":null})"},
      {R"({"id":1,"rows":2,"flag":false,"note":"n","count":4})",
       R"(ok {"id":1,"rows":2,"flag":false,"note":"n","count":4})"},
      {R"({"id":1,"rows":2,"note":null,"count":null})", R"(ok {"id":1,"rows":2,"flag":true,"note":null})"},
      // A defaulted field that is not optional refuses null.
      {R"({"id":1,"rows":2,"flag":null})", "invalid type: null, expected a boolean"},
      // The first failing member in the payload's order is reported, then missing fields in field order.
      {R"({"rows":"x","id":true})", "invalid type: string \"x\", expected u16"},
      {R"({"rows":3})", "missing field `id`"},
      {R"({"Id":1,"rows":3})", "missing field `id`"},
      {"null", "invalid type: null, expected struct Rec"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec"},
      {"[1,2]", R"(ok {"id":1,"rows":2,"flag":true,"note":null})"},
      {"[1,2,false,\"n\",9]", R"(ok {"id":1,"rows":2,"flag":false,"note":"n","count":9})"},
      {"[]", "invalid length 0, expected struct Rec with 5 elements"},
      {"[1]", "invalid length 1, expected struct Rec with 5 elements"},
      {"[1,2,true,null,null,6]", "invalid length 6, expected fewer elements in array"},
      {"[1,70000]", "invalid value: integer `70000`, expected u16"},
      {R"({"id":1,"rows":2,"note":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_value<Rec>(c.text), c.want) << c.text;
    EXPECT_EQ(from_value_taking<Rec>(c.text), c.want) << c.text;
  }
  const std::string outer =
      R"({"extra":{"big":"text","n":[1,{"k":null}]},"recs":[{"id":1,"rows":2,"note":"n"}]})";
  EXPECT_EQ(from_value_taking<Outer>(outer), from_value<Outer>(outer));
}

TEST(JsonSchema, RepeatedMembersInText) {
  struct Case {
    std::function<std::string(const std::string&)> decode;
    std::string text;
    std::string want;
  };
  auto rec = from_text<Rec>;
  auto outer = from_text<Outer>;
  const Case cases[] = {
      {rec, R"({"id":1,"rows":2,"id":3})", "duplicate field `id`"},
      // A record refuses unknown members given twice too.
      {rec, R"({"id":1,"x":1,"x":2,"rows":2})", "duplicate field `x`"},
      {outer, R"({"recs":[{"id":1,"rows":1,"rows":2}]})", "duplicate field `rows`"},
      // Free values may repeat; the last value counts.
      {outer, R"({"extra":{"a":1,"a":2}})", R"(ok {"recs":[],"extra":{"a":2}})"},
      // A replaced value takes its own repeats along: the clean record parsed next (likely at the freed
      // object's address) is not refused.
      {outer, R"({"recs":[{"id":1,"rows":2,"x":{"k":{"rows":1,"rows":2},"k":0}},{"id":3,"rows":4}]})",
       R"(ok {"recs":[{"id":1,"rows":2,"flag":true,"note":null},{"id":3,"rows":4,"flag":true,"note":null}],)"
       R"("extra":null})"},
      // Repeats inside a skipped member's value are the value's own: neither that record nor the next
      // one is refused, whatever follows.
      {outer, R"({"recs":[{"j":{"rows":1,"rows":2},"id":1,"rows":2},{"id":3,"rows":4}]})",
       R"(ok {"recs":[{"id":1,"rows":2,"flag":true,"note":null},{"id":3,"rows":4,"flag":true,"note":null}],)"
       R"("extra":null})"},
      {outer, R"({"recs":[{"j":{"rows":1,"rows":2},"id":1,"rows":2}]})",
       R"(ok {"recs":[{"id":1,"rows":2,"flag":true,"note":null}],"extra":null})"},
      {outer, R"({"recs":[[5,6]]} )",
       R"(ok {"recs":[{"id":5,"rows":6,"flag":true,"note":null}],"extra":null})"},
      {outer, R"({"recs":[]} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.want) << c.text;
  // A value read first has no repeats left to see.
  EXPECT_EQ(from_value<Rec>(R"({"id":1,"rows":2,"id":3})"),
            R"(ok {"id":3,"rows":2,"flag":true,"note":null})");
}

TEST(JsonWrite, IndentedAndCompactLayouts) {
  auto v = json::parse(R"({"members":[],"m":{},"list":[{"a":"é","n":-1}],"f":2.5})").value();
  EXPECT_EQ(
      json::dump_indented(v).value(),
      "{\n  \"members\": [],\n  \"m\": {},\n  \"list\": [\n    {\n      \"a\": \"é\",\n      \"n\": -1\n"
      "    }\n  ],\n  \"f\": 2.5\n}");
  EXPECT_EQ(json::dump_compact(v).value(), R"({"members":[],"m":{},"list":[{"a":"é","n":-1}],"f":2.5})");
  EXPECT_EQ(json::dump_compact(Value("\x01\t/")).value(), "\"\\u0001\\t/\"");
  EXPECT_FALSE(json::dump_compact(Value("\xff")));
  Rec bad;
  bad.note = "\xc3";
  EXPECT_FALSE(json::encode(bad));
}

TEST(JsonEqual, MembersCompareByName) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,{"x":null,"y":true}]})", R"({"b":[1,{"y":true,"x":null}],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"\"1\"", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equal(json::parse(c.a).value(), json::parse(c.b).value()), c.equal)
        << c.a << " vs " << c.b;
  }
  // Signed and unsigned storage of one number are the same number.
  EXPECT_TRUE(json::equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
}

TEST(JsonEnum, UnitEnumForms) {
  const std::vector<std::string_view> names{"viewer", "control", "take"};
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\"take\"", "2"},
      {"{\"viewer\":null}", "0"},
      {"\"Viewer\"", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"{\"take\":1}", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"take\":null,\"viewer\":null}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"take\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = json::read_unit_enum(json::parse(c.text).value(), names);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.want) << c.text;
  }
  EXPECT_EQ(json::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json::one_of({"a"}), "`a`");
}

}  // namespace
}  // namespace kiv
