/*
 * Builds the error text for a peer operation that ran past its time bound, naming that bound.
 */
#include "daemon/nethost/nettables.hpp"

#include <fmt/format.h>

namespace kiv::nethost {

std::string bound_error_text(std::chrono::milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
      duration_text(bound));
}

}  // namespace kiv::nethost
