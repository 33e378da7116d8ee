// A pull whose stream ends in the middle of the bundle fails and keeps nothing; the next pull recovers.
#include <fstream>
#include <optional>
#include <sstream>

#include "check.hpp"
#include "harness.hpp"
#include "net/ndjson.hpp"
#include "platform/base64.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace fs = std::filesystem;
using namespace harness;
using check::ensure;
using check::expect;
using check::must;

// A second thread runs the pull while this one answers it by hand, which lets the bundle be cut at
// a chosen byte. The same refs then go twice through pull_once, to show that the failed attempt
// left nothing that blocks a retry.
void case_torn_pull() {
  test_home();
  ScenarioDir tmp;
  const auto [a_ep, b_ep, a, b, b_from_a, a_from_b] = start_node_pair(tmp);
  const std::vector<std::string> refs{"a-vantu"};

  auto a_store = must(contextstore::ContextStore::open(tmp / "tracked-a"));
  write_mind(a_store, "vantu", live_context_text("aa:1", "mind"));
  // Only the two ordinary pulls at the end use this gate; the hand-made answer does not consult
  // it.
  const auto gate = home_subnet_gate(node_id_of(b_ep), {"vantu"});

  // This thread plays A's serving side itself, through a client of A's broker.
  auto serving = connect_brain(a_ep);
  auto a_addr = must(serving.net_status()).addr;
  auto pulling = connect_brain(b_ep);
  // Dialled before the pull starts, because the client moves into the closure below and must not
  // be used here afterwards.
  const auto conn_id = expect(pulling.net_dial(a_addr, next_op_id()), "dial").conn_id;
  const std::uint64_t pull_op = next_op_id();

  auto torn = pullserve::start_pull(
      serving,
      [client = std::move(pulling), store_dir = tmp / "tracked-b", req = tmp / "scratch" / "req", refs,
       conn_id, pull_op]() mutable {
        auto c = std::move(client);
        auto store = must(contextstore::ContextStore::open(store_dir));
        return syncdrive::sync_pull(c, conn_id, refs, pull_op, store, req);
      },
      STREAM_WAIT);
  // With no stream there is nobody to answer. A pull that nevertheless reports success is named as
  // the failure first; otherwise the missing stream is.
  if (!torn.stream) {
    auto r = torn.result.get();
    if (r) caserunner::fail("torn pull thread: torn pull must error: " + r->debug());
    caserunner::fail("sync stream never appeared at the responder's broker");
  }
  const auto stream_id = torn.stream->stream_id;
  must(serving.net_stream_subscribe(stream_id, 0));

  // The request, from the replayed and live chunks of the stream.
  ndjson::NdjsonLines lines;
  std::optional<sync::Request> request;
  // One deadline covers the whole loop, so unrelated events cannot prolong the wait.
  const auto deadline = brain::Clock::now() + WAIT_LIMIT;
  while (!request) {
    auto ev = serving.next_event_until(deadline);
    if (!ev && ev.error().kind == IoErrorKind::TimedOut)
      caserunner::fail("no sync request on the torn stream within 30 s");
    if (!ev) caserunner::fail("event: " + check::debug(ev.error()));
    if (ev->is<brain::BrainEvent::Error>())
      caserunner::fail("broker error: " + ev->as<brain::BrainEvent::Error>().message);
    if (!ev->is<brain::BrainEvent::NetStreamData>()) continue;
    const auto& d = ev->as<brain::BrainEvent::NetStreamData>();
    if (d.stream_id != stream_id) continue;
    // The decoder outlives each event, so a record may span chunks. The break leaves only this
    // inner loop; the set request then ends the outer one.
    for (auto& rec : lines.push(d.data)) {
      if (rec.is<sync::Request>()) {
        request = rec.as<sync::Request>();
        break;
      }
    }
  }

  // The bundle a serve would send, cut in half and finished without "done".
  std::vector<branchstore::BundleItem> items;
  for (const auto& ref : request->refs)
    items.push_back(syncdrive::pull_item_with_have(ref, request->have_tips));
  // A directory that already exists leaves ec clear; a real error becomes an IoError, so that must
  // reports it.
  std::error_code ec;
  fs::create_directories(tmp / "scratch", ec);
  if (ec) must(tl::expected<void, IoError>(tl::unexpect, IoError(kind_of_errno(ec.value()), ec.message())));
  const fs::path bundle = tmp / "scratch" / "torn.bundle";
  (void)must(a_store.branch_store().bundle_create(bundle, items));
  const std::string bytes = read_text(bundle);
  // Integer division rounds down: 1001 bytes keep the first 500, so a bundle that is not empty
  // loses at least one byte. Cutting before the base64 step keeps the record itself well formed,
  // and only the bundle inside it is torn.
  const std::string half = bytes.substr(0, bytes.size() / 2);
  const std::string line =
      sync::encode_record(sync::SyncRecord{sync::Chunk{request->sync_id, 0, base64::b64_encode(half)}});
  const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
  (void)must(serving.net_stream_send(stream_id, {p, line.size()}, std::nullopt, true));

  // Waits for the pull to end; the look at B's directory below would prove nothing while it still
  // ran.
  const auto pulled = torn.result.get();
  if (pulled) caserunner::fail("pull thread: torn pull must error: " + pulled->debug());
  // The kind matters: a time-out or a broker error would also fail the pull, but not because the
  // stream ended early.
  check::equal(pulled.error().kind, IoErrorKind::UnexpectedEof, check::debug(pulled.error()));
  ensure(!fs::exists(tmp / "tracked-b/agents/vantu"), "torn pull touched nothing", check::broken(TORN_PULL));

  // An ordinary pull recovers from scratch.
  {
    auto [report, outcome] = pull_once(b_from_a, refs, gate);
    // The test for empty comes first, as it guards the index.
    ensure(!report.applied.empty() && report.applied[0].adopted,
           "assertion failed: report.applied[0].adopted");
    check::equal(read_text(tmp / "tracked-b/agents/vantu/live-context.md"),
                 live_context_text("aa:1", "mind"));
  }
  // And one more finds nothing to send.
  {
    auto [report, outcome] = pull_once(b_from_a, refs, gate);
    // The outcome tells the serving side's view and the report the requester's; both must show
    // that nothing moved.
    ensure(outcome.is<syncdrive::SyncServeOutcome::UpToDate>(), outcome.debug());
    ensure(report.applied.empty(), "re-pull is a no-op");
  }
}

}  // namespace kiv::scenarios
