// The broker's handle on one program under one pseudo-terminal (`PtySession`): the surface writer (bytes
// the program reads as keyboard input), the surface reader (everything the terminal shows), resize, kill,
// wait, and the errors of this layer with their texts.
//
// The program runs in a session of its own with the terminal as its controlling tty. Its environment is
// the broker's, plus TERM=xterm-256color when the broker has no TERM (the terminal behaves like an
// xterm), with the request's variables on top.
//
// Thread-safety: a PtySession is shared; writer, master, child, killer and reader each have their own
// lock, so a wait blocks neither a kill, a resize, a write nor the reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "platform/ptydev.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::pty {

// Texts: "failed to open a pty: {}", "failed to spawn a child under the pty: {}", "surface i/o failed:
// {}", "the surface reader was already taken".
struct PtyError {
  enum class Kind { Open, Spawn, Io, ReaderTaken };
  Kind kind = Kind::Io;
  std::string text;  // the underlying error's text (Open, Spawn, Io)

  static PtyError open(std::string t) { return {Kind::Open, std::move(t)}; }
  static PtyError spawn(std::string t) { return {Kind::Spawn, std::move(t)}; }
  static PtyError io(const IoError& e) { return {Kind::Io, e.message}; }
  static PtyError reader_taken() { return {Kind::ReaderTaken, {}}; }
  std::string to_string() const;
  bool operator==(const PtyError&) const = default;
};

// The byte stream into the terminal, shared by the input path and the output reader's cursor replies.
class SurfaceWriter {
 public:
  explicit SurfaceWriter(process::Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte under the lock, so writes of different threads never interleave.
  [[nodiscard]] tl::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);

 private:
  Mutex mu_;
  process::Fd fd_ KIV_GUARDED_BY(mu_);
};

// A descriptor of the terminal's output; reads give EIO once the terminal has no slave left.
using SurfaceReader = process::Fd;

struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;                        // the broker's when none
  std::vector<std::pair<std::string, std::string>> env;  // set in order on top of the base environment
};

class PtySession {
 public:
  PtySession(std::optional<std::uint32_t> pid, std::shared_ptr<SurfaceWriter> writer, ptydev::Master master,
             ptydev::PtyChild child, ptydev::Killer killer, SurfaceReader reader);

  std::optional<std::uint32_t> pid() const { return pid_; }
  // Error: Io.
  [[nodiscard]] tl::expected<void, PtyError> write(std::span<const std::uint8_t> bytes);
  // Error: Io.
  [[nodiscard]] tl::expected<void, PtyError> resize(std::uint16_t rows, std::uint16_t cols);
  // Asks for the program's end; a program that already ended is no failure.
  void kill();
  // Blocks until the program ends; its exit code (128 + the signal for a signal). Error: Io.
  [[nodiscard]] tl::expected<std::int32_t, PtyError> wait();
  // The surface reader, once. Error: ReaderTaken.
  [[nodiscard]] tl::expected<SurfaceReader, PtyError> take_reader();
  std::shared_ptr<SurfaceWriter> writer() const { return writer_; }

 private:
  const std::optional<std::uint32_t> pid_;
  const std::shared_ptr<SurfaceWriter> writer_;
  Mutex master_mu_;
  ptydev::Master master_ KIV_GUARDED_BY(master_mu_);
  Mutex child_mu_;
  ptydev::PtyChild child_ KIV_GUARDED_BY(child_mu_);
  Mutex killer_mu_;
  ptydev::Killer killer_ KIV_GUARDED_BY(killer_mu_);
  Mutex reader_mu_;
  std::optional<SurfaceReader> reader_ KIV_GUARDED_BY(reader_mu_);
};

using PtySessionRef = std::shared_ptr<PtySession>;

// Opens a terminal of rows x cols and starts the command on it. Errors: Open, Spawn (also for an
// argument holding NUL: "invalid encoding for command line argument {}"), Io.
[[nodiscard]] tl::expected<PtySessionRef, PtyError> open_pty_session(const PtyCommand& cmd,
                                                                     std::uint16_t rows, std::uint16_t cols);

// Resolves the program (winprog), appends the arguments, and opens the session.
[[nodiscard]] tl::expected<PtySessionRef, PtyError> spawn_pty_program(
    const std::string& program, const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::map<std::string, std::string>& env, std::uint16_t rows, std::uint16_t cols);

}  // namespace kiv::pty
