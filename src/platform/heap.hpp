// The process's allocator settings for large blocks, and a way to hand a large block back to the system
// at once.
//
// A thread that handles large frames frees and allocates megabytes per round trip. Left to glibc's dynamic
// rule, the top of that thread's heap goes back to the system on each free and is faulted in again on the
// next allocation; so `keep_heap_for_large_blocks` pins the thresholds high. The price is that memory a
// thread freed stays with its heap, and `malloc_trim` never shrinks a thread's own heap, only the main
// one: `free_to_system` is the way back for a block whose holder is leaving.
//
// Thread-safety: both may be called from any thread; `free_to_system` calls are serialised.
#pragma once

#include <functional>

namespace kiv::heap {

// Sets the mmap and trim thresholds once per process (later calls do nothing).
void keep_heap_for_large_blocks();

// Runs `free_blocks`, which frees large blocks, with the trim threshold lowered, so the heaps they lived
// in shrink at once, then trims the main heap. Other threads' frees in the meantime may shrink their
// heaps too, which costs them only page faults later.
void free_to_system(const std::function<void()>& free_blocks);

}  // namespace kiv::heap
