// The broker core: binds the node's local socket, opens its effect journal, accepts connections (one
// thread each, owned by the broker), checks each connection's hello, then reads one envelope at a time and
// dispatches it by its exact `kind` to the command's handler. A failing handler, a kind nobody serves and a
// malformed payload are answered with an "error" event and the connection goes on; a read failure ends it,
// and the clean-up drops exactly this connection's attachments and subscriptions, on every way out of the
// connection.
//
// Lifecycle: bound -> accepting (accept_loop) -> shut down. `shutdown` stops accepting, closes the listener
// (its socket file goes), shuts every connection down and joins its thread after its clean-up. A broker
// dropped after shutdown releases everything it holds.
//
// Commands plug into the dispatch table as `Command` rows (kind, what the loop records on success,
// handler); the network commands are built in, session commands join the table as they are built.
//
// Thread-safety: a Broker is shared (std::shared_ptr) by its accept thread and every connection thread;
// its fields are immutable after bind or guarded by its mutexes. A ConnWriter is shared by everything that
// writes to one connection and writes each frame whole under its mutex.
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

#include "daemon/broker/effect.hpp"
#include "daemon/nethost/nethost.hpp"
#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/localsock.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::session {
struct SessionTable;
}

namespace kiv::broker {

// Output chunks each session's backlog keeps when bound with Broker::bind.
inline constexpr std::size_t DEFAULT_BACKLOG_CAPACITY = 4096;

// The shared writer of one connection. Two references name the same connection exactly when they point
// to the same ConnWriter object.
class ConnWriter {
 public:
  explicit ConnWriter(std::unique_ptr<localsock::Writer> w) : w_(std::move(w)) {}
  // Writes the envelope as one whole frame. A failed write (peer gone, frame over 16 MiB) is dropped:
  // the connection's own thread learns of a dead peer from its next read. True when the frame was written.
  bool send(const frame::Envelope& env);
  // The same for a frame body already written as envelope JSON text.
  bool send_text(std::string_view body);

  enum class Sent { Written, Failed, Skipped };
  // Like send, but tells whether the frame went out. `still_wanted`, when given, is asked under the lock
  // and a false answer writes nothing (Skipped).
  Sent send_checked(const frame::Envelope& env, const std::function<bool()>& still_wanted = {});

 private:
  Mutex mu_;
  std::unique_ptr<localsock::Writer> w_ KIV_PT_GUARDED_BY(mu_);
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Process-wide count of session output appends, advanced by the output path while tracing is on.
extern std::atomic<std::uint64_t> drain_appends;

// True when KIV_WEDGE_TRACE is present in the environment (any value); read once per process.
bool wedge_trace_enabled();
// Writes "WEDGE_TRACE: {message}" to standard error, whatever the switch.
void wedge_trace(std::string_view message);

class Broker;
using BrokerRef = std::shared_ptr<Broker>;

// What the connection loop records when a command succeeds.
enum class Track {
  None,
  Session,   // the returned id joins the connection's attached sessions
  Stream,    // the returned id joins the connection's subscribed streams
  Presence,  // the connection is subscribed to presence
};

// A command handler: decodes the payload itself, sends its own reply through the writer, and gives the
// id the loop records (Session, Stream) or a failure text that the loop answers with "error".
using Handler = std::function<tl::expected<std::optional<std::uint64_t>, std::string>(
    const BrokerRef&, const frame::Envelope&, const ConnWriterRef&)>;

struct Command {
  std::string kind;
  Track track = Track::None;
  Handler handler;
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // bind_with_capacity with DEFAULT_BACKLOG_CAPACITY.
  [[nodiscard]] static tl::expected<BrokerRef, IoError> bind(std::string_view name,
                                                             const std::filesystem::path& journal_path,
                                                             std::shared_ptr<nethost::NetHost> net);
  // Listens on the name, then opens and replays the journal. Errors: the listener's or the journal's.
  [[nodiscard]] static tl::expected<BrokerRef, IoError> bind_with_capacity(
      std::string_view name, const std::filesystem::path& journal_path, std::shared_ptr<nethost::NetHost> net,
      std::size_t backlog_capacity);

  // Accepts until the broker is shut down or its listener fails, running each connection on a thread the
  // broker owns (finished ones are joined as the loop goes). Running out of descriptors or memory
  // (EMFILE, ENFILE, ENOBUFS, ENOMEM) is temporary: the loop pauses, 5 ms doubling up to 1 s while the
  // failure lasts, with one diagnostic line per episode, and accepts again. Returns the error that ended
  // it; after shutdown (or when called after it) that is "broker shut down".
  static IoError accept_loop(BrokerRef self);
  // Runs one connection to its end. Error: the hello's (the connection is closed with nothing sent).
  static tl::expected<void, IoError> handle_conn(BrokerRef self, localsock::Stream stream);

  // Stops the broker and returns once it is quiet: accept loops return, the listener closes (its
  // socket file is removed), every connection is shut down (its client sees end of stream), runs its
  // clean-up and its thread is joined. A handler busy at that moment is waited for. Idempotent; safe from
  // any thread. Called from a connection thread, that thread is not waited for.
  void shutdown();

  // Sends the "error" event with the message.
  static void send_error(ConnWriter& w, std::string message);

  // The command row for `kind` (exact byte comparison), or null when no handler serves it.
  static const Command* find_command(std::string_view kind);

  nethost::NetHost* net() const { return net_.get(); }
  effect::EffectJournal& effects() const { return *effects_; }
  std::size_t backlog_capacity() const { return backlog_capacity_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  std::atomic<std::uint64_t>& next_session_id() { return next_session_id_; }
  const std::shared_ptr<session::SessionTable>& sessions() const { return sessions_; }

  // Installs the flag that "brain-restart" raises; only the first install counts.
  void install_restart_flag(std::shared_ptr<std::atomic<bool>> flag);

  // Handlers built here (the dispatch table's rows call them).
  static tl::expected<std::optional<std::uint64_t>, std::string> handle_brain_restart(const BrokerRef& b,
                                                                                      const ConnWriterRef& w);

  Broker(localsock::Listener listener, std::shared_ptr<effect::EffectJournal> effects,
         std::size_t backlog_capacity, std::shared_ptr<nethost::NetHost> net);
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

  const std::filesystem::path socket_path_;
  std::shared_ptr<session::SessionTable> sessions_;
  std::shared_ptr<effect::EffectJournal> effects_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::size_t backlog_capacity_;
  std::shared_ptr<nethost::NetHost> net_;  // set at bind, never changed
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

// The network commands' rows of the dispatch table.
const std::vector<Command>& net_commands();

// The "net-stream-opened" reply; stops with "NetStreamOpened serializes" if it cannot convert.
frame::Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id,
                                           std::optional<std::uint64_t> op_id, bool applied_now);

}  // namespace kiv::broker
