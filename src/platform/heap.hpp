// The process's allocator settings for large blocks, and a way to hand a large block back to the system
// at once.
//
// A thread that handles large frames frees and allocates megabytes per round trip. Left to glibc's dynamic
// rule, the top of that thread's heap goes back to the system on each free and is faulted in again on the
// next allocation; so `keep_heap_for_large_blocks` pins the thresholds high. The price is that memory a
// thread freed stays with its heap, and `malloc_trim` never shrinks a thread's own heap, only the main
// one: `free_to_system` is the way back for a block whose holder is leaving.
//
// A long-running process of many threads also gets a heap per thread that allocates at once, each keeping
// what it freed: `keep_heap_for_large_blocks` caps how many (ARENAS), and a `Trimmer` hands the free pages
// of every heap back to the system now and then, so what a burst of work freed does not stay resident.
//
// Thread-safety: all may be called from any thread; `free_to_system` calls and trims are serialised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv::heap {

// The most heaps the allocator makes for the process's threads.
inline constexpr int ARENAS = 4;

// Sets the mmap and trim thresholds and the heap count once per process (later calls do nothing).
void keep_heap_for_large_blocks();

// Runs `free_blocks`, which frees large blocks, with the trim threshold lowered, so the heaps they lived
// in shrink at once, then trims the main heap. Other threads' frees in the meantime may shrink their
// heaps too, which costs them only page faults later.
void free_to_system(const std::function<void()>& free_blocks);

// Gives the free pages of every heap back to the system.
void trim();

// A thread that trims every `every` until it is destroyed.
class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds every = std::chrono::seconds(30));
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kiv::heap
