// The writer of one broker connection, shared by everything that writes to that client (its own command
// handlers, the sessions it is attached to, the network host's subscriptions), and the wedge-trace
// switches the output paths consult.
//
// No send ever waits for the client. A frame goes straight to the socket when nothing is queued and the
// socket takes it; what the socket does not take waits in the connection's outbound queue, which a flusher
// thread of the writer's own empties as the socket takes bytes. The kernel calls a full local socket
// writable only once three-quarters of its buffer has drained, so the flusher also looks itself at what
// the client left unread (look_at_full_socket) and writes what fits: the queue, and whoever waits for room
// in it, follows a slow client's reads closely, not in bursts of most of the socket's buffer.
//
// The queue is bounded in bytes (`max_queued`) and shared among the senders that write to it (RoomShare):
// each session viewer and controller is a sender of its own (add_sender), and whatever is sent without one
// (a stream's data, presence events) goes as the one shared sender. A sender that finds no room is refused
// (`Sent::Full`, false) and waits for its turn on its own thread: room that comes back goes first to those
// waiting, a share each, and each is woken, so no sender on a connection is starved by another's traffic
// and a slow client slows or loses only what is written to it. No lock is held across a blocking write.
//
// A request's replies are not refused for the room others took, nor held behind them: the connection's
// own thread sends them inside a ReplyScope, into a lane of their own with its own bound, which goes out
// ahead of the queued output at the next frame boundary, so a reply waits only for what the socket already
// holds: a quarter of a second of the client's reading (`socket_send_room` for a slow client, more for a
// fast one, up to `fast_reader_room`: SocketRoom). While replies alone are written, the socket is given
// a larger room (`reply_send_room`), so a large reply goes in at once; output never gets that room. The
// thread waits (wait_replies_sent) before it reads the next request only while its own replies back up, so
// a client whose output backs up is still served, and one that stops reading altogether stops being served
// and its replies find room.
//
// Each accepted frame may have a receipt (send_text_receipted), which later tells whether the frame was
// written whole into the socket: what was only queued is lost when the writer closes, so a sender whose
// data must reach the client (a stream's chunks) counts a frame as delivered only once its receipt says
// written, and the flusher wakes the Written listeners each time queued bytes went into the socket.
//
// Thread-safety: every member may be used from any number of threads at once. Each frame is queued whole
// and frames leave in the order they were accepted. Drain listeners and turns run on the flusher thread,
// on a sending thread or on the thread that closes the writer, with no ConnWriter lock held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/broker/roomshare.hpp"
#include "daemon/broker/sockroom.hpp"
#include "ipc/frame.hpp"
#include "platform/localsock.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::broker {

// The shared writer of one connection. Two references name the same connection exactly when they point
// to the same ConnWriter object.
class ConnWriter {
 public:
  // A writer on a connected socket: non-blocking writes, the bounded queue and its flusher.
  explicit ConnWriter(localsock::WriteHalf socket, ConnLimits limits = {});
  // The same with no flusher thread: what waits is written only when the owner calls flush_once, on its
  // own thread and clock (a simulation steps the writer this way). The room of a fast reader never grows.
  struct Stepped {};
  ConnWriter(localsock::WriteHalf socket, ConnLimits limits, Stepped);
  // A writer on any other sink (tests, in-memory peers): each frame is written whole under the lock, so
  // the sink must not block; nothing is ever queued.
  explicit ConnWriter(std::unique_ptr<localsock::Writer> sink);
  // Closes (see close).
  ~ConnWriter();
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  enum class Sent {
    Written,  // on the socket or in the queue, whole
    Full,     // refused: the frame's lane is at or over its bound (nothing of the frame is queued)
    Failed,   // refused: the writer is closed, the socket failed, or the frame is over 16 MiB
    Skipped,  // send_checked only: `still_wanted` said no
  };

  // Sends the envelope as one whole frame, never waiting. True when it was accepted (Written).
  bool send(const frame::Envelope& env);
  // The same for a frame body already written as envelope JSON text.
  bool send_text(std::string_view body);
  // Like send, telling why a frame was refused. `still_wanted`, when given, is asked under the lock and
  // a false answer writes nothing (Skipped).
  Sent send_checked(const frame::Envelope& env, const std::function<bool()>& still_wanted = {});
  // send_checked for a frame body already written as envelope JSON text (one text shared by many sends).
  Sent send_text_checked(std::string_view body, const std::function<bool()>& still_wanted = {});
  // Sends several frame bodies as whole frames, in order, as if each were sent alone: frames are accepted
  // until one meets the bound (Full), and `accepted` tells how many went. Nothing queued ahead of them,
  // they go in one gathered write, so their reader is woken once for all of them.
  Sent send_texts(std::span<const std::string_view> bodies, std::size_t& accepted);
  // The lanes a frame goes in (see ReplyScope), each with its own count of the bytes it accepted and the
  // bytes the socket took of them, length prefixes included.
  enum class Lane { Output, Reply };
  // Where one accepted frame ends in its lane's bytes.
  struct Receipt {
    Lane lane = Lane::Output;
    std::uint64_t end = 0;
  };
  // send_text_checked, telling where the frame ends when it was accepted (Written).
  Sent send_text_receipted(std::string_view body, Receipt& receipt);
  // True once the frame of `receipt` was written whole into the socket (or into the sink). A frame
  // dropped by a close or a failure never is.
  bool written(const Receipt& receipt) const;
  // Bytes the socket took of what a lane accepted.
  std::uint64_t written_total(Lane lane) const;

  // Queues the frame even when the queue is over its bound: only for the one small closing event of an
  // attachment (such as "viewer_evicted"), which must follow what was queued before it. Failed when closed.
  Sent send_past_bound(const frame::Envelope& env);

  // A sender that takes its turns with the others: `on_turn` runs, with no ConnWriter lock held, each time
  // a send of its that met Full may go again (its turn came, or the writer closed). It may send; it must
  // not add or remove senders. The sends above go as SHARED_SENDER, whose turn runs the Room listeners.
  using SenderId = RoomShare::Sender;
  static constexpr SenderId SHARED_SENDER = 0;
  SenderId add_sender(std::function<void()> on_turn);
  // Unregisters; its place and the room it held go to the others. A call of `on_turn` under way may still
  // finish after this returns.
  void remove_sender(SenderId id);
  // The sends of one sender (send_text_checked and send_texts).
  Sent send_text_as(SenderId sender, std::string_view body, const std::function<bool()>& still_wanted = {});
  Sent send_texts_as(SenderId sender, std::span<const std::string_view> bodies, std::size_t& accepted);
  // True when a send of `sender` would not meet Full now, or the writer can take nothing any more. A false
  // answer keeps the sender's place in line for its turn, as a refused send does: asking is wanting to send.
  bool has_turn(SenderId sender);

  // While it lives, frames this thread sends through `w` are replies (see above). One at a time.
  class ReplyScope {
   public:
    explicit ReplyScope(ConnWriter& w);
    ~ReplyScope();
    ReplyScope(const ReplyScope&) = delete;
    ReplyScope& operator=(const ReplyScope&) = delete;

   private:
    ConnWriter& w_;
  };

  // Blocks the calling thread (holding no lock of the writer's) until drained().
  void wait_drained();
  // Blocks the calling thread until the replies queued are at or below the low-water mark, or the writer
  // is closed.
  void wait_replies_sent();

  // Bytes accepted and not yet taken by the socket, of both lanes, and of the replies' lane alone.
  std::size_t queued_bytes() const;
  std::size_t queued_reply_bytes() const;
  // True when the output queued (replies aside) is at or below its low-water mark, or the writer can take
  // nothing any more (closed or failed: a send then fails at once). What a sender that met Full waits for.
  bool drained() const;
  // has_turn of the shared sender.
  bool has_room();
  // True once closed or once the socket failed.
  bool closed() const;

  // What wakes a listener: the output falling to its low-water mark after being above it (Drained), or
  // the shared sender's turn (Room): a sender of a steady stream waits for Room, so the client's reads pace
  // it a share of room at a time rather than in bursts of the whole queue. Written: the flusher wrote
  // queued bytes into the socket (what receipts it made good, written() tells).
  enum class Wake { Drained, Room, Written };
  // Registers `f`, called each time what `when` names happens, and once when the writer closes or its
  // socket fails. `f` runs with no ConnWriter lock held and may send; it must not add or remove listeners.
  // Gives the id for remove_drain_listener.
  std::uint64_t add_drain_listener(std::function<void()> f, Wake when = Wake::Drained);
  // Unregisters; a call already under way may still finish after this returns, so `f` must keep what it
  // uses alive itself.
  void remove_drain_listener(std::uint64_t id);

  // A stepped writer's flusher pass at `now`: writes what the socket takes of what waits, as the flusher
  // does after a poll that waited `waited`. False once closed.
  bool flush_once(std::chrono::steady_clock::time_point now,
                  std::chrono::milliseconds waited = std::chrono::milliseconds(0));

  // Drops what is queued, refuses every later send, stops the flusher and runs the drain listeners.
  // Idempotent. The broker closes a connection's writer once the connection has ended.
  void close();

 private:
  Sent send_envelope(const frame::Envelope& env, bool past_bound, const std::function<bool()>& still_wanted);
  Sent send_frame(std::string_view body, bool past_bound, const std::function<bool()>& still_wanted);
  // `receipt`, when given, is set to where the last accepted frame ends.
  Sent send_frames(std::span<const std::string_view> bodies, bool past_bound,
                   const std::function<bool()>& still_wanted, std::size_t& accepted,
                   SenderId sender = SHARED_SENDER, Receipt* receipt = nullptr);
  struct Frames;
  // Queues what the socket did not take of `frames` (`taken` bytes went), the first frame it cut into
  // from where it stopped (that one leaves first, whatever its lane); the frames after it meet the bound
  // one by one, as if each were sent alone. Failed, the writer failed too, when no flusher can start.
  Sent queue_untaken(const Frames& frames, std::size_t taken, bool reply, bool past_bound, SenderId sender,
                     std::size_t& accepted) KIV_REQUIRES(mu_);
  // Writes queued bytes until the socket would block, of the output at most `out_limit` (replies go as
  // the socket takes them); the senders whose turn came go to `wake`. False when the socket failed.
  bool write_queued(std::vector<SenderId>& wake, std::size_t out_limit = SIZE_MAX) KIV_REQUIRES(mu_);
  bool write_some_queued(std::size_t out_limit) KIV_REQUIRES(mu_);
  // True when a frame of `size` bytes may join its lane now; a refused output sender waits for its turn.
  bool lane_takes(bool reply, SenderId sender, std::size_t size) KIV_REQUIRES(mu_);
  // How replies count in the share: as a sender no one registers.
  static constexpr SenderId REPLY_SENDER = ~SenderId{0};
  // The socket took `taken` bytes of the frame under way and the lanes after it: they leave their lanes.
  // Gives how many of them were output.
  std::size_t took_from_lanes(std::size_t taken) KIV_REQUIRES(mu_);
  // `n` bytes of a reply's (or else the output's) lane went into the socket.
  void took_written(std::size_t n, bool reply) KIV_REQUIRES(mu_);
  // False when no flusher can be started (the writer then fails).
  bool start_flusher() KIV_REQUIRES(mu_);
  void flush_loop();
  // Runs the Drained listeners when `drained`, the Written ones when `written`, and the turns of `wake`;
  // everything on a close or a failure.
  void fire_listeners(bool drained = true, const std::vector<SenderId>* wake = nullptr, bool written = false);
  // True when the queue has just fallen to its low-water mark from above it.
  bool take_drain_edge() KIV_REQUIRES(mu_);
  void fail_locked() KIV_REQUIRES(mu_);

  // True when the next bytes to write are a reply's.
  bool reply_ahead() const KIV_REQUIRES(mu_);
  // The writes of a send: into a sink (whole, at once), and straight into the socket with nothing queued
  // ahead (`taken`: what it took; Written when all of it).
  Sent send_to_sink(const Frames& frames, std::size_t& accepted, Receipt* receipt) KIV_REQUIRES(mu_);
  std::optional<Sent> write_direct(Frames& frames, Lane lane, std::size_t& taken, std::size_t& accepted,
                                   Receipt* receipt) KIV_REQUIRES(mu_);
  // The flusher's steps: waits for bytes to write (false once closed), then writes what the socket
  // takes after a poll that found it `writable` or not after `waited`; `wait` is how long the next poll
  // waits. False once closed.
  bool wait_for_work();
  bool flush_round(std::chrono::steady_clock::time_point now, bool writable, std::chrono::milliseconds waited,
                   std::chrono::milliseconds& wait);

  const int fd_ = -1;  // -1: sink mode
  const bool stepped_ = false;
  const ConnLimits limits_;
  // mu_ and listeners_mu_ are never held together, and each is taken inside these calls only, after any
  // lock of a caller (a session's, a stream log's): an order the analysis cannot check across a call.
  mutable Mutex mu_;
  SocketRoom room_ KIV_GUARDED_BY(mu_);
  CondVar cv_;                                   // the flusher waits here for bytes to write or for the close
  CondVar drained_cv_;                           // wait_drained waits here
  std::thread::id replier_ KIV_GUARDED_BY(mu_);  // the thread inside a ReplyScope, if any
  std::unique_ptr<localsock::Writer> sink_ KIV_PT_GUARDED_BY(mu_);
  std::unique_ptr<localsock::WriteHalf> socket_ KIV_GUARDED_BY(mu_);  // keeps fd_ open
  std::string current_ KIV_GUARDED_BY(mu_);  // the frame the socket cut into, sent first; empty: none
  std::size_t current_sent_ KIV_GUARDED_BY(mu_) = 0;
  bool current_reply_ KIV_GUARDED_BY(mu_) = false;
  std::deque<std::string> replies_ KIV_GUARDED_BY(mu_);  // whole frames, ahead of out_
  std::deque<std::string> out_ KIV_GUARDED_BY(mu_);      // whole frames
  std::size_t reply_bytes_ KIV_GUARDED_BY(mu_) = 0;      // of current_ (when a reply) and replies_
  std::size_t out_bytes_ KIV_GUARDED_BY(mu_) = 0;        // of current_ (when output) and out_
  // Per lane (Lane's order): bytes accepted, and bytes of those the socket took; never go back.
  std::array<std::uint64_t, 2> accepted_total_ KIV_GUARDED_BY(mu_){};
  std::array<std::uint64_t, 2> written_total_ KIV_GUARDED_BY(mu_){};
  // The queue's room among the output's senders, handed out a thirty-second of it at a time; replies
  // count in it as a sender that never asks.
  RoomShare share_ KIV_GUARDED_BY(mu_){output_room(limits_), output_room(limits_) / 32};
  bool above_low_ KIV_GUARDED_BY(mu_) = false;
  bool closed_ KIV_GUARDED_BY(mu_) = false;
  bool close_done_ KIV_GUARDED_BY(mu_) = false;
  int wake_fd_ KIV_GUARDED_BY(mu_) = -1;  // eventfd that ends the flusher's poll
  std::thread flusher_ KIV_GUARDED_BY(mu_);

  // Taken after mu_ where both are held; listeners run with neither.
  Mutex listeners_mu_ KIV_ACQUIRED_AFTER(mu_);
  struct Listener {
    Wake when;
    std::shared_ptr<std::function<void()>> f;
  };
  std::map<std::uint64_t, Listener> listeners_ KIV_GUARDED_BY(listeners_mu_);
  std::uint64_t next_listener_ KIV_GUARDED_BY(listeners_mu_) = 1;
  std::map<SenderId, std::shared_ptr<std::function<void()>>> senders_ KIV_GUARDED_BY(listeners_mu_);
  SenderId next_sender_ KIV_GUARDED_BY(listeners_mu_) = SHARED_SENDER + 1;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Process-wide count of session output appends, advanced by the output path while tracing is on.
extern std::atomic<std::uint64_t> drain_appends;

// True when KIV_WEDGE_TRACE is present in the environment (any value); read once per process.
bool wedge_trace_enabled();
// Writes "WEDGE_TRACE: {message}" to standard error, whatever the switch.
void wedge_trace(std::string_view message);

}  // namespace kiv::broker
