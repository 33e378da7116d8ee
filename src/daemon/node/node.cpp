/*
 * Builds a node from the bottom up: the network host, then a broker whose network room shares that
 * host, then an accept thread and a heap trimmer. Shutdown runs the other way, so the host
 * outlasts the accept loop. Only the thread and the trimmer change after construction, hence mu_
 * guards just those.
 */
#include "daemon/node/node.hpp"

#include <utility>

#include "daemon/nethost/netcmd.hpp"

namespace kiv::node {

tl::expected<broker::BrokerRef, IoError> bind_broker(std::string_view name,
                                                     const std::filesystem::path& journal,
                                                     std::shared_ptr<nethost::NetHost> net,
                                                     BrokerOptions options) {
  KIV_TRY(broker::BrokerRef b, broker::Broker::bind(name, journal, options.conn_limits, options.bounds));
  b->add_room(session_cmd::room(std::make_shared<session_cmd::SessionRoom>(
      b->effects_ref(), options.backlog_capacity, std::move(options.timing))));
  b->add_room(net_cmd::room(std::move(net), b->effects_ref()));
  return b;
}

nethost::NetHostConfig loopback_config() {
  nethost::NetHostConfig c;
  c.relay = endpoint::RelaySetting::disabled();
  c.seed_source = nullptr;
  c.bind_mode = endpoint::BindMode::LoopbackOnly;
  c.publish_disabled = true;
  return c;
}

Node::Node(std::string name, std::shared_ptr<nethost::QuicNetHost> host, broker::BrokerRef broker)
    : name_(std::move(name)), host_(std::move(host)), broker_(std::move(broker)) {}

tl::expected<std::unique_ptr<Node>, IoError> Node::start(std::string name,
                                                         const std::filesystem::path& journal,
                                                         nethost::NetHostConfig config,
                                                         BrokerOptions options) {
  KIV_TRY(auto host, nethost::QuicNetHost::start(std::move(config)));
  // The host pointer is copied, not moved: a failed bind still needs it for shutdown.
  auto b = bind_broker(name, journal, host, options);
  if (!b) {
    host->shutdown();
    return tl::unexpected(b.error());
  }
  std::unique_ptr<Node> node(new Node(std::move(name), std::move(host), std::move(*b)));
  {
    // Nobody else holds the node yet; the lock satisfies KIV_GUARDED_BY.
    MutexLock lock(node->mu_);
    node->accept_ = std::thread([b = node->broker_] { (void)broker::Broker::accept_loop(b); });
    node->trimmer_ = std::make_unique<heap::Trimmer>();
  }
  return node;
}

void Node::shutdown() {
  // Must precede the join, which waits for the accept loop to return.
  broker_->shutdown();
  std::thread accept;
  std::unique_ptr<heap::Trimmer> trimmer;
  {
    // Moving both out lets the join run unlocked, and a repeated call finds an empty thread and a
    // null trimmer.
    MutexLock lock(mu_);
    accept = std::move(accept_);
    trimmer = std::move(trimmer_);
  }
  if (accept.joinable()) accept.join();
  trimmer.reset();
  host_->shutdown();
}

Node::~Node() {
  // Destroying a still joinable std::thread would terminate the process.
  shutdown();
}

}  // namespace kiv::node
