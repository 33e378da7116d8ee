// The rendezvous meet: how a joiner that knows only a subnet name and a code finds a seed holder.
//
// Host side: every network host runs one meet loop. Each 30-second step it reads the subnet and
// attachment stores afresh and, for every attached subnet, binds a throwaway meet endpoint whose key is
// derived from the subnet name and the step ("kiv-core/pair-meet/0" only). The endpoint answers each probe
// with the host's own address; at the step boundary all of the step's endpoints are dropped.
//
// Joiner side: meet_dial derives the meet ids of the steps around its own, probes all three at once and
// connects with "kiv-core/pair/0" to the address of the first that answers.
//
// Wire: probe = the one byte 0x01, then the send side finished; answer = u32 big-endian length n
// (at most 4096), then n bytes of the address JSON, then finished. The joiner closes with code 0 "met".
//
// Thread-safety: every function runs as a task of the network runtime; tasks share no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/endpoint.hpp"
#include "net/pairing/settings.hpp"
#include "platform/async/asyncrt.hpp"
#include "store/attachment.hpp"
#include "store/subnet.hpp"

namespace kiv::pairing {

inline constexpr std::size_t MEET_MAX_PROBE = 4096;
inline constexpr std::size_t MEET_MAX_ANSWER = 4096;
inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
inline constexpr std::uint64_t MEET_STEP_SECS = 30;

struct MeetError {
  enum class Kind { Protocol, Endpoint };
  Kind kind = Kind::Protocol;
  std::string text;                    // Protocol
  endpoint::EndpointError endpoint{};  // Endpoint

  static MeetError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static MeetError from_endpoint(endpoint::EndpointError e) { return {Kind::Endpoint, {}, std::move(e)}; }
  // "rendezvous meet protocol error: {}" / "rendezvous meet: {}"
  std::string to_string() const;
  bool operator==(const MeetError&) const = default;
};

// How the meet endpoints are bound: the host's settings, except that a fixed port (mode 2 and above)
// becomes the default mode with port 0, since a new endpoint per subnet per step cannot share one port.
struct MeetBind {
  endpoint::RelaySetting relay;
  bool publish_disabled = false;
  std::uint16_t bind_mode = endpoint::BindMode::Default;
  std::uint16_t port = 0;
};
MeetBind meet_bind_settings(endpoint::RelaySetting relay, bool publish_disabled, std::uint16_t bind_mode,
                            std::uint16_t port);

// Whole seconds to the next step boundary after `now`, at least 1.
std::uint64_t meet_sleep_secs(std::uint64_t now);
// The names of the subnet records, in store order, that this node is not detached from.
std::vector<std::string> meet_subnet_filter(const subnet::SubnetStore& subnets,
                                            const attachment::AttachmentStore& attachments);
// "EndpointAddr { id: <hex>, addrs: [a, b] }".
std::string endpoint_addr_debug(const endpoint::EndpointAddr& addr);

// ---- Host side ----

// Starts the meet loop of `host` on `rt` and returns at once; it runs until the runtime ends.
void spawn_meet_host(asyncrt::Runtime& rt, endpoint::Endpoint host, endpoint::RelaySetting relay,
                     bool publish_disabled, std::uint16_t bind_mode, std::uint16_t port,
                     std::shared_ptr<const PairSettings> settings);
// Never returns.
asio::awaitable<void> meet_host_loop(asyncrt::Runtime& rt, endpoint::Endpoint host, MeetBind bind,
                                     std::shared_ptr<const PairSettings> settings);
// One subnet for one step: bind, log "PAIR_MEET_UP:", then answer probes one after another until aborted.
asio::awaitable<void> serve_meet_step(MeetBind bind, std::string subnet, std::uint64_t step,
                                      endpoint::EndpointAddr host_addr,
                                      std::shared_ptr<const PairSettings> settings);
// The meet endpoint of `subnet` at `step`. Errors: the bind's.
asio::awaitable<tl::expected<endpoint::Endpoint, endpoint::EndpointError>> meet_host(std::string subnet,
                                                                                     std::uint64_t step,
                                                                                     MeetBind bind);
// Serves the next probe. Errors as the wire steps name them; "answer timed out" when the prober holds
// the answer longer than timings.answer_bound.
asio::awaitable<tl::expected<void, MeetError>> answer_meet_probe(endpoint::Endpoint meet_ep,
                                                                 endpoint::EndpointAddr host_addr,
                                                                 PairTimings timings);

// ---- Joiner side ----

// The connection to the responder ("kiv-core/pair/0"), or the error of the probe that finished last
// ("rendezvous window empty" when none did). Runs on a worker of the network runtime.
asio::awaitable<tl::expected<endpoint::Connection, MeetError>> meet_dial(endpoint::Endpoint ep,
                                                                         std::string subnet,
                                                                         std::uint64_t step,
                                                                         PairTimings timings);
// meet_probe under `timeout` ("meet probe timed out").
asio::awaitable<tl::expected<endpoint::EndpointAddr, MeetError>> timed_meet_probe(
    endpoint::Endpoint ep, endpoint::EndpointId meet_id, std::chrono::milliseconds timeout);
// The responder's address as the meet endpoint `meet_id` answers it.
asio::awaitable<tl::expected<endpoint::EndpointAddr, MeetError>> meet_probe(endpoint::Endpoint ep,
                                                                            endpoint::EndpointId meet_id);

}  // namespace kiv::pairing
