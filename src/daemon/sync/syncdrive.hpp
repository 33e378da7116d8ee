// The two sides of one sync pull over a network stream, both driven through a brain client of this
// node's broker and both running on the caller's thread until the exchange is over.
//
// serve_sync_pull (serving node): reads the requester's "request", refuses what the requester's origin
// may not see, bundles the rest with git and streams the bundle back as base64 chunks, ending with "done".
// sync_pull (requester): opens the stream, sends the request, writes the received chunks to a scratch
// file, imports the bundle under refs/kiv-sync and merges each branch it asked for.
//
// Everything the other node sends is hostile: only context branches with valid names are served or
// merged, a branch the request did not ask for is never imported into a local branch, chunk offsets are
// bounded, record lines are bounded, and every wait has a limit.
//
// Thread-safety: each call holds its brain client for its whole duration (and switches it to its reader
// thread so that waits can time out); calls with distinct sync ids may share a scratch directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "client/brain.hpp"
#include "net/share.hpp"
#include "net/syncreport.hpp"
#include "platform/ioerror.hpp"
#include "store/contextstore.hpp"

namespace kiv::syncdrive {

// The variants of a serve's outcome.
struct Sent {
  std::uint64_t bytes = 0;
  std::vector<std::string> refs;
  std::vector<std::string> denied;
  bool operator==(const Sent&) const = default;
};
struct UpToDate {
  std::vector<std::string> denied;
  bool operator==(const UpToDate&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Detached {
  bool operator==(const Detached&) const = default;
};

struct SyncServeOutcome {
  using Sent = syncdrive::Sent;
  using UpToDate = syncdrive::UpToDate;
  using Failed = syncdrive::Failed;
  using Detached = syncdrive::Detached;

  std::variant<Sent, UpToDate, Failed, Detached> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  // Sent { bytes: 12, refs: ["a-x"], denied: [] }, UpToDate { denied: [] }, Failed("..."), Detached
  std::string debug() const;
  bool operator==(const SyncServeOutcome&) const = default;
};

// Characters other than ASCII letters, digits, "-" and "_" become "_", one for each character however
// many bytes it takes ("pull-é" gives "pull-_").
std::string sanitize_id(std::string_view id);
// The bundle item of a visible branch: its name and the requester's tip of it, if the request had one.
branchstore::BundleItem pull_item_with_have(std::string_view branch,
                                            const std::map<std::string, std::string>& have);

struct ServeOptions {
  // How long the serve waits for the request (and for the broker to confirm the last send).
  std::chrono::milliseconds request_wait{30000};
};

// Errors: the client's (subscribe, reads, sends), an "error" event's message (kind Other), TimedOut
// "no sync request within {}ms", InvalidData "sync line longer than {} bytes", and the scratch file's.
[[nodiscard]] tl::expected<SyncServeOutcome, IoError> serve_sync_pull(
    brain::BrainClient& client, std::uint64_t stream_id, std::string_view origin, std::uint64_t from_seq,
    const contextstore::ContextStore& store, const share::SyncGate& gate,
    const std::filesystem::path& scratch_dir, const ServeOptions& options = {});

struct PullOptions {
  // The limit on the wait for the next data when the client has no reply timeout of its own.
  std::chrono::milliseconds idle_limit{30000};
  // No chunk may reach past this many bytes of the bundle file.
  std::uint64_t max_bundle_bytes = std::uint64_t{4} << 30;
};

// Errors: the client's; an "error" event's message (Other); "sync refused: {}" (Other); "stream ended
// before Done" and "bundle incomplete: {} of {} bytes" (UnexpectedEof); InvalidData for bad base64, a
// chunk past the limit or an over-long line; the scratch file's, the import's and the merge's.
[[nodiscard]] tl::expected<sync::SyncPullReport, IoError> sync_pull(
    brain::BrainClient& client, std::uint64_t conn_id, const std::vector<std::string>& refs,
    std::uint64_t op_id, const contextstore::ContextStore& store, const std::filesystem::path& scratch_dir,
    const PullOptions& options = {});

}  // namespace kiv::syncdrive
