// Test helpers that watch child processes from outside.
//
// Thread-safety: pure polling of /proc; safe from any thread.
#pragma once

#include <sys/types.h>

namespace kiv::test {

// True once `pid` no longer exists or is a zombie awaiting its reaper, polling up to two seconds.
bool process_gone(pid_t pid);

}  // namespace kiv::test
