#include "support/procwatch.hpp"
#include "support/poll.hpp"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kiv::test {

bool process_gone(pid_t pid) {
  return poll_until(
      [pid] {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
}

namespace {

std::size_t entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::size_t thread_count() {
  // A sanitizer runtime starts a helper thread of its own with the first thread the program makes; make
  // that happen before the first count so it is counted both before and after.
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  return entries("/proc/self/task");
}

std::size_t open_fd_count() {
  return entries("/proc/self/fd") - 1;
}

}  // namespace kiv::test
