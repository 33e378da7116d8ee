// A node's composition, written once: the broker with every room registered (sessions and input, the
// network commands), and a running node (the QUIC network host, its broker, the accept thread) behind a
// handle that shuts it down.
//
// Thread-safety: bind_broker and Node::start may be called from any thread. A Node's accessors may be used
// from any thread; shutdown is idempotent and safe from any thread but the node's own connection threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "daemon/broker/broker.hpp"
#include "daemon/nethost/nethost.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/session/session_cmd.hpp"
#include "platform/heap.hpp"
#include "platform/ioerror.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::node {

struct BrokerOptions {
  std::size_t backlog_capacity = session_cmd::DEFAULT_BACKLOG_CAPACITY;  // output chunks per session
  broker::ConnLimits conn_limits;                           // each client connection's outbound queue
  broker::BrokerBounds bounds = broker::bounds_from_env();  // connections, deadlines, unfinished frames
  session::SessionTiming timing;                            // the sessions' clock and controller stall limit
};

// Binds a broker on `name` journaling to `journal`, with the session room and the network room (through
// `net`; null: the network commands answer "net disabled"). The caller runs its accept loop. Errors: the
// listener's or the journal's.
[[nodiscard]] tl::expected<broker::BrokerRef, IoError> bind_broker(std::string_view name,
                                                                   const std::filesystem::path& journal,
                                                                   std::shared_ptr<nethost::NetHost> net,
                                                                   BrokerOptions options = {});

// The network host's settings for a node that stays on this machine: loopback only, no relay, nothing
// published, a fresh key.
nethost::NetHostConfig loopback_config();

class Node {
 public:
  // Starts the network host with `config`, binds the broker on `name` (as bind_broker) and runs its accept
  // loop on a thread of the node's. Errors: the host's start, then the bind's (the host is shut down).
  [[nodiscard]] static tl::expected<std::unique_ptr<Node>, IoError> start(
      std::string name, const std::filesystem::path& journal, nethost::NetHostConfig config,
      BrokerOptions options = {});

  // Shuts the broker down (its clients see end of stream), joins the accept thread, then shuts the host
  // down. Idempotent.
  void shutdown();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<nethost::QuicNetHost>& host() const { return host_; }
  const broker::BrokerRef& broker() const { return broker_; }

 private:
  Node(std::string name, std::shared_ptr<nethost::QuicNetHost> host, broker::BrokerRef broker);

  const std::string name_;
  const std::shared_ptr<nethost::QuicNetHost> host_;
  const broker::BrokerRef broker_;
  Mutex mu_;
  std::thread accept_ KIV_GUARDED_BY(mu_);
  // Hands what the node's threads freed back to the system while it runs.
  std::unique_ptr<heap::Trimmer> trimmer_ KIV_GUARDED_BY(mu_);
};
using NodeRef = std::shared_ptr<Node>;

}  // namespace kiv::node
