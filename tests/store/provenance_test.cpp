/*
 * Checks the text forms of provenance headers and version vectors, and how two vectors are
 * compared and merged. Header text is read loosely but written in one exact form, and each written
 * line must read back as the same header. The vector tests treat the item list alike, then cover
 * ordering, merging and raising counts. Table rows are checked with EXPECT, so a failed row does
 * not stop the rows after it.
 */
#include "store/provenance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::provenance {
namespace {

using E = VersionVector::Entries;

struct HeaderCase {
  const char* name;
  std::string text;
  std::optional<ProvenanceHeader> want;
};

// A missing node and an empty one are different values, so node stays optional here: "kiv:node="
// reads as "" and no token at all as nullopt. An empty vector stands for no vector token.
ProvenanceHeader hdr(ProvenanceSource s, std::uint64_t t, std::optional<std::string> node = std::nullopt,
                     E vector = {}) {
  return ProvenanceHeader{s, t, std::move(node), VersionVector(std::move(vector))};
}

TEST(ProvenanceHeader, TolerantReader) {
  const auto llm = ProvenanceSource::Llm;
  const auto direct = ProvenanceSource::Direct;
  // Source and time are both required, in either order. A later token replaces an earlier one even
  // when its value is bad: source=llm followed by source=LLM refuses the header and does not fall
  // back to llm.
  const std::vector<HeaderCase> cases = {
      {"scenario line", "<!-- kiv:source=llm kiv:routed_at_ms=1000 kiv:node=t kiv:vector=aa:1 -->\nbody",
       hdr(llm, 1000, "t", {{"aa", 1}})},
      {"no blanks at delimiters", "<!--kiv:source=llm kiv:routed_at_ms=1-->", hdr(llm, 1)},
      {"time before source, unknown token", "<!-- kiv:routed_at_ms=5 kiv:other=1 kiv:source=direct -->",
       hdr(direct, 5)},
      {"runs of white space, tab, ideographic space",
       "  <!--\tkiv:source=direct \u3000 kiv:routed_at_ms=2   -->  \r\nrest", hdr(direct, 2)},
      {"repeated token: last wins", "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:source=llm -->",
       hdr(llm, 1)},
      {"repeated token: invalid last wins", "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:source=LLM -->",
       std::nullopt},
      {"repeated time: invalid last wins", "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:routed_at_ms=x -->",
       std::nullopt},
      {"repeated node and vector",
       "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:node=a kiv:vector=x:1 "
       "kiv:node=b kiv:vector=y:2 -->",
       hdr(llm, 1, "b", {{"y", 2}})},
      {"plus sign", "<!-- kiv:source=direct kiv:routed_at_ms=+7 -->", hdr(direct, 7)},
      {"largest u64", "<!-- kiv:source=direct kiv:routed_at_ms=18446744073709551615 -->",
       hdr(direct, UINT64_MAX)},
      {"overflow", "<!-- kiv:source=direct kiv:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"lone plus", "<!-- kiv:source=direct kiv:routed_at_ms=+ -->", std::nullopt},
      {"minus sign", "<!-- kiv:source=direct kiv:routed_at_ms=-1 -->", std::nullopt},
      {"empty node", "<!-- kiv:source=direct kiv:routed_at_ms=0 kiv:node= -->", hdr(direct, 0, "")},
      {"no time", "<!-- kiv:source=llm -->", std::nullopt},
      {"upper-case source", "<!-- kiv:source=LLM kiv:routed_at_ms=1 -->", std::nullopt},
      {"header on the second line", "title\n<!-- kiv:source=llm kiv:routed_at_ms=1 -->", std::nullopt},
      {"text after closing", "<!-- kiv:source=llm kiv:routed_at_ms=1 --> x", std::nullopt},
      {"no opening", "kiv:source=llm kiv:routed_at_ms=1 -->", std::nullopt},
      {"overlapping delimiters", "<!-->", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_header(c.text), c.want) << c.name;
  }
}

TEST(ProvenanceHeader, ExactRenderer) {
  // Parts are written in the order source, time, node, vector, whatever order a reader would
  // accept. Vector items come out sorted by name, and a count of 0 is still written.
  const std::vector<std::pair<ProvenanceHeader, std::string>> cases = {
      {hdr(ProvenanceSource::Llm, 1000, "t", {{"aa", 1}}),
       "<!-- kiv:source=llm kiv:routed_at_ms=1000 kiv:node=t kiv:vector=aa:1 -->"},
      {hdr(ProvenanceSource::Direct, 0), "<!-- kiv:source=direct kiv:routed_at_ms=0 -->"},
      {hdr(ProvenanceSource::Direct, 3, ""), "<!-- kiv:source=direct kiv:routed_at_ms=3 kiv:node= -->"},
      {hdr(ProvenanceSource::Direct, 3, std::nullopt, {{"b", 0}, {"a", 9}}),
       "<!-- kiv:source=direct kiv:routed_at_ms=3 kiv:vector=a:9,b:0 -->"},
  };
  for (const auto& [header, line] : cases) {
    EXPECT_EQ(render_header(header), line);
    EXPECT_EQ(parse_header(line), header) << line;
  }
}

TEST(ProvenanceHeader, SplitHeader) {
  auto only = split_header("<!-- kiv:source=llm kiv:routed_at_ms=1 -->");
  EXPECT_EQ(only.header, hdr(ProvenanceSource::Llm, 1));
  EXPECT_EQ(only.body, "");

  // The \r\n that ends the header line goes with the header, while line breaks inside the body
  // stay.
  auto with_body = split_header("<!-- kiv:source=llm kiv:routed_at_ms=1 -->\r\nline 1\nline 2\n");
  EXPECT_TRUE(with_body.header);
  EXPECT_EQ(with_body.body, "line 1\nline 2\n");

  auto none = split_header("just text\n<!-- kiv:source=llm kiv:routed_at_ms=1 -->\n");
  EXPECT_FALSE(none.header);
  EXPECT_EQ(none.body, "just text\n<!-- kiv:source=llm kiv:routed_at_ms=1 -->\n");
}

// A bad item is dropped alone and the rest still count. In the long row ":3" has no name, "bb:x"
// and "bb:-1" have no valid count and "dd:1:2" has one colon too many, while " cc : +4 " is
// trimmed and gives cc 4. A count past 64 bits drops its item and does not wrap.
TEST(VersionVector, ParseSkipsMalformedItems) {
  const std::vector<std::pair<std::string, E>> cases = {
      {"", {}},
      {"aa:1", {{"aa", 1}}},
      {",aa:1,,noColon,:3,bb:x,bb:-1, cc : +4 ,dd:1:2", {{"aa", 1}, {"cc", 4}}},
      {"a:1,a:2", {{"a", 2}}},
      {"z:1,a:0", {{"a", 0}, {"z", 1}}},
      {"a:18446744073709551616", {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(VersionVector::parse(text).entries(), want) << text;
  }
  EXPECT_EQ(VersionVector::parse(" b:2 ,a:1").render(), "a:1,b:2");
}

// An absent name differs from a count of 0: x:0 is Ahead of an empty vector, and a:0 against b:0
// is Concurrent because each side has a name the other lacks.
TEST(VersionVector, FourWayCompare) {
  struct Case {
    E a, b;
    VectorOrder want;
  };
  const std::vector<Case> cases = {
      {{}, {}, VectorOrder::Equal},
      {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, VectorOrder::Equal},
      {{{"x", 0}}, {}, VectorOrder::Ahead},
      {{}, {{"x", 0}}, VectorOrder::Behind},
      {{{"a", 2}}, {{"a", 1}}, VectorOrder::Ahead},
      {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, VectorOrder::Behind},
      {{{"a", 1}}, {{"b", 1}}, VectorOrder::Concurrent},
      {{{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 2}}, VectorOrder::Concurrent},
      {{{"a", 0}}, {{"b", 0}}, VectorOrder::Concurrent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionVector::compare(VersionVector(c.a), VersionVector(c.b)), c.want)
        << VersionVector(c.a).render() << " vs " << VersionVector(c.b).render();
  }
}

TEST(VersionVector, MergeAndRaise) {
  const VersionVector a(E{{"a", 1}, {"b", 5}});
  const VersionVector b(E{{"b", 2}, {"c", 0}});
  // Each name takes the larger count, so b becomes max(5, 2) = 5, and c is kept although its count
  // is 0. Swapping the arguments changes nothing.
  EXPECT_EQ(VersionVector::merge(a, b).entries(), (E{{"a", 1}, {"b", 5}, {"c", 0}}));
  EXPECT_EQ(VersionVector::merge(b, a).entries(), (E{{"a", 1}, {"b", 5}, {"c", 0}}));
  EXPECT_EQ(a.entries(), (E{{"a", 1}, {"b", 5}}));

  VersionVector v;
  // A raise to a lower count is ignored, so n stays at 3 after the 2. Raising an absent name adds
  // it, even with 0.
  v.raise("n", 3);
  v.raise("n", 2);
  v.raise("m", 0);
  EXPECT_EQ(v.entries(), (E{{"m", 0}, {"n", 3}}));
  v.raise("n", 4);
  EXPECT_EQ(v.get("n"), 4u);
  EXPECT_EQ(v.get("absent"), std::nullopt);
}

}  // namespace
}  // namespace kiv::provenance
