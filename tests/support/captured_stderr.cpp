/*
 * Points descriptor 2 at a temporary file and later back at a saved duplicate. Both descriptors
 * are obtained before the switch, so a failed setup leaves standard error untouched. Reads share
 * the open file that writers append to.
 */
#include "support/captured_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/diag.hpp"
#include "support/poll.hpp"

namespace kiv::test {

CapturedStderr::CapturedStderr() {
  file_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (file_ < 0 || saved_ < 0) {
    // A throwing constructor gets no destructor call, so whichever descriptor did open is closed
    // here.
    if (file_ >= 0) ::close(file_);
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("standard error capture could not be opened");
  }
  (void)diag::flush();
  ::dup2(file_, 2);  // the copy is inherited by children: what a spawned program writes is caught too
}

CapturedStderr::~CapturedStderr() {
  (void)diag::flush();
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string CapturedStderr::text() const {
  (void)diag::flush();
  std::string out;
  char buf[65536];
  for (;;) {
    // Reading at an explicit offset leaves the position shared with descriptor 2 unmoved; each
    // call starts again at byte 0.
    const ssize_t n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool CapturedStderr::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  // Each try rereads the whole capture, so a needle split across two writes is still found.
  return poll_until([&] { return has(needle); }, limit);
}

}  // namespace kiv::test
