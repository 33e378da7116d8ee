/*
 * Tells a newly opened stream from older ones by comparing the broker's listing with a set of ids,
 * then serves it and collects both sides' results. That set must be taken before the opener
 * starts, or its stream would count as old.
 */
#include "sync/pullserve.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::pullserve {

tl::expected<std::set<std::uint64_t>, IoError> listed_streams(brain::BrainClient& serving) {
  KIV_TRY(const auto rows, serving.net_streams());
  std::set<std::uint64_t> ids;
  for (const auto& row : rows) ids.insert(row.stream_id);
  return ids;
}

StreamFound wait_new_stream(brain::BrainClient& serving, const std::set<std::uint64_t>& before,
                            const StreamWait& wait, const OpenerEnded& ended) {
  const auto until = std::chrono::steady_clock::now() + wait.limit;
  bool over = false;
  for (;;) {
    KIV_TRY(auto rows, serving.net_streams());
    for (auto& row : rows) {
      // Streams this node opened since `before` was taken are new too, so the id alone is not
      // enough.
      if (!row.initiated_locally && !before.count(row.stream_id)) return std::move(row);
    }
    const auto now = std::chrono::steady_clock::now();
    // `over` comes from the previous round's wait, so the listing just read is newer than the
    // opener's end.
    if (over || now >= until) {
      return tl::unexpected(
          IoError(IoErrorKind::TimedOut,
                  fmt::format("no new stream at the serving node within {}ms", wait.limit.count())));
    }
    // Cut to the time left: with 10ms to go and a 25ms poll, it waits 10ms.
    over = ended(std::min(wait.poll, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
  }
}

ServedPull serve_pull(StartedPull started, brain::BrainClient& serving,
                      const contextstore::ContextStore& store, const share::SyncGate& gate,
                      const std::filesystem::path& scratch, const syncdrive::ServeOptions& options) {
  ServeResult outcome = started.stream ? syncdrive::serve_sync_pull(serving, started.stream->stream_id,
                                                                    started.stream->remote_id_hex, 0, store,
                                                                    gate, scratch, options)
                                       : ServeResult(tl::unexpected(started.stream.error()));
  // Blocks until the pull ends, so it must follow the serve, whose data the pull waits for.
  PullResult report = started.result.get();
  return ServedPull{std::move(report), std::move(outcome), std::move(started.stream)};
}

}  // namespace kiv::pullserve
