// The broker's handle on one program under one pseudo-terminal (`PtySession`): the surface writer (bytes
// the program reads as keyboard input), the surface reader (everything the terminal shows), resize, kill,
// wait, and the errors of this layer with their texts.
//
// The program runs in a session of its own with the terminal as its controlling tty. Its environment is
// the broker's, plus TERM=xterm-256color when the broker has no TERM (the terminal behaves like an
// xterm), with the request's variables on top.
//
// The terminal's descriptors are non-blocking (they share one open file): no write to the terminal ever
// waits inside the write, and a reader of the surface waits for bytes in poll.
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
#include "platform/nbio.hpp"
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

// The byte stream into the terminal, shared by the input writer and the output reader's cursor replies.
// Writes never wait with the lock held: the input writer waits for room in poll, outside it, and a reply
// is written only when it can start at once. A unit (an input chunk or a reply) that the terminal took
// only in part is finished before another one starts, so units never interleave.
class SurfaceWriter {
 public:
  // Makes `fd` non-blocking. Error: the OS's.
  [[nodiscard]] static tl::expected<std::shared_ptr<SurfaceWriter>, IoError> open(process::Fd fd);

  // Writes every byte, finishing an unfinished reply first and waiting for room between writes. Errors:
  // the write's, a terminal that hung up, and "surface writer closed" once `close` ran (which also ends a
  // wait in progress).
  [[nodiscard]] tl::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  // Writes the bytes when they can start now; false, with nothing written, when the terminal has no room,
  // another unit is unfinished, the write fails or the writer is closed. What the terminal does not take
  // at once is finished later (by `flush_pending` or the next write_all).
  bool try_write(std::span<const std::uint8_t> bytes);
  // True while a unit is unfinished.
  bool pending();
  // Pushes an unfinished unit on as far as the terminal takes it now.
  void flush_pending();
  // Ends every wait and fails every later write; what is unfinished is dropped.
  void close();

 private:
  SurfaceWriter(process::Fd fd, nbio::Wake wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  // Writes on from rest_; drops the unit when the write fails.
  tl::expected<void, IoError> push_rest() KIV_REQUIRES(mu_);

  const process::Fd fd_;
  const nbio::Wake wake_;
  Mutex mu_;
  bool closed_ KIV_GUARDED_BY(mu_) = false;
  std::span<const std::uint8_t> rest_ KIV_GUARDED_BY(mu_);  // what the unfinished unit still has to write
  bool rest_is_reply_ KIV_GUARDED_BY(mu_) = false;          // rest_ lies in reply_rest_, else in write_all's
  std::vector<std::uint8_t> reply_rest_ KIV_GUARDED_BY(mu_);
};

// A descriptor of the terminal's output, non-blocking; reads give EIO once the terminal has no slave left.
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
  // Writes every byte (SurfaceWriter::write_all). Error: Io.
  [[nodiscard]] tl::expected<void, PtyError> write(std::span<const std::uint8_t> bytes);
  // Ends a write in progress and fails every later one: for a session whose program is gone.
  void close_input();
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
