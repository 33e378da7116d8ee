// The requester's side of one sync pull as a machine of decisions: it makes the request, takes the bytes
// of the answer and tells its driver what to do (write a chunk of the bundle, import it, finish, fail).
// It reads no clock and touches no file or socket: the driver passes `now`, waits until `deadline()`
// and does the I/O.
//
// Everything the serving node sends is hostile, so the machine holds no more of an answer than the
// request can call for: records of other pulls are ignored, a denial may name only branches that were
// asked for and no more of them than were asked for, a chunk must lie within the bundle bound and start
// at or before the end of what the bundle holds (no gaps), lines are bounded, and the idle bound restarts
// only on bytes of the bundle received for the first time (not on any record, nor on bytes sent again),
// so a server that trickles records or bytes ends the pull within the bound.
//
// Thread-safety: a plain value, used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/ndjson.hpp"
#include "net/sync.hpp"
#include "net/syncreport.hpp"
#include "platform/base64.hpp"
#include "platform/ioerror.hpp"

namespace kiv::pullmachine {

using Clock = std::chrono::steady_clock;

struct Limits {
  // With too few new bytes of the bundle for this long the pull fails.
  Clock::duration idle = std::chrono::seconds(30);
  // No chunk may reach past this many bytes of the bundle.
  std::uint64_t max_bundle_bytes = std::uint64_t{4} << 30;
  // How many new bytes restart the idle bound: a full chunk, so a drip of tiny chunks does not keep a
  // pull alive.
  std::uint64_t progress_bytes = sync::CHUNK_BYTES;
  std::size_t max_line = ndjson::MAX_LINE;
};

// Write these bytes of the bundle at `offset` of the scratch file.
struct WriteChunk {
  std::uint64_t offset = 0;
  base64::Bytes bytes;
  bool operator==(const WriteChunk&) const = default;
};
// The bundle is complete: import the branches of `wanted` from it, then merge the branches of `merge`
// in that order (each only when the import returned a commit for it). Ends the pull.
struct Import {
  std::set<std::string> wanted;
  std::vector<std::string> merge;
  bool operator==(const Import&) const = default;
};
// Nothing to import: the pull ends with the report as it is.
struct Finish {
  bool operator==(const Finish&) const = default;
};
// The pull ends with this error.
struct Fail {
  IoError error;
};
using Action = std::variant<WriteChunk, Import, Finish, Fail>;

class PullMachine {
 public:
  // The pull `sync_id` of `refs` (in the caller's order, duplicates kept), `have_tips` being the
  // requester's tips of those it holds; the idle bound starts at `now`.
  PullMachine(std::string sync_id, std::vector<std::string> refs,
              std::map<std::string, std::string> have_tips, const Limits& limits, Clock::time_point now);

  // The request's line; the requester sends it with the finish flag and nothing else.
  std::string request_line() const;

  // Data of the pull's stream: the actions of the records it completes, in order. After an ending
  // action (Import, Finish, Fail) the machine takes nothing more and returns nothing.
  // Fails: "sync line longer than {} bytes", "chunk data_b64: {}", "chunk at offset {} with {} bytes runs
  // past the {}-byte limit", "chunk at offset {} leaves a gap after {} bytes", "deny names more branches than
  // were asked for", "deny names a branch that was not asked for: {}" (InvalidData); "sync refused: {}"
  // (Other); "bundle incomplete: {} of {} bytes" (UnexpectedEof).
  std::vector<Action> on_data(std::span<const std::uint8_t> bytes, Clock::time_point now);
  std::vector<Action> on_data(std::string_view bytes, Clock::time_point now);
  // One record of the stream, as on_data hands them on.
  std::vector<Action> on_record(const sync::SyncRecord& record, Clock::time_point now);
  // The stream ended: Fail "stream ended before Done" (UnexpectedEof), or nothing once ended.
  std::vector<Action> on_eof();

  // When the pull fails for want of progress, unless enough new bytes come first.
  Clock::time_point deadline() const { return last_progress_ + limits_.idle; }
  bool ended() const { return ended_; }
  const std::string& sync_id() const { return sync_id_; }
  // What the answer said so far: the denials and the sent branches that were never asked for; the
  // driver adds the merge reports.
  sync::SyncPullReport& report() { return report_; }
  // The end of the furthest chunk written.
  std::uint64_t extent() const { return extent_; }

 private:
  void handle(const sync::SyncRecord& record, Clock::time_point now, std::vector<Action>& out);
  template <class T>
  void end(T action, std::vector<Action>& out);

  std::string sync_id_;
  std::vector<std::string> refs_;
  std::set<std::string> requested_;
  std::map<std::string, std::string> have_tips_;
  Limits limits_;
  ndjson::NdjsonLines lines_;
  sync::SyncPullReport report_;
  std::uint64_t extent_ = 0;
  std::uint64_t extent_at_progress_ = 0;  // with no gaps, the extent counts the new bytes received
  Clock::time_point last_progress_;
  bool ended_ = false;
};

}  // namespace kiv::pullmachine
