#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace kiv::process {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::atomic<bool> refusing{false};

// A released child is waited for on a thread of its own; the thread ends with the child.
void hand_to_reaper(pid_t pid) {
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the child stays a zombie until this process ends; nothing better is possible.
  }
}

ExitStatus status_of(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

IoError invalid(const char* what) {
  return IoError(IoErrorKind::InvalidInput, std::string(what) + " contains a NUL byte");
}

// The child's environment: ours (or nothing), then the removals, then the additions.
tl::expected<std::vector<std::string>, IoError> child_env(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.env_clear) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto remove = [&env](const std::string& name) {
    std::vector<std::string> kept;
    kept.reserve(env.size());
    for (auto& entry : env) {
      if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
        continue;
      kept.push_back(std::move(entry));
    }
    env = std::move(kept);
  };
  for (const auto& name : cmd.env_remove) remove(name);
  for (const auto& [name, value] : cmd.env_set) {
    if (name.empty() || name.find('=') != std::string::npos)
      return tl::unexpected(IoError(IoErrorKind::InvalidInput, "invalid environment variable name"));
    if (has_nul(name) || has_nul(value)) return tl::unexpected(invalid("environment variable"));
    remove(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// posix_spawn file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) ::posix_spawn_file_actions_destroy(&actions);
    if (have_attr) ::posix_spawnattr_destroy(&attr);
  }

  tl::expected<void, IoError> init() {
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
      return tl::unexpected(IoError::from_errno(rc));
    have_actions = true;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return tl::unexpected(IoError::from_errno(rc));
    have_attr = true;
    return {};
  }
};

tl::expected<void, IoError> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return tl::unexpected(IoError::last());
  return {};
}

// Refuses a program, argument or working directory that holds a NUL byte.
tl::expected<void, IoError> check_texts(const Command& cmd) {
  if (has_nul(cmd.program)) return tl::unexpected(invalid("program"));
  for (const auto& a : cmd.args)
    if (has_nul(a)) return tl::unexpected(invalid("argument"));
  if (cmd.cwd && has_nul(*cmd.cwd)) return tl::unexpected(invalid("working directory"));
  return {};
}

// The path the child runs. The child changes directory before exec, so a relative path with a "/" is
// made absolute against ours, as it was meant.
tl::expected<std::string, IoError> exec_path(const Command& cmd, bool has_slash) {
  if (!has_slash || !cmd.cwd || cmd.program.front() == '/') return cmd.program;
  std::error_code ec;
  auto abs = std::filesystem::absolute(cmd.program, ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  return abs.string();
}

// The child's standard input, output and error by their modes (no terminal): /dev/null, a pipe (its
// child end in `child_ends`, kept open until the start, its parent end in `parent_ends`), or ours.
tl::expected<void, IoError> add_stdio(SpawnSetup& setup, const Command& cmd, Fd (&child_ends)[3],
                                      Fd* const (&parent_ends)[3]) {
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    int rc = 0;
    switch (modes[i]) {
      case Stdio::Null:
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(IoError::last());
        // stdin: the child reads fds[0]; stdout/stderr: the child writes fds[1].
        child_ends[i].reset(i == 0 ? fds[0] : fds[1]);
        parent_ends[i]->reset(i == 0 ? fds[1] : fds[0]);
        // dup2 onto 0..2 clears close-on-exec on the copy only.
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, child_ends[i].get(), i);
        break;
      }
      case Stdio::Inherit:
        break;
    }
    if (rc != 0) return tl::unexpected(IoError::from_errno(rc));
  }
  return {};
}

// The terminal as the child's standard input, output and error.
tl::expected<void, IoError> add_terminal(SpawnSetup& setup, const std::string& terminal) {
  if (has_nul(terminal)) return tl::unexpected(invalid("terminal"));
  // glibc runs setsid before the file actions, so this open (without O_NOCTTY) makes the terminal the
  // new session's controlling terminal.
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, terminal.c_str(), O_RDWR, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  if (rc != 0) return tl::unexpected(IoError::from_errno(rc));
  return {};
}

// Default SIGPIPE handling, no blocked signals, and the child's own group or session as `group` asks.
tl::expected<void, IoError> set_attributes(SpawnSetup& setup, Group group) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == Group::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
  } else if (group == Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (int rc = ::posix_spawnattr_setflags(&setup.attr, flags); rc != 0)
    return tl::unexpected(IoError::from_errno(rc));
  return {};
}

// Starts `path` (looked up on PATH without a "/") with argv[0] the program text; the new pid.
tl::expected<pid_t, IoError> start_program(const SpawnSetup& setup, const Command& cmd,
                                           const std::string& path, bool has_slash,
                                           std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = has_slash
               ? ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return tl::unexpected(IoError::from_errno(rc));
  return pid;
}

}  // namespace

void refuse_new_children() {
  refusing.store(true);
}

tl::expected<Child, IoError> Child::spawn(const Command& cmd) {
  if (refusing.load()) {
    return tl::unexpected(IoError(IoErrorKind::Interrupted, "no new child process: the program is stopping"));
  }
  KIV_TRY(check_texts(cmd));
  KIV_TRY(auto env, child_env(cmd));
  const bool has_slash = cmd.program.find('/') != std::string::npos;
  KIV_TRY(const auto path, exec_path(cmd, has_slash));

  SpawnSetup setup;
  KIV_TRY(setup.init());
  Child child;
  Fd child_ends[3];  // closed here once the child has its copies
  Fd* const parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  if (!cmd.terminal) {
    KIV_TRY(add_stdio(setup, cmd, child_ends, parent_ends));
  } else {
    KIV_TRY(add_terminal(setup, *cmd.terminal));
  }
  if (cmd.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd->c_str()); rc != 0)
      return tl::unexpected(IoError::from_errno(rc));
  }
  KIV_TRY(set_attributes(setup, cmd.group));

  KIV_TRY(child.pid_, start_program(setup, cmd, path, has_slash, env));
  child.own_group_ = cmd.group != Group::Inherit;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  release();
}

pid_t Child::release() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid > 0 && !status_) hand_to_reaper(pid);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  return pid;
}

tl::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return tl::unexpected(IoError(IoErrorKind::InvalidInput, "no child process"));
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return tl::unexpected(IoError::last());
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = status_of(st);
  return status_;
}

tl::expected<bool, IoError> exited_unreaped(pid_t pid, bool block) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) < 0) {
    if (errno != EINTR) return tl::unexpected(IoError::last());
  }
  return info.si_pid != 0;
}

Fd open_pidfd(pid_t pid) {
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

tl::expected<bool, IoError> Child::has_exited() {
  if (status_) return true;
  if (pid_ <= 0) return tl::unexpected(IoError(IoErrorKind::InvalidInput, "no child process"));
  return exited_unreaped(pid_, false);
}

tl::expected<ExitStatus, IoError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return tl::unexpected(IoError(IoErrorKind::InvalidInput, "no child process"));
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(IoError::last());
  }
  status_ = status_of(st);
  return *status_;
}

tl::expected<void, IoError> Child::kill() {
  if (pid_ <= 0) return tl::unexpected(IoError(IoErrorKind::InvalidInput, "no child process"));
  int rc;
  if (own_group_) {
    rc = ::killpg(pid_, SIGKILL);
    // An empty group after the leader was reaped: nothing left to kill.
    if (rc != 0 && errno == ESRCH && status_) return {};
  } else {
    if (status_) return {};  // reaped: the pid may belong to someone else now
    rc = ::kill(pid_, SIGKILL);
  }
  if (rc != 0) return tl::unexpected(IoError::last());
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return start;
  auto room = Clock::time_point::max() - start;
  if (timeout >= room) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

int ceil_ms(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  long long ms = (ns + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reads what is there, stopping once `into` holds more than `limit`; closes the descriptor at end of file
// or on a read error.
void drain(Fd& fd, std::string& into, size_t limit = SIZE_MAX) {
  constexpr size_t CHUNK = 64 * 1024;
  while (into.size() <= limit) {
    size_t old = into.size();
    into.resize(old + CHUNK);
    ssize_t n = ::read(fd.get(), into.data() + old, CHUNK);
    into.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

// Writes what the pipe takes; closes the descriptor when all is written or the child stopped reading.
void feed(Fd& fd, const std::string& input, size_t& offset) {
  while (offset < input.size()) {
    ssize_t n = ::write(fd.get(), input.data() + offset, input.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;  // EPIPE and the like: a child that does not read its input is no error
  }
  fd.reset();
}

}  // namespace

tl::expected<RunOutput, IoError> run(const Command& cmd, const RunOptions& opts) {
  Command c = cmd;
  c.stdin_mode = opts.input ? Stdio::Pipe : Stdio::Null;
  c.stdout_mode = Stdio::Pipe;
  c.stderr_mode = Stdio::Pipe;
  KIV_TRY(Child child, Child::spawn(c));
  if (opts.timeout <= std::chrono::nanoseconds::zero()) {
    // No time at all: the deadline has passed before the first test for exit.
    RunOutput result;
    (void)child.kill();
    result.timed_out = true;
    if (auto status = child.wait()) result.status = *status;
    return result;
  }
  const auto deadline = deadline_after(Clock::now(), opts.timeout);

  Fd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  for (Fd* fd : {&in, &out, &err}) {
    if (*fd && !set_nonblocking(fd->get())) fd->reset();
  }
  size_t in_offset = 0;
  if (in && opts.input->empty()) in.reset();
  // A pidfd turns readable when the child exits, so the exit is seen at once rather than at the next
  // poll interval; without one (old kernels) the interval still bounds the delay.
  Fd exit_fd = open_pidfd(child.pid());

  RunOutput result;
  bool exited = false;
  for (;;) {
    if (!exited) {
      KIV_TRY(exited, child.has_exited());
      if (exited) in.reset();  // nobody left to read it
    }
    if (exited && !out && !err) break;
    const auto now = Clock::now();
    const bool past = now >= deadline;
    int wait_ms = 0;
    if (!past) {
      auto left = deadline - now;
      wait_ms = exited ? ceil_ms(left) : ceil_ms(std::min<Clock::duration>(left, opts.poll_interval));
    }

    pollfd fds[4];
    nfds_t n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (!exited && exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (in) idx_in = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out) idx_out = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) idx_err = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    int ready = ::poll(n ? fds : nullptr, n, wait_ms);
    if (ready > 0) {
      if (idx_in >= 0 && fds[idx_in].revents) feed(in, *opts.input, in_offset);
      if (idx_out >= 0 && fds[idx_out].revents) drain(out, result.out, opts.max_out);
      if (idx_err >= 0 && fds[idx_err].revents) drain(err, result.err);
    }
    if (result.out.size() > opts.max_out) {
      (void)child.kill();
      result.overflowed = true;
      break;
    }

    if (exited && !out && !err) break;
    if (past) {
      // Still running, or exited with a descendant holding a stream: end the whole group either way.
      (void)child.kill();
      if (exited)
        result.output_cut = true;
      else
        result.timed_out = true;
      break;
    }
  }
  auto status = child.wait();
  if (status) {
    result.status = *status;
  } else if (!result.timed_out && !result.output_cut && !result.overflowed) {
    return tl::unexpected(status.error());
  }
  return result;
}

}  // namespace kiv::process
