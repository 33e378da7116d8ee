// One sync pull between two brokers with both sides driven from this process: the pull runs on a thread
// of its own through the requester's broker while the calling thread finds the stream it opened at the
// serving node's broker and serves it there (syncdrive). The scenario program, the benchmarks and the
// tests pull this way; a serving node's own loop does not.
//
// The serving broker sends its clients no event for a stream a peer opens (only stream data, stream
// ends and presence), so the new stream is found in the broker's listing: one look, then one every
// StreamWait::poll, until the stream shows, the pull ends (a pull that fails early ends the wait at
// once) or StreamWait::limit passes. Every wait is bounded.
//
// Thread-safety: the serving client is used on the calling thread only; the pull callable runs on the
// pull's thread and must own, or have to itself, what it touches there. Whatever way the caller leaves,
// the pull's thread is waited for (the result's future does).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <utility>

#include <tl/expected.hpp>

#include "client/brain.hpp"
#include "ipc/msg.hpp"
#include "net/share.hpp"
#include "net/syncreport.hpp"
#include "platform/ioerror.hpp"
#include "store/contextstore.hpp"
#include "sync/syncdrive.hpp"

namespace kiv::pullserve {

using PullResult = tl::expected<sync::SyncPullReport, IoError>;
using ServeResult = tl::expected<syncdrive::SyncServeOutcome, IoError>;
using StreamFound = tl::expected<msg::NetStreamInfo, IoError>;

struct StreamWait {
  std::chrono::milliseconds limit{10000};  // how long the pull's stream may take to show
  std::chrono::milliseconds poll{25};      // between two looks at the listing
};

// A pull under way, and its stream as the serving broker lists it.
struct StartedPull {
  std::future<PullResult> result;
  // Errors: as wait_new_stream's (when the pull ended first, its result says why).
  StreamFound stream;
};

// What one pull and its serve came to.
struct ServedPull {
  PullResult report;
  ServeResult outcome;  // the stream's error when no stream was found
  StreamFound stream;
};

// The ids of the streams the broker lists now. Errors: the listing's.
[[nodiscard]] tl::expected<std::set<std::uint64_t>, IoError> listed_streams(brain::BrainClient& serving);

// Waits up to the given time for whoever opens the stream to end; true once it has.
using OpenerEnded = std::function<bool(std::chrono::milliseconds)>;

// The first stream the broker lists that is not in `before` and that the peer opened; between looks it
// waits on `ended`, and once that says the opener has ended it looks one last time. Errors: the
// listing's; TimedOut "no new stream at the serving node within {}ms" when none shows in time or before
// the opener ended.
[[nodiscard]] StreamFound wait_new_stream(brain::BrainClient& serving, const std::set<std::uint64_t>& before,
                                          const StreamWait& wait, const OpenerEnded& ended);

// Takes the serving broker's listing, starts `pull` (a callable returning PullResult; an exception it
// throws becomes an Other error with its text) on a thread of its own and waits for its stream. A first
// listing that fails starts no pull: result and stream both carry its error.
template <class Pull>
StartedPull start_pull(brain::BrainClient& serving, Pull pull, const StreamWait& wait = {}) {
  StartedPull p;
  auto before = listed_streams(serving);
  if (!before) {
    std::promise<PullResult> failed;
    failed.set_value(tl::unexpected(before.error()));
    p.result = failed.get_future();
    p.stream = tl::unexpected(before.error());
    return p;
  }
  p.result = std::async(std::launch::async, [pull = std::move(pull)]() mutable -> PullResult {
    try {
      return pull();
    } catch (const std::exception& e) {
      return tl::unexpected(IoError::other(e.what()));
    } catch (...) {
      return tl::unexpected(IoError::other("pull thread stopped with an unknown exception"));
    }
  });
  p.stream = wait_new_stream(serving, *before, wait, [&p](std::chrono::milliseconds d) {
    return p.result.wait_for(d) == std::future_status::ready;
  });
  return p;
}

// Serves the started pull's stream (syncdrive::serve_sync_pull, the origin being the stream's remote
// id), then waits for the pull.
[[nodiscard]] ServedPull serve_pull(StartedPull started, brain::BrainClient& serving,
                                    const contextstore::ContextStore& store, const share::SyncGate& gate,
                                    const std::filesystem::path& scratch,
                                    const syncdrive::ServeOptions& options = {});

// start_pull, then serve_pull.
template <class Pull>
[[nodiscard]] ServedPull pull_and_serve(brain::BrainClient& serving, Pull pull,
                                        const contextstore::ContextStore& store, const share::SyncGate& gate,
                                        const std::filesystem::path& scratch,
                                        const syncdrive::ServeOptions& options = {},
                                        const StreamWait& wait = {}) {
  return serve_pull(start_pull(serving, std::move(pull), wait), serving, store, gate, scratch, options);
}

}  // namespace kiv::pullserve
