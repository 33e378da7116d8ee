// The serving node's side of one sync pull as a machine of decisions: it takes the requester's bytes
// until a request arrives, sorts the asked branches by the visibility rule and tells its driver what to
// send, what to bundle and how the serve ends; the driver makes the bundle, reads its file and passes
// the results back. It reads no clock and touches no file or socket: the driver passes `now` and waits
// until `deadline()`.
//
// The requester is hostile: only its first request counts, its lines are bounded, its wait for a request
// is bounded, each branch it names is weighed once however often it repeats it, a request naming more
// distinct branches than the limit is refused before any git work, and nothing it asks for is bundled
// unless the visibility rule lets its origin see it.
//
// Thread-safety: a plain value, used by one thread; the gate must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "net/ndjson.hpp"
#include "net/share.hpp"
#include "net/sync.hpp"
#include "net/syncreport.hpp"
#include "platform/ioerror.hpp"
#include "store/branchstore.hpp"

namespace kiv::servemachine {

using Clock = std::chrono::steady_clock;

struct Limits {
  // How long the serve waits for the request.
  std::chrono::milliseconds request_wait{30000};
  std::size_t max_line = ndjson::MAX_LINE;
  // Distinct branches one request may name; each costs the store a look-up or more.
  std::size_t max_refs = 1024;
};

// Send `line` on the stream. `last`: the final record, sent with the finish flag and confirmed by the
// broker. `close`: empty data with the finish flag, no confirmation.
struct Send {
  std::string line;
  bool last = false;
  bool close = false;
  bool operator==(const Send&) const = default;
};
// Make the bundle of these items in a scratch file; answer with on_bundled.
struct Bundle {
  std::vector<branchstore::BundleItem> items;
};
// Stream the bundle: from the scratch file, answer with on_opened, then on_read for each read, then
// on_read_end; from git as it writes, on_read for each read, then on_stream_end.
struct Stream {
  bool operator==(const Stream&) const = default;
};
// The serve ends with this outcome.
struct End {
  sync::SyncServeOutcome outcome;
  bool operator==(const End&) const = default;
};
// The serve ends with this error.
struct Fail {
  IoError error;
};
using Action = std::variant<Send, Bundle, Stream, End, Fail>;

// The bundle item of a visible branch: its name and the requester's tip of it, if the request had one.
branchstore::BundleItem pull_item_with_have(std::string_view branch,
                                            const std::map<std::string, std::string>& have);

class ServeMachine {
 public:
  // A serve for the requester `origin` (the stream's authenticated peer), whose wait starts at `now`.
  ServeMachine(std::string origin, const share::SyncGate& gate, const Limits& limits, Clock::time_point now);

  // Data of the stream before the request: nothing, or a denial (when any branch is refused) and the
  // bundle to make once the first request arrives, each branch once, in the order first named; or, for
  // more distinct branches than the limit, Err "request names more than {} branches" and Failed. Fails
  // "sync line longer than {} bytes" (InvalidData).
  std::vector<Action> on_data(std::span<const std::uint8_t> bytes);
  std::vector<Action> on_data(std::string_view bytes);
  // The requester's side ended before a request: close and end Detached.
  std::vector<Action> on_eof();
  // The wait for the request passed its deadline: Fail "no sync request within {}ms" (TimedOut).
  std::vector<Action> on_timeout();
  Clock::time_point deadline() const { return deadline_; }

  // The branches the bundle holds, in item order, or the bundling error: Err "bundle failed: {}" and
  // Failed, or (none) Done with total 0 and UpToDate, or Stream.
  std::vector<Action> on_bundled(const tl::expected<std::vector<std::string>, IoError>& bundled);
  // The scratch file's size.
  void on_opened(std::uint64_t total) { total_ = total; }
  // A chunk of the file as read, in file order: its record's line, sent without the finish flag.
  Send on_read(std::span<const std::uint8_t> bytes);
  // The file read to its end: Done and Sent, or Fail "bundle read {} of {} bytes" (UnexpectedEof) when
  // the reads do not add up to its size.
  std::vector<Action> on_read_end();
  // A bundle read as git wrote it (no on_opened) came to its end: Done with the bytes read and Sent; or
  // git did not finish it: Err "bundle failed: {}" and Failed, so the requester drops what it has.
  std::vector<Action> on_stream_end(const tl::expected<void, IoError>& written);

  // Empty until the request arrives.
  const std::string& sync_id() const { return sync_id_; }
  bool requested() const { return request_.has_value(); }

 private:
  std::vector<Action> answer();

  std::string origin_;
  const share::SyncGate& gate_;
  Limits limits_;
  Clock::time_point deadline_;
  ndjson::NdjsonLines lines_;
  std::optional<sync::Request> request_;
  std::string sync_id_;
  std::vector<std::string> denied_;
  std::vector<std::string> refs_;  // what the bundle holds
  std::uint64_t total_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace kiv::servemachine
