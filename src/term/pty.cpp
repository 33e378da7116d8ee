/*
 * Runs one program under a pseudo-terminal and carries input to it. Opening a session makes the
 * terminal pair, spawns the child on its slave, then clones the master so that reading, writing
 * and resizing each have a descriptor. Input goes through the shared writer, where session writes
 * and the output reader's cursor replies meet under one mutex; `rest_` marks the unit still
 * unfinished, and nobody starts another until it is empty. Waiting for room happens with that
 * mutex released, so replies and closing can get in.
 */
#include "term/pty.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/quote.hpp"
#include "term/winprog.hpp"

namespace kiv::pty {

std::string PtyError::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "failed to open a pty: " + text;
    case Kind::Spawn:
      return "failed to spawn a child under the pty: " + text;
    case Kind::Io:
      return "surface i/o failed: " + text;
    case Kind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return text;
}

namespace {

IoError closed_error() {
  return IoError(IoErrorKind::BrokenPipe, "surface writer closed");
}

}  // namespace

tl::expected<std::shared_ptr<SurfaceWriter>, IoError> SurfaceWriter::open(process::Fd fd) {
  KIV_TRY(nbio::set_nonblocking(fd.get()));
  KIV_TRY(auto wake, nbio::Wake::create());
  return std::shared_ptr<SurfaceWriter>(new SurfaceWriter(std::move(fd), std::move(wake)));
}

// A write that takes nothing leaves `rest_` as it was and is no error. After a failure the unit is
// forgotten, so `pending` turns false and the output reader stops polling for room.
tl::expected<void, IoError> SurfaceWriter::push_rest() {
  auto n = nbio::write_some(fd_.get(), rest_);
  if (!n) {
    rest_ = {};
    return tl::unexpected(n.error());
  }
  rest_ = rest_.subspan(*n);
  return {};
}

// Loops between pushing under the lock and waiting without it. `started` tells whether this call's
// bytes have begun; until then, whatever lies in `rest_` belongs to another unit and is pushed
// first. `closed_` is tested again after each wait, because `close` can run while the lock is
// free.
tl::expected<void, IoError> SurfaceWriter::write_all(std::span<const std::uint8_t> bytes) {
  MutexLock lock(mu_);
  bool started = false;
  for (;;) {
    if (closed_) return tl::unexpected(closed_error());
    if (!rest_.empty()) {
      KIV_TRY(push_rest());
    }
    // Ours is through once nothing, or only a reply begun after it, is left.
    if (started && (rest_.empty() || rest_is_reply_)) return {};
    if (!started && rest_.empty()) {
      started = true;
      KIV_TRY(const std::size_t n, nbio::write_some(fd_.get(), bytes));
      if (n == bytes.size()) return {};
      // `rest_` now points into the caller's memory, so this call may not return before that span
      // is used up or cleared.
      rest_ = bytes.subspan(n);
      rest_is_reply_ = false;
    }
    lock.unlock();
    auto ready = nbio::wait_writable(fd_.get(), wake_);
    lock.lock();
    if (!ready) {
      if (started && !rest_is_reply_) rest_ = {};  // it points into `bytes`
      return tl::unexpected(ready.error());
    }
  }
}

bool SurfaceWriter::try_write(std::span<const std::uint8_t> bytes) {
  MutexLock lock(mu_);
  if (closed_) return false;
  // An older unit gets one push; if any of it remains, this one is refused whole.
  if (!rest_.empty() && (!push_rest() || !rest_.empty())) return false;
  auto n = nbio::write_some(fd_.get(), bytes);
  if (!n || *n == 0) return false;
  if (*n < bytes.size()) {
    // The tail is copied because the caller's buffer may be gone before it is flushed: if 4 bytes
    // of a 6-byte reply are taken, 2 stay here. Overwriting `reply_rest_` is fine, as `rest_` is
    // empty by now.
    reply_rest_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*n), bytes.end());
    rest_ = reply_rest_;
    rest_is_reply_ = true;
  }
  return true;
}

bool SurfaceWriter::pending() {
  MutexLock lock(mu_);
  return !rest_.empty();
}

void SurfaceWriter::flush_pending() {
  MutexLock lock(mu_);
  if (!closed_ && !rest_.empty()) (void)push_rest();
}

void SurfaceWriter::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    rest_ = {};
    reply_rest_ = {};
  }
  // Raised after `closed_` is set, so a woken writer finds it set, and outside the lock, so it
  // need not wait for this call.
  wake_.raise();
}

PtySession::PtySession(std::optional<std::uint32_t> pid, std::shared_ptr<SurfaceWriter> writer,
                       ptydev::Master master, ptydev::PtyChild child, ptydev::Killer killer,
                       SurfaceReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::move(reader)) {}

tl::expected<void, PtyError> PtySession::write(std::span<const std::uint8_t> bytes) {
  if (auto r = writer_->write_all(bytes); !r) return tl::unexpected(PtyError::io(r.error()));
  return {};
}

void PtySession::close_input() {
  writer_->close();
}

tl::expected<void, PtyError> PtySession::resize(std::uint16_t rows, std::uint16_t cols) {
  MutexLock lock(master_mu_);
  if (auto r = master_.resize(rows, cols); !r) return tl::unexpected(PtyError::io(r.error()));
  return {};
}

void PtySession::kill() {
  MutexLock lock(killer_mu_);
  (void)killer_.kill();
}

tl::expected<std::int32_t, PtyError> PtySession::wait() {
  // Held until the program ends, so a second waiter queues here; `kill` takes a different lock and
  // still gets through.
  MutexLock lock(child_mu_);
  auto code = child_.wait();
  if (!code) return tl::unexpected(PtyError::io(code.error()));
  return static_cast<std::int32_t>(*code);
}

tl::expected<SurfaceReader, PtyError> PtySession::take_reader() {
  MutexLock lock(reader_mu_);
  if (!reader_) return tl::unexpected(PtyError::reader_taken());
  SurfaceReader r = std::move(*reader_);
  // Moving out of an optional leaves it engaged; without the reset a second caller would get an
  // emptied descriptor instead of ReaderTaken.
  reader_.reset();
  return r;
}

tl::expected<PtySessionRef, PtyError> open_pty_session(const PtyCommand& cmd, std::uint16_t rows,
                                                       std::uint16_t cols) {
  auto pair = ptydev::open_pair(rows, cols);
  if (!pair) return tl::unexpected(PtyError::open(pair.error().message));

  for (const auto& a : cmd.args) {
    // Program arguments are passed as C strings, so one holding NUL would be cut short there.
    if (a.find('\0') != std::string::npos) {
      return tl::unexpected(
          PtyError::spawn(fmt::format("invalid encoding for command line argument {}", quote::debug_str(a))));
    }
  }
  process::Command c;
  c.program = cmd.program;
  c.args = cmd.args;
  c.cwd = cmd.cwd;
  // Placed before the request's variables, so that a TERM among them wins.
  if (!env::is_set("TERM")) c.env_set.emplace_back("TERM", "xterm-256color");
  for (const auto& kv : cmd.env) c.env_set.push_back(kv);
  auto child = ptydev::spawn_on(*pair, std::move(c));
  if (!child) return tl::unexpected(PtyError::spawn(child.error().message));
  pair->slave.reset();  // the child holds its own; our copy would keep EIO from ever coming

  // On a failure below, `child` goes to the process layer's reaper and the master closes, which hangs
  // the program's terminal up.
  auto reader = pair->master.clone();
  if (!reader) return tl::unexpected(PtyError::io(reader.error()));
  auto writer_fd = pair->master.clone();
  if (!writer_fd) return tl::unexpected(PtyError::io(writer_fd.error()));
  auto writer = SurfaceWriter::open(std::move(*writer_fd));
  if (!writer) return tl::unexpected(PtyError::io(writer.error()));
  // Killer and pid are taken before `child` is moved from in the call below, whose arguments have
  // no fixed evaluation order.
  ptydev::Killer killer = child->killer();
  const pid_t pid = child->pid();
  return std::make_shared<PtySession>(
      pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt,
      std::move(*writer), std::move(pair->master), std::move(*child), std::move(killer), std::move(*reader));
}

tl::expected<PtySessionRef, PtyError> spawn_pty_program(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& cwd,
                                                        const std::map<std::string, std::string>& env,
                                                        std::uint16_t rows, std::uint16_t cols) {
  winprog::ResolvedProgram resolved = winprog::resolve_windows_program(program);
  PtyCommand cmd;
  cmd.program = std::move(resolved.program);
  cmd.args = std::move(resolved.args);
  // The resolver's own arguments stay in front: resolved [a] with requested [b, c] gives a, b, c.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  cmd.env.assign(env.begin(), env.end());
  return open_pty_session(cmd, rows, cols);
}

}  // namespace kiv::pty
