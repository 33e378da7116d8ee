// Tells when a repository gains a pack. git gives a new pack's index (".idx") its final name last, so an
// index appearing in objects/pack means the pack's objects can be read, even while the command that
// brought them (a fetch checking connectivity, say) still runs. Built on inotify; the watch is set when
// the PackWatch is made, so a pack made after that is never missed. Closing an inotify descriptor that
// held a watch waits for the kernel to retire it (tens of milliseconds), so a few descriptors are kept
// for the process's life and reused: a watch ends by removing its mark, which does not wait.
//
// Thread-safety: wait() from one thread at a time; stop() from any thread, also during a wait. Watches
// on different threads are independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/nbio.hpp"
#include "platform/process.hpp"

namespace kiv::packwatch {

enum class Woke { NewPack, Stopped, TimedOut };

class PackWatch {
 public:
  // Absent when the repository's pack directory cannot be watched.
  static std::optional<PackWatch> start(const std::filesystem::path& repo);

  PackWatch(PackWatch&& other) noexcept;
  PackWatch& operator=(PackWatch&&) = delete;
  PackWatch(const PackWatch&) = delete;
  PackWatch& operator=(const PackWatch&) = delete;
  ~PackWatch();

  // Until an index not reported before appears, stop() is called (then at once, ever after) or the
  // deadline passes.
  Woke wait(std::chrono::steady_clock::time_point deadline);
  void stop() const { stopped_.raise(); }

 private:
  PackWatch(process::Fd inotify, int wd, nbio::Wake stopped)
      : inotify_(std::move(inotify)), wd_(wd), stopped_(std::move(stopped)) {}
  process::Fd inotify_;
  int wd_ = -1;
  nbio::Wake stopped_;
};

}  // namespace kiv::packwatch
