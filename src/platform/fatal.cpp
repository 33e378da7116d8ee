#include "platform/fatal.hpp"

#include <cstdlib>

#include "platform/diag.hpp"

namespace kiv {

void fatal(std::string_view message) {
  diag::line(message);
  std::abort();
}

}  // namespace kiv
