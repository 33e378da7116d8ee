/*
 * Pins down the JSON form of the subnet registry: what render_registry writes, what read_registry
 * accepts beyond that, and which error text a bad record gives. The writing test compares the
 * whole text, so member order and indentation count. The reading tests go from text to structs
 * and, where unknown members are dropped, back again. The last test searches a registry built in
 * memory and needs no JSON.
 */
#include "net/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::registry {
namespace {

// Sets the three members that are written even for a bare record; the optional ones keep their
// defaults, which the tests compare as absent.
Instance inst(std::string node, Status status, std::uint64_t epoch) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = epoch;
  return i;
}

TEST(Registry, WritesThePrettyForm) {
  SubnetRegistry reg;
  auto full = inst("n2", Status::Suspended, 7);
  // An empty string is not the same as unset: it is written as "resources": "", while the first
  // instance, which has none, gets no such line.
  full.resources = "";
  full.last_active_ms = 99;
  full.shell_adapters = {"bash"};
  full.node_label = "pc1";
  full.machine_id = "m1";
  full.endpoint_type = "desk";
  // Put in before "a", yet written after it, since the text follows key order. The instances
  // inside a key keep the order of their list, and the empty list under "a" is written as [].
  reg.by_id["b"] = {inst("n1", Status::Active, 2), full};
  reg.by_id["a"] = {};
  reg.node_labels["n1"] = NodeLabel{"pc1", 3};
  const std::string want =
      "{\n"
      "  \"by_id\": {\n"
      "    \"a\": [],\n"
      "    \"b\": [\n"
      "      {\n"
      "        \"node\": \"n1\",\n"
      "        \"status\": \"Active\",\n"
      "        \"epoch\": 2\n"
      "      },\n"
      "      {\n"
      "        \"node\": \"n2\",\n"
      "        \"status\": \"Suspended\",\n"
      "        \"epoch\": 7,\n"
      "        \"resources\": \"\",\n"
      "        \"last_active_ms\": 99,\n"
      "        \"shell_adapters\": [\n"
      "          \"bash\"\n"
      "        ],\n"
      "        \"node_label\": \"pc1\",\n"
      "        \"machine_id\": \"m1\",\n"
      "        \"endpoint_type\": \"desk\"\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"node_labels\": {\n"
      "    \"n1\": {\n"
      "      \"label\": \"pc1\",\n"
      "      \"epoch\": 3\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(render_registry(reg).value(), want);
  EXPECT_EQ(read_registry(want).value(), reg);
  EXPECT_EQ(render_registry(SubnetRegistry{}).value(), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
  // Both members may be missing on reading, though the writer puts them out even when they are
  // empty.
  EXPECT_EQ(read_registry("{}").value(), SubnetRegistry{});
}

TEST(Registry, ReadsArrayFormsNullsAndUnknownMembers) {
  // Array elements are taken by position, in the order the writer uses for members. The first
  // record stops after node, status and epoch; the second gives all nine, with null for resources.
  auto reg = read_registry(
      R"({"by_id": {"k": [["n1", "Dormant", 4], ["n2", "Offline", 5, null, 8, ["s"], "l", "m", "t"]]},
          "node_labels": {"n1": ["lab", 1]}})");
  ASSERT_TRUE(reg) << reg.error().message;
  auto list = reg->instances_of("k");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], inst("n1", Status::Dormant, 4));
  EXPECT_FALSE(list[1].resources);
  EXPECT_EQ(list[1].last_active_ms, 8u);
  EXPECT_EQ(list[1].shell_adapters, std::vector<std::string>{"s"});
  EXPECT_EQ(list[1].endpoint_type, "t");
  EXPECT_EQ(reg->node_labels.at("n1").label, "lab");
  // A key that is not there gives an empty list, so a caller need not look for it first.
  EXPECT_TRUE(reg->instances_of("absent").empty());

  auto nulls = read_registry(
      R"({"by_id": {"k": [{"node": "n", "status": "Active", "epoch": 1, "resources": null, "node_label": null,
          "machine_id": null, "endpoint_type": null, "last_active_ms": null}]}})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  // Null in these optional members reads the same as leaving them out.
  EXPECT_EQ(nulls->instances_of("k").at(0), inst("n", Status::Active, 1));

  // Other members are skipped: a rewrite writes the known ones only.
  const std::string with_extra =
      R"({"by_id": {"k": [{"foo": {"x": 1}, "node": "n", "status": "Active", "epoch": 1}]},)"
      R"( "node_labels": {"n": {"label": "l", "epoch": 2, "bar": 1}}, "v2": true})";
  auto extra = read_registry(with_extra);
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(extra->instances_of("k").at(0), inst("n", Status::Active, 1));
  const std::string rewritten = render_registry(*extra).value();
  for (const char* gone : {"foo", "bar", "v2"}) EXPECT_EQ(rewritten.find(gone), std::string::npos) << gone;
  EXPECT_EQ(read_registry(rewritten).value(), *extra);
}

TEST(Registry, RefusesMalformedRecords) {
  // Status names are matched by exact case. A repeated member is an error, at the top level as in
  // a record, so the last one does not silently win. The length text names the full count, 3 + 6
  // optional = 9 for Instance, although the test above accepts an array of three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"by_id": {"k": [{"node": "n", "status": "active", "epoch": 1}]}})",
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {R"({"by_id": {"k": [{"node": "n", "status": 1, "epoch": 1}]}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"by_id": {"k": [{"node": "n", "node": "m", "status": "Active", "epoch": 1}]}})",
       "duplicate field `node`"},
      {R"({"by_id": {}, "by_id": {}})", "duplicate field `by_id`"},
      {R"({"by_id": {"k": [{"node": "n", "status": "Active"}]}})", "missing field `epoch`"},
      {R"({"by_id": {"k": [["n"]]}})", "invalid length 1, expected struct Instance with 9 elements"},
      {R"({"by_id": {"k": [7]}})", "invalid type: integer `7`, expected struct Instance"},
      {R"({"node_labels": {"n": ["l"]}})", "invalid length 1, expected struct NodeLabel with 2 elements"},
      {R"({"node_labels": {"n": "l"}})", "invalid type: string \"l\", expected struct NodeLabel"},
      {R"("x")", "invalid type: string \"x\", expected struct SubnetRegistry"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_registry(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, want) << text;
  }
}

TEST(Registry, FindsRekeyedInstances) {
  auto with = [](std::string node, std::optional<std::string> label, std::optional<std::string> mid) {
    auto i = inst(std::move(node), Status::Active, 1);
    i.node_label = std::move(label);
    i.machine_id = std::move(mid);
    return i;
  };
  SubnetRegistry reg;
  // The name old1 sits under both keys and must be reported once, while "new" matches the intro
  // too but is the node passed in, so it is left out. The others under "a" fail one condition
  // each: no label, no machine id, another machine id, or a label that differs in case.
  reg.by_id["b"] = {with("old2", "pc1", "m1"), with("old1", "pc1", "m1"), with("new", "pc1", "m1")};
  reg.by_id["a"] = {with("old1", "pc1", "m1"), with("nolabel", std::nullopt, "m1"),
                    with("nomid", "pc1", std::nullopt), with("other", "pc1", "m2"),
                    with("case", "PC1", "m1")};
  EXPECT_EQ(find_rekeyed_instances(reg, JoinerIntro{"pc1", "m1"}, "new"),
            (std::vector<std::string>{"old1", "old2"}));
  // A matching machine id is not enough when the label differs.
  EXPECT_TRUE(find_rekeyed_instances(reg, JoinerIntro{"pc9", "m1"}, "new").empty());
}

}  // namespace
}  // namespace kiv::registry
