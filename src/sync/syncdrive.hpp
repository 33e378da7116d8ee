// The drivers of the two sides of one sync pull over a network stream, both driven through a brain
// client of this node's broker and both running on the caller's thread until the exchange is over. The
// decisions are the serve and pull machines' (net/servemachine, net/pullmachine); these do the I/O.
//
// serve_sync_pull (serving node): reads the requester's "request", refuses what the requester's origin
// may not see, bundles the rest with git and streams the bundle back as base64 chunks, ending with "done".
// sync_pull (requester): opens the stream, sends the request, writes the received chunks to a scratch
// file, then takes the store's pull turn (storeturn.hpp: pulls into one store import and merge one after
// another, and the turn heals the store first), removes the scratch bundles of pulls that are gone, and
// imports the bundle under refs/kiv-sync and merges each branch it asked for
// (syncimport::import_and_merge). Receiving takes no turn: only the import and the merges wait.
//
// A pull whose peer stops answering says so, naming the peer by its id as the broker's stream listing
// gives it: when the stream ends before its "done" and the host reports the connection gone (a
// "disconnected" presence event, asked for once the stream ended, since the host ends a lost
// connection's streams as it drops it), or when the idle limit passes with no new bytes of the bundle.
//
// Everything the other node sends is hostile: only context branches with valid names are served or
// merged, a branch the request did not ask for is never imported into a local branch, chunk offsets are
// bounded, record lines are bounded, and every wait has a limit. Neither side leaves its scratch bundle
// behind, however it ends.
//
// Thread-safety: each call holds its brain client for its whole duration (and switches it to its reader
// thread so that waits can time out); any calls may share a scratch directory (each serve's bundle has a
// name of its own; pulls need distinct sync ids).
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
#include "net/servemachine.hpp"
#include "net/share.hpp"
#include "net/syncreport.hpp"
#include "platform/ioerror.hpp"
#include "store/contextstore.hpp"
#include "store/storeheal.hpp"
#include "store/storeturn.hpp"

namespace kiv::syncdrive {

using sync::SyncServeOutcome;
using Sent = SyncServeOutcome::Sent;
using UpToDate = SyncServeOutcome::UpToDate;
using Failed = SyncServeOutcome::Failed;
using Detached = SyncServeOutcome::Detached;
using servemachine::pull_item_with_have;

// Characters other than ASCII letters, digits, "-" and "_" become "_", one for each character however
// many bytes it takes ("pull-é" gives "pull-_").
std::string sanitize_id(std::string_view id);

struct ServeOptions {
  // How long the serve waits for the request (and for the broker to confirm the last send).
  std::chrono::milliseconds request_wait{30000};
};

// Errors: the client's (subscribe, reads), a failed send's as "sync serve to peer {origin}: {}", an
// "error" event's message (kind Other), the serve machine's (TimedOut "no sync request within {}ms",
// InvalidData "sync line longer than {} bytes", UnexpectedEof "bundle read {} of {} bytes"), and the scratch
// file's.
[[nodiscard]] tl::expected<SyncServeOutcome, IoError> serve_sync_pull(
    brain::BrainClient& client, std::uint64_t stream_id, std::string_view origin, std::uint64_t from_seq,
    const contextstore::ContextStore& store, const share::SyncGate& gate,
    const std::filesystem::path& scratch_dir, const ServeOptions& options = {});

struct PullOptions {
  // How long the pull may go without its bundle growing by a chunk, when the client has no reply timeout
  // of its own.
  std::chrono::milliseconds idle_limit{30000};
  // No chunk may reach past this many bytes of the bundle file.
  std::uint64_t max_bundle_bytes = std::uint64_t{4} << 30;
  // How long the pull waits for the store's turn once its bundle is in.
  std::chrono::milliseconds turn_wait = storeturn::TURN_WAIT;
  storeheal::HealOptions heal;
  // How long a stream that ended before its "done" waits for the host to say whether its connection
  // went.
  std::chrono::milliseconds loss_wait{500};
};

// The error texts of a peer that stopped answering.
std::string lost_text(std::string_view peer);
std::string idle_text(std::string_view peer, std::chrono::nanoseconds idle);

// Errors: the client's; an "error" event's message as "sync pull from peer {}: {}" (Other); the pull
// machine's, except that the stream's end (or an "error" event) before "done" with the connection gone
// is ConnectionReset lost_text, and the idle limit passing is
// TimedOut idle_text; the scratch file's; the turn's (TimedOut storeturn::busy_text), the import's and
// the merge's.
[[nodiscard]] tl::expected<sync::SyncPullReport, IoError> sync_pull(
    brain::BrainClient& client, std::uint64_t conn_id, const std::vector<std::string>& refs,
    std::uint64_t op_id, const contextstore::ContextStore& store, const std::filesystem::path& scratch_dir,
    const PullOptions& options = {});

}  // namespace kiv::syncdrive
