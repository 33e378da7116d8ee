// Test helpers that watch child processes from outside.
//
// Thread-safety: pure polling of /proc; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiv::test {

// True once `pid` no longer exists or is a zombie awaiting its reaper, polling up to two seconds.
bool process_gone(pid_t pid);

// The threads of this process (entries of /proc/self/task), counting a sanitizer's helper thread from the
// first call on.
std::size_t thread_count();
// The open descriptors of this process (entries of /proc/self/fd, less the one that lists them).
std::size_t open_fd_count();

}  // namespace kiv::test
