// Admission and dials: each incoming attempt is counted (admission.hpp decides) and registered once its
// seed proof passes, or handed to the pairing responder; a dial connects, proves membership and registers
// within the op bound; a stream open does the same for a stream.
//
// A pending connection holds its slot until its proof (or a pairing link's ceremony) ends, or the op
// bound runs out, or it gives the slot to a newcomer while silent, or, a member link, it stays silent
// past `first_byte`. It runs on the transport limits of HostLimits::before_open until its proof passes.
// A connection closed at admission after its handshake gets the reason as the close's text ("too many
// pending connections", "too many connections"), and a dialling host whose proof that close cut reports
// the text, not a failed proof.
//
// Thread-safety: the tasks run on the host's runtime; the functions lock the tables themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/nethost/nettables.hpp"
#include "net/endpoint.hpp"

namespace kiv::nethost {

inline constexpr const char* SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";

// The host's own address, as the seed proof and the meet loop show it.
json::Value own_addr_json(const endpoint::Endpoint& ep);

// What a dial or an admission carries into its task.
struct TaskCtx {
  endpoint::Endpoint ep;
  std::shared_ptr<NetTables> tables;
  identity::VerifyingKey node_key;
  std::shared_ptr<const seedproofx::SeedSource> seed_source;
  std::shared_ptr<const seedproofx::MeshHooks> hooks;
  json::Value own_addr;
};

// The mesh hooks installed now; empty when none.
std::shared_ptr<const seedproofx::MeshHooks> hooks_of(NetTables& t);

// Admits each incoming attempt in a task of its own until the endpoint closes.
asio::awaitable<void> accept_loop(TaskCtx base);
// Connects, proves membership and registers the connection (dialled) within `bound`.
asio::awaitable<tl::expected<Dialed, IoError>> bounded_dial(endpoint::EndpointAddr addr, TaskCtx ctx,
                                                            std::chrono::milliseconds bound);
// Opens a stream on the connection and registers it within `bound`.
asio::awaitable<tl::expected<std::uint64_t, IoError>> bounded_open(quic::Connection conn,
                                                                   std::string remote_id_hex,
                                                                   std::shared_ptr<NetTables> tables,
                                                                   std::uint64_t conn_id,
                                                                   std::chrono::milliseconds bound);

}  // namespace kiv::nethost
