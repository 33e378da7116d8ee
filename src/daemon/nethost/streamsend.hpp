// A stream's two halves and the state its sends share: the half they write to, the queue in front of it
// (sendqueue.hpp) and what the reaper and the sweeper read of it.
//
// The stream's writer hands each send to the half whole, once the half has room for all of it (the QUIC
// high-water mark, or the loopback pipe's buffer), and claims it from the queue only then: a send whose
// wait gave up before delivers none of its bytes. Progress, for a send's wait, is what the reader took:
// the peer's acknowledgements, or the pipe's reads; and on QUIC, while sent bytes wait for their
// acknowledgement, any packet of the peer, so a send waits out an outage shorter than its bound (the
// reader's side probes while it waits, so it is heard as soon as the path is back) and fails only on a
// peer silent for the bound. A peer that withholds its credit shows no progress. A send that fails on the
// bound abandons the stream: what was confirmed before it is still written, then the half is reset
// (SEND_ABANDONED; the pipe's reader gets the buffered bytes first), so the reader sees the confirmed bytes
// and an error, never a gap or a normal end. A stream whose send failed, on the bound or in the transport,
// stays failed: every later send on it fails, naming the first failure.
//
// Thread-safety: SharedSend's atomics and queue may be used from any thread; `half` is written by the
// stream's writer, one write at a time (`mu`), and reset when its record goes or, abandoned, by its writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "daemon/nethost/nethostlogs.hpp"
#include "daemon/nethost/sendqueue.hpp"
#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncmutex.hpp"
#include "platform/quic/stream.hpp"

namespace kiv::nethost {

// The application code of a stream whose send made no progress for the op bound.
inline constexpr std::uint64_t SEND_ABANDONED = 0x11;

// What a stream's sends may have handed over and not yet written, before the next one waits for room.
inline constexpr std::size_t SEND_QUEUE_BYTES = 4u << 20;

// A stream's two directions: QUIC, or an in-memory pipe end on the loopback connection.
using SendHalf = std::variant<quic::SendStream, asyncduplex::WriteHalf>;
using RecvHalf = std::variant<quic::RecvStream, asyncduplex::ReadHalf>;

// When the peer last acknowledged bytes of a send half or sent any packet on its connection (on the
// loopback pipe: when its reader last took some). `h` must outlive it.
SendQueue::Progress transport_progress(const SendHalf& h);
// Bytes written to the half that the peer has not acknowledged (or the pipe's reader not taken) yet.
std::uint64_t unacknowledged(const SendHalf& h);

struct SharedSend {
  // `used`: the record's last-used time; the queue's waits read its clock.
  SharedSend(SendHalf h, std::shared_ptr<LastUsed> last_used)
      : half(std::move(h)),
        used(std::move(last_used)),
        queue(SEND_QUEUE_BYTES, transport_progress(half), used->clock()) {}
  asyncmutex::Mutex mu;  // one write at a time
  SendHalf half;
  std::atomic<bool> finished{false};  // the sending side was finished, or abandoned
  std::atomic<int> sending{0};        // sends and writers under way
  // The record's last-used time, which a send's begin and end update (its log's).
  const std::shared_ptr<LastUsed> used;
  SendQueue queue;  // what sends handed over, written by the stream's writer task
};

// Counts a send or a writer as under way while it lives, and marks the record used as it begins and ends.
class Sending {
 public:
  explicit Sending(std::shared_ptr<SharedSend> send);
  ~Sending();
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

 private:
  std::shared_ptr<SharedSend> send_;
};

// The stream's writer: writes what its sends queued, in order, until the queue is empty, and resets an
// abandoned stream's half once the peer has what came before (or its acknowledgements stopped coming
// for `bound`).
asio::awaitable<void> queue_writer(std::shared_ptr<SharedSend> send, std::chrono::milliseconds bound);

// Starts a writer task on the host's runtime.
using SpawnWriter = std::function<void(asio::awaitable<void>)>;

// One send on the stream: queues the bytes (waiting for room up to `bound` without progress), starts a
// writer when none runs, and, for a send the queue says waits, waits for the writer's answer. The
// refusal says why it failed.
tl::expected<void, SendQueue::Refused> send_on(const std::shared_ptr<SharedSend>& send,
                                               std::vector<std::uint8_t> data, bool finish,
                                               std::chrono::milliseconds bound, const SpawnWriter& spawn);

}  // namespace kiv::nethost
