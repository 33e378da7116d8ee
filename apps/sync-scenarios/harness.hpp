// What the sync scenarios share: the process home, broker endpoint names, node start-up (a loopback-only
// network host with an in-memory key, a broker and its accept thread), brain connections, the serving
// side's visibility inputs, context-file writes, the mock adapter and one complete pull between two nodes.
//
// Nodes are never shut down: their accept threads and network runtimes live until the process ends, and
// `clean_up_process` removes the process home, the scenario directories and the nodes' socket files
// just before it does.
//
// Every wait is bounded; a step that fails stops the calling case (check.hpp).
//
// Thread-safety: every operation may be called from concurrent cases; they share only the process home
// (made once), two atomic counters and the record of what was made (under a mutex), which
// `clean_up_process` may read from any thread. `test_home` must first run before any other thread starts,
// since it sets KIV_HOME.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/brain.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "net/share.hpp"
#include "runtime/runtime.hpp"
#include "store/contextstore.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"

namespace kiv::harness {

using NodeHandle = node::NodeRef;

struct PullSides {
  std::string requester_endpoint;
  std::filesystem::path requester_store;
  std::string responder_endpoint;
  std::filesystem::path responder_store;
  std::filesystem::path scratch;
};

// How long a pull's serve waits for the request, the pull for data, and any brain request for its reply.
inline constexpr std::chrono::seconds WAIT_LIMIT{30};

// Makes the process home once and points KIV_HOME at it; later calls do nothing.
void test_home();
// Removes the process home, the scenario directories still there and the socket files of every node
// started; call just before the process ends. No scenario directory is made after it.
void clean_up_process();

// "kiv-daemon-d6c-{pid}-{n}.sock", n counting from 0 for the whole process.
std::string endpoint_name();
nethost::NetHostConfig loopback_net_config();
NodeHandle start_node(const std::string& endpoint, const std::filesystem::path& node_dir);
// The two nodes of a scenario, "a" and "b" in its directory, and the pull of each from the other.
struct NodePair {
  std::string a_ep, b_ep;
  NodeHandle a, b;
  PullSides b_from_a, a_from_b;
};
class ScenarioDir;
NodePair start_node_pair(const ScenarioDir& tmp);
// Up to 300 attempts 10 ms apart; the client reads on its reader thread with WAIT_LIMIT as reply time-out.
brain::BrainClient connect_brain(const std::string& endpoint);

share::SyncGate home_subnet_gate(const std::string& requester_id, const std::vector<std::string>& minds);
void write_mind(const contextstore::ContextStore& store, const std::string& mind, const std::string& text);
std::string live_context_text(const std::string& vector, const std::string& body);
runtime::AdapterRuntime mock_runtime();
// Counts from 1 for the whole process.
std::uint64_t next_op_id();

// How long a pull's stream may take to show at the responder, and how often its listing is looked at.
inline constexpr pullserve::StreamWait STREAM_WAIT{std::chrono::seconds(10), std::chrono::milliseconds(25)};
// One pull served by the responder. A pull that fails before its stream opens stops the case with the
// pull's own error ("pull thread: ...").
std::pair<sync::SyncPullReport, syncdrive::SyncServeOutcome> pull_once(const PullSides& sides,
                                                                       const std::vector<std::string>& refs,
                                                                       const share::SyncGate& gate);

// The node id a node's broker reports.
std::string node_id_of(const std::string& endpoint);

// A scenario's own temporary directory, removed when it goes; a failed removal is reported on standard
// error.
class ScenarioDir {
 public:
  ScenarioDir();
  ~ScenarioDir();
  ScenarioDir(const ScenarioDir&) = delete;
  ScenarioDir& operator=(const ScenarioDir&) = delete;
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as text; must succeed.
std::string read_text(const std::filesystem::path& p);

}  // namespace kiv::harness
