#include "platform/fatal.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/diag.hpp"

namespace kiv {

void fatal(std::string_view message) {
  diag::line(message);
  // The last words get a moment to go out, never for ever: nobody may be reading standard error.
  (void)diag::flush(std::chrono::seconds(1));
  std::abort();
}

}  // namespace kiv
