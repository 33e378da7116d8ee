// The broker core: binds the node's local socket, opens its effect journal, accepts connections (one
// thread each, owned by the broker), checks each connection's hello, then reads one envelope at a time and
// dispatches it by its exact `kind` to the command's handler. Every client is held to the broker's bounds:
// a cap on open connections, deadlines for the hello and for each frame once begun, and a broker-wide
// bound on the bytes of unfinished frames (daemon/broker/connreader.hpp). A connection past the cap, or
// one whose thread cannot be started, is refused with an "error" event that its client can read
// (daemon/broker/refused.hpp); the broker goes on. A
// failing handler, a kind nobody serves and a malformed payload are answered with an "error" event and the
// connection goes on; a read failure ends it, and every room's end hook drops exactly this connection's
// attachments and subscriptions, on every way out of the connection.
//
// Lifecycle: bound -> rooms added -> accepting (accept_loop) -> shut down. `shutdown` stops accepting,
// closes the listener (its socket file goes), shuts every connection down and joins its thread after its
// clean-up. A broker dropped after shutdown releases everything it holds.
//
// The rooms register their commands (daemon/broker/command.hpp) before the accept loop starts; the broker
// serves "brain-restart" itself.
//
// Thread-safety: a Broker is shared (std::shared_ptr) by its accept thread and every connection thread;
// its fields are immutable once accepting or guarded by its mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/broker/command.hpp"
#include "daemon/broker/connreader.hpp"
#include "daemon/broker/connwriter.hpp"
#include "daemon/broker/effect.hpp"
#include "daemon/broker/refused.hpp"
#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/localsock.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::broker {

class Broker;
using BrokerRef = std::shared_ptr<Broker>;

// Starts a connection's thread; a std::system_error from it refuses that connection.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// What the broker holds every client connection to.
struct BrokerBounds {
  std::size_t max_connections = 1024;                          // open at once; one more is refused
  ReadDeadlines deadlines;                                     // the hello's and each frame's
  std::size_t unfinished_frame_bytes = std::size_t{64} << 20;  // held for unfinished frames, all clients
  ThreadStarter start_thread;                                  // empty: std::thread
  RefusalBounds refusals;                                      // how refused connections are let go
};

// The default bounds, with the connection cap from KIV_MAX_CONNECTIONS when that is a positive decimal.
BrokerBounds bounds_from_env();
// The connection cap `value` gives (a positive decimal), else the default.
std::size_t parse_max_connections(const std::optional<std::string>& value);

// The "error" texts of a refused connection.
inline constexpr std::string_view TOO_MANY_CONNECTIONS = "too many connections";
inline constexpr std::string_view NO_CONNECTION_THREAD = "no thread for the connection";

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Listens on the name, then opens and replays the journal. Errors: the listener's or the journal's.
  // The broker serves only "brain-restart" until rooms are added.
  // Each connection's outbound queue has `limits`; every client is held to `bounds`.
  [[nodiscard]] static tl::expected<BrokerRef, IoError> bind(std::string_view name,
                                                             const std::filesystem::path& journal_path,
                                                             ConnLimits limits = {},
                                                             BrokerBounds bounds = bounds_from_env());

  // Adds a room's commands and end hook. Only before the first accept_loop; a kind served twice is a
  // fault of the program (it stops).
  void add_room(Room room);

  // Accepts until the broker is shut down or its listener fails, running each connection on a thread the
  // broker owns (finished ones are joined as the loop goes). A connection past the cap, or whose thread
  // cannot be started, is sent "error" (when its socket takes it at once) with TOO_MANY_CONNECTIONS or
  // NO_CONNECTION_THREAD, its writing half shut, and kept as RefusedConns says, the loop polling those
  // beside the listener; one diagnostic line until a connection is admitted again. Running
  // out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is temporary: the loop pauses, 5 ms
  // doubling up to 1 s while the failure lasts, with one diagnostic line per episode, and accepts again.
  // Returns the error that ended it; after shutdown (or when called after it) that is "broker shut down".
  static IoError accept_loop(BrokerRef self);
  // Runs one connection to its end. Error: the hello's, or its deadline's (the connection is closed with
  // nothing sent).
  static tl::expected<void, IoError> handle_conn(BrokerRef self, localsock::Stream stream);

  // Stops the broker and returns once it is quiet: accept loops return, the listener closes (its
  // socket file is removed), every connection is shut down (its client sees end of stream), runs its
  // clean-up and its thread is joined. A handler busy at that moment is waited for. Idempotent; safe from
  // any thread. Called from a connection thread, that thread is not waited for.
  void shutdown();

  // Sends the "error" event with the message.
  static void send_error(ConnWriter& w, std::string message);

  // The command row for `kind` (exact byte comparison), or null when no handler serves it.
  const Command* find_command(std::string_view kind) const;

  effect::EffectJournal& effects() const { return *effects_; }
  const std::shared_ptr<effect::EffectJournal>& effects_ref() const { return effects_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Installs the flag that "brain-restart" raises; only the first install counts.
  void install_restart_flag(std::shared_ptr<std::atomic<bool>> flag);

  Broker(localsock::Listener listener, std::shared_ptr<effect::EffectJournal> effects, ConnLimits limits,
         BrokerBounds bounds = {});

  // Connections open now, and bytes held for unfinished frames (for tests and measurement).
  std::size_t open_connections();
  std::size_t unfinished_frame_bytes() const { return budget_.held(); }
  // Joins connection threads that have finished; a broker still serving connections is never dropped,
  // since each connection thread holds a reference.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

 private:
  // One running connection: its thread, and a second handle on its stream so shutdown can end it.
  struct Conn {
    std::thread thread;
    localsock::Stream stream;
  };

  static void run_conn(BrokerRef self, std::uint64_t id, localsock::Stream stream);
  // Joins the threads of connections that have ended.
  void reap_finished() KIV_EXCLUDES(conns_mu_);
  CommandResult handle_brain_restart(const ConnWriterRef& w);
  void add_command(Command c);

  const std::filesystem::path socket_path_;
  std::shared_ptr<effect::EffectJournal> effects_;
  const ConnLimits limits_;
  const BrokerBounds bounds_;
  FrameBudget budget_;
  // Filled before the first accept and read without a lock after it (the accept thread's start orders it).
  std::map<std::string, Command, std::less<>> commands_;
  std::vector<std::function<void(const ConnWriterRef&, const ConnTracks&)>> conn_end_hooks_;
  std::atomic<bool> accept_started_{false};

  mutable Mutex restart_mu_;
  std::shared_ptr<std::atomic<bool>> restart_flag_ KIV_GUARDED_BY(restart_mu_);  // write-once

  Mutex conns_mu_;
  CondVar conns_cv_;  // signalled when stopping_, accepting_ or conns_ change
  std::optional<localsock::Listener> listener_ KIV_GUARDED_BY(conns_mu_);  // empty once shut down
  bool stopping_ KIV_GUARDED_BY(conns_mu_) = false;
  int accepting_ KIV_GUARDED_BY(conns_mu_) = 0;  // accept loops inside the listener's accept
  std::uint64_t next_conn_ KIV_GUARDED_BY(conns_mu_) = 0;
  std::map<std::uint64_t, Conn> conns_ KIV_GUARDED_BY(conns_mu_);
  std::vector<std::thread> finished_ KIV_GUARDED_BY(conns_mu_);  // ended, not yet joined
};

}  // namespace kiv::broker
