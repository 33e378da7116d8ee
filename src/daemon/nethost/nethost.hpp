// NetHost: what the network commands (netcmd.hpp) use of the node's network host. The commands and their
// connection clean-up call these operations from connection threads and block on their results; the host
// does its network work on threads of its own and hands stream data, stream ends and presence events to
// subscribed connections' shared writers itself, only as fast as each writer takes them.
//
// Addresses cross this interface as JSON values (the IPC form of an endpoint address); decode_addr is the
// host's own check that a value is one, so a command can refuse a bad address before it calls the host.
//
// Thread-safety: every operation may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "daemon/broker/connwriter.hpp"
#include "daemon/pairhost/pairfailure.hpp"
#include "ipc/msg.hpp"
#include "platform/ioerror.hpp"

namespace kiv::nethost {

struct Dialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

using ConnWriterRef = std::shared_ptr<broker::ConnWriter>;

class NetHost {
 public:
  virtual ~NetHost() = default;

  // Entries of the connection table: held peer connections plus the loopback one once made.
  virtual std::uint64_t conn_count() = 0;
  // Own endpoint id, 64 lower-case hex digits.
  virtual std::string node_id_hex() = 0;
  // Own address as JSON, or null when it cannot be rendered.
  virtual nlohmann::ordered_json local_addr() = 0;

  // Success when `addr` is the JSON of an endpoint address; else the decoder's description.
  virtual tl::expected<void, std::string> decode_addr(const nlohmann::ordered_json& addr) = 0;

  // Connects to a peer within the operation bound and enters it in the connection table.
  virtual tl::expected<Dialed, IoError> dial(const nlohmann::ordered_json& addr) = 0;
  // The remote id of a held connection (own id for the loopback one); none when not held.
  virtual std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) = 0;
  // The remote address of a held connection; null when not held, for the loopback one, or when unknown.
  virtual nlohmann::ordered_json conn_remote_addr(std::uint64_t conn_id) = 0;
  virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
  virtual std::optional<std::uint64_t> applied_dial(std::uint64_t op_id) = 0;
  // The one loopback connection (made on the first call) and the host's own id.
  virtual Dialed dial_loopback() = 0;

  // Opens a stream on a held connection. Errors: "no such conn {}", the bound's time-out, the transport's.
  virtual tl::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) = 0;
  virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
  virtual std::optional<std::uint64_t> applied_stream_open(std::uint64_t op_id) = 0;
  // Writes the bytes and, with `finish`, ends the sending side. The bytes may still be on their way when
  // it returns, in order: a write that fails then is reported by the stream's next send, and a finish
  // returns once everything before it was written. Errors: "no such stream {}", ...
  virtual tl::expected<void, IoError> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                                  bool finish) = 0;
  // send_stream for bytes the caller gives away, so a host that queues them keeps them without a copy.
  virtual tl::expected<void, IoError> send_stream_owned(std::uint64_t stream_id,
                                                        std::vector<std::uint8_t> data, bool finish) {
    return send_stream(stream_id, data, finish);
  }
  // The stream records, oldest first; a host that bounds the listing names the newest and marks the
  // reply truncated.
  virtual msg::NetStreamsReply list_streams() = 0;

  // A host closes a connection it dialled once no client uses it. The broker marks the client (by its
  // writer) that dialled a connection or opened a stream on it, and tells the host when that client
  // leaves. hold_conn: none when the connection is held and now marked, else why it is not (the cause
  // of its close when known, or "no such conn {}").
  virtual std::optional<std::string> hold_conn(std::uint64_t conn_id, const void* holder) {
    (void)holder;
    if (conn_remote_id_hex(conn_id)) return std::nullopt;
    return "no such conn " + std::to_string(conn_id);
  }
  // The client left: it holds no connection any more.
  virtual void release_conns(const void* holder) { (void)holder; }

  // Makes `writer` the stream's only subscriber and hands it the logged chunks from `from_seq` (and the end
  // of a finished stream): what its queue takes before this returns, the rest as it drains. Error: "no
  // such stream {}".
  virtual tl::expected<void, IoError> subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer,
                                                       std::uint64_t from_seq) = 0;
  // Removes the subscriber only when it is this very writer (pointer identity).
  virtual void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) = 0;
  virtual void subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq) = 0;
  virtual void unsubscribe_presence(const ConnWriterRef& writer) = 0;

  // Runs the joiner side of a pairing ceremony; "joined subnet '{}'" on success.
  virtual tl::expected<std::string, pairhost::PairFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<nlohmann::ordered_json>& responder_addr) = 0;
};

}  // namespace kiv::nethost
