/*
 * Lets two nodes that share only a subnet name and a rough idea of the time find each other: both
 * derive the same key from name and step, one binds an endpoint under it and the other dials its
 * id. On the host, a loop spawns one task per attached subnet and step; that task binds, publishes
 * its addresses and answers probes in turn. On the joiner, the dial races three guarded, timed
 * probes, takes the first address returned and opens the pairing connection to it. Ordinary
 * failures travel as MeetError values, while cancellation stays an exception and must be let
 * through.
 */
#include "net/pairing/meet.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames whose callee frames it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "net/pairing/meetbook.hpp"
#include "net/pairing/rendezvous.hpp"
#include "platform/bytes.hpp"
#include "platform/ioerror.hpp"
#include "platform/json.hpp"
#include "platform/quic/endpoint.hpp"

namespace kiv::pairing {

namespace {

using ProbeResult = tl::expected<endpoint::EndpointAddr, MeetError>;

// Steps 2 to 7 of one answer, on an attempt already taken from the endpoint.
asio::awaitable<tl::expected<void, MeetError>> answer_incoming(endpoint::Incoming incoming,
                                                               endpoint::EndpointAddr host_addr,
                                                               std::chrono::milliseconds close_wait) {
  using R = tl::expected<void, MeetError>;
  // An error from here on ends this one attempt; serve_meet_step logs it and goes back to
  // accepting.
  auto conn = co_await incoming.accept();
  if (!conn) co_return R(tl::unexpect, MeetError::protocol("connecting: " + conn.error().text));
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return R(tl::unexpect, MeetError::protocol("accept_bi: " + bi.error().text));
  // Waits for the prober to finish its send side, so the answer goes out only after the probe has
  // ended.
  auto probe = co_await bi->recv.read_to_end(MEET_MAX_PROBE);
  if (!probe) co_return R(tl::unexpect, MeetError::protocol("read probe: " + probe.error().text));
  auto text = json::dump_compact(endpoint::to_json(host_addr));
  if (!text) co_return R(tl::unexpect, MeetError::protocol("encode addr: " + text.error().message));
  const auto n = static_cast<std::uint32_t>(text->size());
  std::vector<std::uint8_t> answer(4 + text->size());
  // Big-endian, as meet_probe rebuilds it: a text of 300 bytes is 0x0000012C, and the shifts 24,
  // 16, 8 and 0 give 00 00 01 2C.
  for (int i = 0; i < 4; ++i) answer[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(text->begin(), text->end(), answer.begin() + 4);
  auto w = co_await bi->send.write_all(answer);
  if (!w) co_return R(tl::unexpect, MeetError::protocol("write addr: " + w.error().text));
  auto f = co_await bi->send.finish();
  if (!f) co_return R(tl::unexpect, MeetError::protocol("finish: " + f.error().text));
  // The prober closes once it has read the answer; one that never does is not waited for long.
  (void)co_await asyncrt::bounded(close_wait, conn->closed());
  // Running out of close_wait still counts as success, because the answer was already written and
  // finished.
  co_return R();
}

// A probe whose escaping exception becomes its error, so the dial sees every probe end.
asio::awaitable<ProbeResult> guarded_probe(endpoint::Endpoint ep, endpoint::EndpointId id,
                                           std::chrono::milliseconds timeout) {
  // Carries the message out of the handlers, since the exception object is gone by the time the
  // result is built below.
  std::string failure;
  try {
    co_return co_await timed_meet_probe(std::move(ep), id, timeout);
  } catch (const asio::system_error& e) {
    // Cancellation has to keep unwinding the coroutine; turned into a value, it would look like a
    // probe that failed by itself.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return ProbeResult(tl::unexpect, MeetError::protocol("probe task: " + failure));
}

// The meet ids of the three windows around `step`.
tl::expected<std::array<endpoint::EndpointId, 3>, MeetError> meet_ids(const std::string& subnet,
                                                                      std::uint64_t step) {
  // The loop below is bounded by the number of hashes, so rendezvous_windows must not give more
  // than three or this array is overrun.
  std::array<endpoint::EndpointId, 3> ids{};
  // Covering the neighbouring steps lets a joiner whose clock is one step off the host's still
  // derive the id being served.
  const auto hashes = rendezvous_windows(bytes_of(subnet), step);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Must stay the same derivation as in meet_host, or the joiner dials ids that nobody binds.
    const identity::Bytes32 pub = identity::pubkey_bytes(identity::verifying_key(rendezvous_id(hashes[i])));
    auto valid = identity::verifying_key_from_bytes(pub);
    if (!valid)
      return tl::unexpected(MeetError::protocol("derived id invalid: " + valid.error().to_string()));
    ids[i] = endpoint::EndpointId{pub};
  }
  return ids;
}

}  // namespace

std::string MeetError::to_string() const {
  // The factory functions fill only the member that belongs to the kind, so the other one has
  // nothing to print.
  if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.to_string();
  return "rendezvous meet protocol error: " + text;
}

MeetBind meet_bind_settings(endpoint::RelaySetting relay, bool publish_disabled, std::uint16_t bind_mode,
                            std::uint16_t port) {
  // Modes from FixedPort upward drop the caller's port as well; with port 0 the system picks a
  // free one for each bind. Lower modes pass through with mode and port unchanged.
  if (bind_mode >= endpoint::BindMode::FixedPort) return {std::move(relay), publish_disabled, 0, 0};
  return {std::move(relay), publish_disabled, bind_mode, port};
}

std::uint64_t meet_sleep_secs(std::uint64_t now) {
  // Dividing first rounds down to the current step, so the boundary found lies strictly ahead: at
  // 61 it is 90 and the sleep is 29, and at exactly 60 it is also 90, giving 30 rather than 0.
  const std::uint64_t next = (now / MEET_STEP_SECS + 1) * MEET_STEP_SECS;
  return std::max<std::uint64_t>(next - now, 1);
}

std::vector<std::string> meet_subnet_filter(const subnet::SubnetStore& subnets,
                                            const attachment::AttachmentStore& attachments) {
  std::vector<std::string> names;
  for (const auto& r : subnets.records()) {
    if (!attachments.is_detached(r.name)) names.push_back(r.name);
  }
  return names;
}

std::string endpoint_addr_debug(const endpoint::EndpointAddr& addr) {
  std::vector<std::string> parts;
  for (const auto& r : addr.relay_urls) parts.push_back(r);
  for (const auto& ip : addr.ip_addrs) parts.push_back(endpoint::socket_addr_text(ip));
  // Relay URLs come before socket addresses, and an address without either prints an empty list.
  // Doubled braces are fmt's escape for a literal one.
  return fmt::format("EndpointAddr {{ id: {}, addrs: [{}] }}", addr.id.to_string(), fmt::join(parts, ", "));
}

void spawn_meet_host(asyncrt::Runtime& rt, endpoint::Endpoint host, endpoint::RelaySetting relay,
                     bool publish_disabled, std::uint16_t bind_mode, std::uint16_t port,
                     std::shared_ptr<const PairSettings> settings) {
  // The task keeps a reference to rt, so the runtime must outlive it; the endpoint and the
  // settings are handed over and do not depend on the caller.
  rt.spawn(meet_host_loop(rt, std::move(host),
                          meet_bind_settings(std::move(relay), publish_disabled, bind_mode, port),
                          std::move(settings)));
}

asio::awaitable<void> meet_host_loop(asyncrt::Runtime& rt, endpoint::Endpoint host, MeetBind bind,
                                     std::shared_ptr<const PairSettings> settings) {
  for (;;) {
    const std::uint64_t step = settings->now() / MEET_STEP_SECS;
    // A subnet joined or detached while a pass is sleeping takes effect at the next pass.
    const auto attachments = attachment::AttachmentStore::load();
    const auto subnets = subnet::SubnetStore::load();
    asyncrt::TaskSet<void> tasks(rt);
    for (const auto& name : meet_subnet_filter(subnets, attachments)) {
      // The host's address is sampled here, so a change during the step reaches probers only with
      // the next pass. The bind settings are copied because later passes need them again.
      tasks.spawn(serve_meet_step(bind, name, step, endpoint::endpoint_addr(host), settings));
    }
    // The clock is read again so that loading and spawning come off the sleep: a pass that began
    // at 61 and gets here at 63 sleeps 27 seconds and wakes at 90.
    co_await asyncrt::sleep(std::chrono::seconds(meet_sleep_secs(settings->now())));
    // Aborting drops each step's meet endpoint, which closes it and frees its port.
    tasks.abort_all();
  }
}

asio::awaitable<void> serve_meet_step(MeetBind bind, std::string subnet, std::uint64_t step,
                                      endpoint::EndpointAddr host_addr,
                                      std::shared_ptr<const PairSettings> settings) {
  auto ep = co_await meet_host(subnet, step, bind);
  if (!ep) {
    settings->line(
        fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", log_text(subnet), log_text(ep.error().to_string())));
    // Only this subnet's current step is lost: the loop spawns a new task, with a new key, for the
    // next one.
    co_return;
  }
  // Keep this in a named local: its destructor deletes the file, so a discarded result would
  // unpublish at once. Declared after the endpoint, it is destroyed first. If nothing could be
  // published, serving goes on without it.
  const MeetBookEntry published = publish_meet_addrs(meet_book_dir(), ep->id(), ep->local_addrs());
  settings->line(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", log_text(subnet), step,
                             endpoint::endpoint_id_hex(*ep),
                             endpoint_addr_debug(endpoint::endpoint_addr(*ep))));
  for (;;) {
    // One probe at a time: a slow prober holds up the next for about answer_bound, plus the pause
    // below when it fails.
    auto r = co_await answer_meet_probe(*ep, host_addr, settings->timings);
    if (r) {
      settings->line(fmt::format("PAIR_MEET_ANSWERED:{} step={}", log_text(subnet), step));
      continue;
    }
    settings->line(
        fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", log_text(subnet), log_text(r.error().to_string())));
    // Without the pause, an error that comes back at once, such as a closed endpoint, would spin
    // this loop and flood the log.
    co_await asyncrt::sleep(settings->timings.serve_error_pause);
  }
}

asio::awaitable<tl::expected<endpoint::Endpoint, endpoint::EndpointError>> meet_host(std::string subnet,
                                                                                     std::uint64_t step,
                                                                                     MeetBind bind) {
  const identity::SigningKey key = rendezvous_id(rendezvous_hash(bytes_of(subnet), step));
  // Only the meet protocol is offered, so the pairing connection itself has to go to the host's
  // own endpoint.
  std::vector<std::string> alpns = {std::string(endpoint::ALPN_PAIR_MEET)};
  auto ep = co_await endpoint::bind_endpoint(key, bind.relay, bind.publish_disabled, std::move(alpns),
                                             bind.bind_mode, bind.port);
  co_return ep;
}

asio::awaitable<tl::expected<void, MeetError>> answer_meet_probe(endpoint::Endpoint meet_ep,
                                                                 endpoint::EndpointAddr host_addr,
                                                                 PairTimings timings) {
  using R = tl::expected<void, MeetError>;
  // This wait has no time limit; the clock for the answer starts only once an attempt has arrived,
  // so an idle endpoint does not time out.
  auto incoming = co_await endpoint::accept_next(meet_ep);
  if (!incoming) {
    co_return R(tl::unexpect,
                MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
  }
  // The close wait runs inside this bound, so answer_close_wait must be well below answer_bound;
  // otherwise a prober that never closes turns a delivered answer into a timeout.
  auto r = co_await asyncrt::bounded(
      timings.answer_bound,
      answer_incoming(std::move(*incoming), std::move(host_addr), timings.answer_close_wait));
  // Two layers: an empty outer value means time ran out, while the inner one is the answer's own
  // success or error.
  if (!r) co_return R(tl::unexpect, MeetError::protocol("answer timed out"));
  co_return std::move(*r);
}

asio::awaitable<tl::expected<endpoint::Connection, MeetError>> meet_dial(endpoint::Endpoint ep,
                                                                         std::string subnet,
                                                                         std::uint64_t step,
                                                                         PairTimings timings) {
  using R = tl::expected<endpoint::Connection, MeetError>;
  asyncrt::Runtime* rt = asyncrt::Runtime::current();
  if (rt == nullptr) co_return R(tl::unexpect, MeetError::protocol("meet dial outside the network runtime"));
  KIV_CO_TRY(const auto ids, meet_ids(subnet, step));
  asyncrt::TaskSet<ProbeResult> probes(*rt);
  // Each probe gets a copy of the endpoint because the original is still needed for the final
  // connection.
  for (const auto& id : ids) probes.spawn(guarded_probe(ep, id, timings.probe_timeout));
  MeetError pending = MeetError::protocol("rendezvous window empty");
  std::optional<endpoint::EndpointAddr> found;
  // A host serves one step at a time, so failed probes beside a good one are ordinary. An error is
  // therefore only remembered, and the loop ends when an address arrives or no probe is left; if
  // all three fail, the third error to arrive is returned.
  while (!found) {
    auto next = co_await probes.next();
    if (!next) break;
    if (*next)
      found = std::move(**next);
    else
      pending = next->error();
  }
  // The other windows' probes are dropped unheard.
  probes.abort_all();
  if (!found) co_return R(tl::unexpect, std::move(pending));
  // This dials the host's own id from the answer, not the meet id. The other probes are gone by
  // now, so a failure here ends the dial.
  auto conn = co_await endpoint::connect_endpoint(ep, *found, endpoint::ALPN_PAIR);
  if (!conn) co_return R(tl::unexpect, MeetError::from_endpoint(conn.error()));
  co_return R(std::move(*conn));
}

asio::awaitable<tl::expected<endpoint::EndpointAddr, MeetError>> timed_meet_probe(
    endpoint::Endpoint ep, endpoint::EndpointId meet_id, std::chrono::milliseconds timeout) {
  // The bound covers connecting as well as the exchange, so a window that nobody serves costs no
  // more than the timeout.
  auto r = co_await asyncrt::bounded(timeout, meet_probe(std::move(ep), meet_id));
  if (!r) co_return ProbeResult(tl::unexpect, MeetError::protocol("meet probe timed out"));
  co_return std::move(*r);
}

asio::awaitable<tl::expected<endpoint::EndpointAddr, MeetError>> meet_probe(endpoint::Endpoint ep,
                                                                            endpoint::EndpointId meet_id) {
  using R = ProbeResult;
  endpoint::EndpointAddr target;
  target.id = meet_id;
  // Ids bound in this process are found by the QUIC layer itself; others through the meet book.
  if (quic::address_book_lookup(meet_id.bytes).empty()) {
    // If the book has nothing either, the dial still goes ahead with the id alone.
    target.ip_addrs = lookup_meet_addrs(meet_book_dir(), meet_id.bytes);
  }
  auto conn = co_await endpoint::connect_endpoint(ep, target, endpoint::ALPN_PAIR_MEET);
  if (!conn) co_return R(tl::unexpect, MeetError::from_endpoint(conn.error()));
  auto bi = co_await conn->open_bi();
  if (!bi) co_return R(tl::unexpect, MeetError::protocol("open_bi: " + bi.error().text));
  const std::array<std::uint8_t, 1> probe = {MEET_PROBE_BYTE};
  // A QUIC stream stays invisible to the peer until something is sent on it, so the host's
  // accept_bi would otherwise keep waiting.
  auto w = co_await bi->send.write_all(probe);
  if (!w) co_return R(tl::unexpect, MeetError::protocol("write probe: " + w.error().text));
  // The host reads to the end of the stream before it answers; without this finish both sides
  // would wait for each other until a timeout.
  auto f = co_await bi->send.finish();
  if (!f) co_return R(tl::unexpect, MeetError::protocol("finish probe: " + f.error().text));
  auto len = co_await bi->recv.read_exact(4);
  if (!len) co_return R(tl::unexpect, MeetError::protocol("read len: " + len.error().text));
  // Widening before the shift keeps a first byte of 128 or more out of the sign bit of int. The
  // bytes 00 00 01 2C give 256 + 44 = 300.
  const std::uint32_t n = (std::uint32_t{(*len)[0]} << 24) | (std::uint32_t{(*len)[1]} << 16) |
                          (std::uint32_t{(*len)[2]} << 8) | std::uint32_t{(*len)[3]};
  // Checked before reading, since the peer chooses n and four bytes can claim almost 4 GiB; 4096
  // passes and 4097 is refused.
  if (n > MEET_MAX_ANSWER)
    co_return R(tl::unexpect, MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  auto body = co_await bi->recv.read_exact(n);
  if (!body) co_return R(tl::unexpect, MeetError::protocol("read addr: " + body.error().text));
  auto addr = json::decode_text<endpoint::EndpointAddr>(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!addr) co_return R(tl::unexpect, MeetError::protocol("decode addr: " + addr.error().message));
  // Ends the host's wait on closed(), so it can turn to the next probe without using up its close
  // wait.
  conn->close(0, "met");
  co_return R(std::move(*addr));
}

}  // namespace kiv::pairing
