// The network host's numbered logs: the presence log ("connected" / "disconnected" events) and one log of
// received chunks per net stream. Each keeps its newest `capacity` entries and at most one subscriber, a
// broker client's shared writer, which gets a replay from a chosen sequence number and then every new
// entry live. Replay and live delivery happen under the same lock, so a subscriber never misses or sees
// twice an entry that the log still held when it subscribed.
//
// Thread-safety: none of their own. The owner holds the log's mutex (LockedStreamLog::mu, the presence
// mutex of the host's tables) around every call; writes to the subscriber take its writer mutex inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/nethost.hpp"
#include "ipc/msg.hpp"

namespace kiv::nethost {

inline constexpr std::uint64_t LOG_CAPACITY = 4096;

// Process-wide trace counters, kept only while the wedge trace is on.
struct TraceCounters {
  static std::atomic<std::uint64_t> stream_appends;
  static std::atomic<std::uint64_t> stream_append_wait_total_us;
  static std::atomic<std::uint64_t> stream_append_wait_max_us;
  static std::atomic<std::uint64_t> live_send_count;
};

class PresenceLog {
 public:
  explicit PresenceLog(std::uint64_t capacity = LOG_CAPACITY) : capacity_(capacity) {}

  // Logs the event with the next seq and writes it to the subscriber.
  void emit(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // Makes `writer` the subscriber and writes every retained event with seq >= from_seq.
  void replay(ConnWriterRef writer, std::uint64_t from_seq);
  // Drops the subscriber only when it is this very writer.
  void unsubscribe(const ConnWriterRef& writer);

  const std::deque<msg::NetPresenceEvent>& events() const { return events_; }
  std::uint64_t next_seq() const { return next_seq_; }
  const ConnWriterRef& subscriber() const { return subscriber_; }

 private:
  std::deque<msg::NetPresenceEvent> events_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  ConnWriterRef subscriber_;
};

class StreamLog {
 public:
  StreamLog(std::uint64_t stream_id, std::uint64_t capacity) : stream_id_(stream_id), capacity_(capacity) {}

  // Logs the chunk with the next seq and writes it to the subscriber (deliver_stream_data).
  void deliver_data(std::vector<std::uint8_t> bytes);
  // Marks the end and tells the subscriber (deliver_stream_eof).
  void deliver_eof();
  // Makes `writer` the subscriber, writes every retained chunk with seq >= from_seq, then the end when
  // finished (replay_stream).
  void replay(ConnWriterRef writer, std::uint64_t from_seq);
  void unsubscribe(const ConnWriterRef& writer);

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  const std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& chunks() const { return chunks_; }
  const ConnWriterRef& subscriber() const { return subscriber_; }

 private:
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> chunks_;
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  ConnWriterRef subscriber_;
  bool finished_ = false;
  // The frame text of the chunk being written, kept so each chunk reuses the room of the last.
  std::string text_;
};

struct LockedStreamLog {
  LockedStreamLog(std::uint64_t stream_id, std::uint64_t capacity) : log(stream_id, capacity) {}
  Mutex mu;
  StreamLog log KIV_GUARDED_BY(mu);
};

// Takes the log's lock and delivers the chunk (append_stream_chunk), measuring the lock wait while the
// wedge trace is on.
void append_stream_chunk(LockedStreamLog& log, std::vector<std::uint8_t> bytes);

}  // namespace kiv::nethost
