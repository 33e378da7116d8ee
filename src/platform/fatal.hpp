// The program stop for broken invariants.
//
// Thread-safety: callable from any thread; the message is written as one whole line on standard error,
// then the process aborts.
#pragma once

#include <string_view>

namespace kiv {

// Writes `message` as one line on standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kiv
