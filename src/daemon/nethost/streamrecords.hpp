// A stream's record: entered with its read pump when a stream opens or arrives, within its connection's
// record bound; reaped when lifetimes.hpp says so; bounded among the records of connections that went.
// The pump reads only while the budgets have room (flowgate.hpp), so a peer that floods unread streams
// waits at its own stream credit, which comes back only as its records go; live records past that
// credit are ones local clients keep subscribed or sending.
//
// A record that goes while our sending half is unfinished has that half reset with STREAM_DROPPED (on
// the loopback pipe too), and the asking side tells its subscriber so ("error" naming the stream, ahead
// of the end). A record that
// goes with a loss named is logged (diag) and its reason kept in the tables' DroppedRecords.
//
// Thread-safety: the functions lock the tables themselves unless marked KIV_REQUIRES; the reaper's and
// the pump's tasks run on the host's runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/nethost/nettables.hpp"
#include "platform/ioerror.hpp"

namespace kiv::nethost {

inline constexpr std::size_t READ_CHUNK = 65536;
// The most a pump takes off the transport in one pass (a number of READ_CHUNK-sized chunks at most).
inline constexpr std::size_t READ_BATCH = 1u << 20;
// Chunk bytes of removed streams after which freed heap is handed back to the system.
inline constexpr std::uint64_t TRIM_AFTER_BYTES = 4u << 20;
inline constexpr std::chrono::milliseconds TRIM_DELAY{100};

// Enters the stream with a fresh log and spawns its read pump; the stream id. At the connection's record
// bound the record that loses least goes first (stream_slot); with every record live the stream is
// refused (none; its halves are stopped and reset).
std::optional<std::uint64_t> register_stream(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id,
                                             const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                             bool initiated_locally);

// The record holds chunks, or an end, that no subscriber has had (lifetimes.hpp).
bool waits_for_reader(LockedStreamLog& locked, const NetStream& s) KIV_REQUIRES(locked.mu);

// Takes the record out of the tables; the caller drops it once the lock is gone. Its chunk bytes. An
// unfinished sending half is reset (STREAM_DROPPED), so the peer sees an error, never an empty answer.
// `loss`: why a record goes that somebody still waited on (a reader or an answer); it is logged and kept
// for a later subscribe or send on its id.
std::uint64_t take_stream(NetTables& t, std::map<std::uint64_t, NetStream>::iterator it, NetStream& out,
                          std::optional<std::string> loss = std::nullopt) KIV_REQUIRES(t.streams_mu);

// A flood that went leaves the allocator holding its chunks: hand them back once enough has gone, a
// moment later, when the pump has also dropped what the transport buffered for the stream.
void count_freed(NetTables& t, std::uint64_t freed);

// Asks for a reap check of the record `after` from `now` (the grace when not given).
void schedule_reap(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id, SteadyTime now,
                   std::optional<std::chrono::milliseconds> after = std::nullopt);

// Removes the stream if the reaper's step says so at `now` (stream_reap_step), else asks again when it
// says. Dropping the record drops both its halves: what the transport still buffers goes with its pump,
// and an unfinished sending half is reset (take_stream).
void reap_if_done(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id, SteadyTime now);

// Enters the records of a connection that went among the orphans; past the bound the oldest that no
// client reads go (into `evicted`, dropped by the caller past the lock). Their chunk bytes. Called again
// when an orphan loses its reader.
std::uint64_t bound_orphans(NetTables& t, const std::vector<std::uint64_t>& ids,
                            std::vector<NetStream>& evicted) KIV_REQUIRES(t.streams_mu);

// The record's log may have lost its last reader (an unsubscribe, or its writer closed): unless somebody
// subscribed again, its stream no longer fills a read floor, and as an orphan it counts against the orphan
// bound again. Takes the log's lock, then the tables'.
void reader_left(NetTables& t, LockedStreamLog& log);

// Makes `sub` the subscriber of the stream's log from `from_seq` (a replay, then what comes): the stream
// is read from now on, so its pump may fill its read floor. Errors: NotFound, with why the record went
// unread (DroppedRecords::unread_text) or "no such stream N".
tl::expected<void, IoError> subscribe_record(NetTables& t, std::uint64_t stream_id, SubscriberRef sub,
                                             std::uint64_t from_seq);
// Drops the stream's subscriber when it writes through `writer`, then looks at what its leaving frees
// (reader_left).
void unsubscribe_record(NetTables& t, std::uint64_t stream_id, const void* writer);

// "conn N holds too many live streams": a stream refused at the record bound.
std::string too_many_streams_text(std::uint64_t conn_id);

}  // namespace kiv::nethost
