#include "daemon/broker/connwriter.hpp"

#include <fmt/format.h>

#include "ipc/codec.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"

namespace kiv::broker {

std::atomic<std::uint64_t> drain_appends{0};

bool wedge_trace_enabled() {
  static const bool on = env::is_set("KIV_WEDGE_TRACE");
  return on;
}

void wedge_trace(std::string_view message) {
  diag::line(fmt::format("WEDGE_TRACE: {}", message));
}

bool ConnWriter::send(const frame::Envelope& env) {
  MutexLock lock(mu_);
  return codec::write_frame(*w_, env).has_value();
}

bool ConnWriter::send_text(std::string_view body) {
  MutexLock lock(mu_);
  return codec::write_frame_text(*w_, body).has_value();
}

ConnWriter::Sent ConnWriter::send_checked(const frame::Envelope& env,
                                          const std::function<bool()>& still_wanted) {
  MutexLock lock(mu_);
  if (still_wanted && !still_wanted()) return Sent::Skipped;
  return codec::write_frame(*w_, env) ? Sent::Written : Sent::Failed;
}

}  // namespace kiv::broker
