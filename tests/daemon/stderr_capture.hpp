// Standard error redirected into a file for the life of the object, so tests can read the diagnostic
// lines the code under test writes; restored when the object goes. Lines are written by the diagnostics'
// own thread, so reading waits for those queued before it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/diag.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {

class CapturedStderr {
 public:
  CapturedStderr() {
    const int fd =
        ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    (void)diag::flush();
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // What has been written, once the lines queued so far are out.
  std::string text() const {
    (void)diag::flush();
    return read_file(dir_ / "stderr");
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  TempDir dir_{"kiv-stderr"};
  int saved_ = ::dup(2);
};

// Writes an executable shell script.
inline std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace kiv::test
