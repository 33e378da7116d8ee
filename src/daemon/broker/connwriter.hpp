// The writer of one broker connection, shared by everything that writes to that client (its own command
// handlers, the sessions it is attached to, the network host's subscriptions), and the wedge-trace
// switches the output paths consult.
//
// Thread-safety: a ConnWriter may be used from any number of threads; it writes each frame whole under
// its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ipc/frame.hpp"
#include "platform/localsock.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::broker {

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

}  // namespace kiv::broker
