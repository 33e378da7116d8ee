// CapturedStderr: standard error redirected into a file of its own for the life of the object, so a test
// can read the diagnostic lines the code under test writes, wait for one, or just keep a flood of them out
// of the log. A file rather than a pipe: no writer ever blocks on a reader that is not reading. Lines are
// written by the diagnostics' own thread, so each read first waits for those queued before it; the lines
// queued before the capture began go to the old standard error. On scope end the lines queued so far are
// written, then standard error is restored.
//
// Thread-safety: one owner; the code under test may write to standard error from any thread meanwhile.
// Captures nest when the inner one goes first.
#pragma once

#include <chrono>
#include <string>

#include "support/tempdir.hpp"

namespace kiv::test {

class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written since the capture began. Reads through a descriptor opened with the capture, so
  // it works with no descriptor left to open.
  std::string text() const;
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  // For a line that no event announces: true once `needle` has been written, false when `limit` passed
  // first.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_{"kiv-stderr"};
  int file_ = -1;   // the capture, open for reading as well
  int saved_ = -1;  // standard error before the capture
};

}  // namespace kiv::test
