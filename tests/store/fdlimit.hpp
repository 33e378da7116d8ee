// NoFreeDescriptors: while it lives, the process has no free file descriptor, so every open, dup or socket
// call fails with EMFILE (as under a descriptor limit that a busy node has reached). For single-threaded
// tests; capture standard error before making one and read the capture after it is gone.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace kiv::test {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    if (low.rlim_cur > 512) low.rlim_cur = 512;  // keep the descriptors to fill few
    ::setrlimit(RLIMIT_NOFILE, &low);
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    taken_.push_back(fd);
    for (;;) {
      int more = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (more < 0) break;
      taken_.push_back(more);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace kiv::test
