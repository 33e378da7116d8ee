// BrainClient: the blocking client of role brain. It connects to a broker's local socket, sends the one
// hello, then sends requests and reads replies and events, decoding each by its kind into a BrainEvent
// and applying the sequence rules of session output, network stream data and presence events (an item
// older than expected is dropped silently; one newer is a gap error). The request operations send one
// request and wait for its reply, turning an "error" event into a failure and discarding other events.
//
// Two modes: direct (created by connect; reads block in the caller's thread) and threaded (after
// start_reader_thread: a reader thread feeds a queue while no caller reads, up to a byte bound, past which
// the socket holds what the broker sends). Reads honour deadlines in both, and every request operation
// waits for its reply no longer than the reply timeout, when one is set.
//
// Thread-safety: a client is used by one thread at a time; every operation takes it exclusively.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "platform/ioerror.hpp"
#include "platform/json.hpp"
#include "platform/localsock.hpp"
#include "platform/oneof.hpp"

namespace kiv::brain {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The variants of BrainEvent that are not a catalogue record as it stands.
struct OutputChunk {  // "output", data decoded
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  base64::Bytes data;
  bool operator==(const OutputChunk&) const = default;
};
struct StreamChunk {  // "net-stream-data", data decoded
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  base64::Bytes data;
  bool operator==(const StreamChunk&) const = default;
};
struct EventError {  // "error": its message
  std::string message;
  bool operator==(const EventError&) const = default;
};
struct OtherKind {  // any kind without a variant of its own, as received
  frame::Envelope envelope;
  bool operator==(const OtherKind&) const = default;
};

// What one successful read yields.
struct BrainEvent : OneOf<OutputChunk, msg::Spawned, msg::ExitEvent, msg::SubscribedReply, msg::SizeEvent,
                          msg::DisplacedEvent, msg::ViewerEvictedEvent, msg::AppliedEvent,
                          msg::NetStatusReply, msg::NetDialed, msg::NetStreamOpened, msg::NetSent,
                          msg::NetStreamsReply, msg::SessionsReply, msg::PairJoinReply, StreamChunk,
                          msg::NetStreamEof, msg::NetPresenceEvent, EventError, OtherKind> {
  using Output = OutputChunk;
  using NetStreamData = StreamChunk;
  using Error = EventError;
  using Other = OtherKind;
  using Spawned = msg::Spawned;
  using Exit = msg::ExitEvent;
  using Subscribed = msg::SubscribedReply;
  using Size = msg::SizeEvent;
  using Displaced = msg::DisplacedEvent;
  using ViewerEvicted = msg::ViewerEvictedEvent;
  using Applied = msg::AppliedEvent;
  using NetStatus = msg::NetStatusReply;
  using NetDialed = msg::NetDialed;
  using NetStreamOpened = msg::NetStreamOpened;
  using NetSent = msg::NetSent;
  using NetStreams = msg::NetStreamsReply;
  using Sessions = msg::SessionsReply;
  using PairJoined = msg::PairJoinReply;
  using NetStreamEof = msg::NetStreamEof;
  using NetPresence = msg::NetPresenceEvent;
};

class BrainClient {
 public:
  // Connects to the broker's name and sends the hello. Errors: the connect's, or the hello write's (the
  // connection is then closed).
  [[nodiscard]] static tl::expected<BrainClient, IoError> connect(std::string_view name);

  BrainClient(BrainClient&&) noexcept;
  BrainClient& operator=(BrainClient&&) noexcept;
  BrainClient(const BrainClient&) = delete;
  BrainClient& operator=(const BrainClient&) = delete;
  ~BrainClient();

  // Sends one envelope of `kind` with `payload`. Errors: the frame write's.
  [[nodiscard]] tl::expected<void, IoError> send(std::string_view kind, const json::Value& payload);

  // Reads until one envelope yields an event. Errors: the read's; InvalidData with the decoder's text for
  // a payload or data_b64 that does not decode; InvalidData "output gap: got seq {} want {}",
  // "stream {} gap: got seq {} want {}", "presence gap: got seq {} want {}".
  [[nodiscard]] tl::expected<BrainEvent, IoError> next_event_until(Deadline deadline);
  [[nodiscard]] tl::expected<BrainEvent, IoError> next_event() { return next_event_until(std::nullopt); }

  // Now plus the reply timeout, or none while the timeout is unset.
  Deadline reply_deadline() const;
  // Unset by connect; sets (or with nullopt clears) the time a request operation waits for its reply.
  void set_reply_timeout(std::optional<std::chrono::nanoseconds> timeout) { reply_timeout_ = timeout; }
  std::optional<std::chrono::nanoseconds> reply_timeout() const { return reply_timeout_; }

  // The next envelope, or TimedOut "brain IPC read deadline elapsed" once the deadline passes (a frame
  // begun stays for the next read). Threaded mode also: UnexpectedEof "brain IPC reader thread ended
  // (conn closed)".
  [[nodiscard]] tl::expected<frame::Envelope, IoError> read_envelope(Deadline deadline);

  // What the reader thread's queue holds at most, in frame bytes, before it stops reading.
  static constexpr std::size_t READER_QUEUE_BYTES = std::size_t{8} << 20;
  // Switches to the threaded mode: the connection is split and a reader thread takes the read half.
  void start_reader_thread(std::size_t max_queued_bytes = READER_QUEUE_BYTES);
  bool threaded() const { return channel_ != nullptr; }

  // ---- Request operations (each sends one request, then waits for its own reply) ----
  [[nodiscard]] tl::expected<msg::NetStatusReply, IoError> net_status();
  [[nodiscard]] tl::expected<std::vector<msg::NetStreamInfo>, IoError> net_streams();
  [[nodiscard]] tl::expected<msg::NetStreamOpened, IoError> net_stream_open(
      std::uint64_t conn_id, std::optional<std::uint64_t> op_id);
  // Without an op id returns none as soon as the request is written.
  [[nodiscard]] tl::expected<std::optional<msg::NetSent>, IoError> net_stream_send(
      std::uint64_t stream_id, std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
      bool finish);
  // Presets the stream's expected seq to `from_seq`, then sends; no reply is awaited.
  [[nodiscard]] tl::expected<void, IoError> net_stream_subscribe(std::uint64_t stream_id,
                                                                 std::uint64_t from_seq);
  // Makes this connection the host's presence subscriber (the one it has: an earlier one stops hearing)
  // and asks for the retained events from `from_seq`; no reply is awaited.
  [[nodiscard]] tl::expected<void, IoError> net_presence_subscribe(std::uint64_t from_seq);
  [[nodiscard]] tl::expected<msg::NetDialed, IoError> net_dial(json::Value addr,
                                                               std::optional<std::uint64_t> op_id);

 private:
  struct Channel;

  explicit BrainClient(localsock::Stream stream);
  // Sends the hello on a connected stream and wraps it.
  static tl::expected<BrainClient, IoError> over(localsock::Stream stream);
  tl::expected<void, IoError> write_text(std::string_view body);  // an envelope's JSON text
  // Sends the request, then reads events until `pick` takes one (returns true) or an error event comes.
  template <class T, class Pick>
  tl::expected<T, IoError> await_reply(Deadline deadline, Pick pick);
  void stop_reader();
  // The events of the kinds with a sequence rule, or nullopt for a record seen before; errors as
  // next_event_until's.
  tl::expected<std::optional<BrainEvent>, IoError> output_event(frame::Envelope& env);
  tl::expected<std::optional<BrainEvent>, IoError> stream_data_event(frame::Envelope& env);
  tl::expected<std::optional<BrainEvent>, IoError> presence_event(frame::Envelope& env);

  std::optional<localsock::Stream> stream_;    // direct mode
  codec::FrameDecoder decoder_;                // direct mode: what the stream gave beyond the last frame
  std::string out_;                            // the body being sent, kept for the next one
  std::optional<localsock::WriteHalf> write_;  // threaded mode
  std::shared_ptr<Channel> channel_;           // threaded mode
  std::thread reader_;
  int fd_ = -1;  // for shutting the connection down when the client goes

  std::optional<std::chrono::nanoseconds> reply_timeout_;
  std::map<std::uint64_t, std::uint64_t> stream_next_seq_;
  std::map<std::uint64_t, std::uint64_t> session_next_seq_;
  std::uint64_t output_next_seq_ = 0;
  std::optional<std::uint64_t> presence_next_seq_;
};

}  // namespace kiv::brain
