// What the benchmark programs share: ending the run on a failure, and taking the value of a result that
// must hold. A benchmark has no way on from a failed step, so it names the step and exits.
//
// Thread-safety: any thread; die ends the process.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::bench {

// "PROGRAM: WHAT" on stderr, then exit status 1.
[[noreturn]] inline void die(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

// The value of `r`; dies with "WHAT: ERROR" when it holds an error.
template <class T>
T must(tl::expected<T, IoError> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

}  // namespace kiv::bench
