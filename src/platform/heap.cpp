#include "platform/heap.hpp"

#include <malloc.h>

#include <mutex>

namespace kiv::heap {

namespace {

constexpr int MMAP_THRESHOLD = 32 << 20;            // glibc's ceiling for the dynamic mmap threshold
constexpr int TRIM_THRESHOLD = 2 * MMAP_THRESHOLD;  // what its dynamic rule pairs with it
constexpr int TRIM_NOW = 128 << 10;  // glibc's default: a heap whose free top is past it shrinks on free

std::mutex& trim_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void keep_heap_for_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    (void)::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    (void)::mallopt(M_ARENA_MAX, ARENAS);
  });
}

void free_to_system(const std::function<void()>& free_blocks) {
  std::lock_guard lock(trim_mu());
  (void)::mallopt(M_TRIM_THRESHOLD, TRIM_NOW);
  free_blocks();
  (void)::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  ::malloc_trim(0);
}

void trim() {
  std::lock_guard lock(trim_mu());
  ::malloc_trim(0);
}

Trimmer::Trimmer(std::chrono::milliseconds every) {
  thread_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stop_; })) {
      lock.unlock();
      trim();
      lock.lock();
    }
  });
}

Trimmer::~Trimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace kiv::heap
