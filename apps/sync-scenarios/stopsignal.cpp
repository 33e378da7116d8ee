#include "stopsignal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/process.hpp"

namespace kiv::stopsignal {

namespace {

std::mutex mu;
bool stopping = false;  // guarded by mu: a signal came and the watcher is ending the program
bool finished = false;  // guarded by mu: the cases ended first; the program ends by itself
int done_fd = -1;       // eventfd the main thread writes once the cases are done during a stop

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void exit_for(int sig) {
  std::fflush(nullptr);
  std::_Exit(128 + sig);
}

// The children of this process, from the parent field of every process's stat line.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "PID (COMM) STATE PPID ...": the command may hold blanks and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Takes one pending signal from `sig_fd`; its number.
int wait_signal(int sig_fd) {
  signalfd_siginfo info{};
  while (::read(sig_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    if (errno != EINTR && errno != EAGAIN) fatal("stop signals: cannot read the signal descriptor");
  }
  return static_cast<int>(info.ssi_signo);
}

void watcher(int sig_fd, std::function<void()> clean_up, std::chrono::milliseconds grace) {
  pollfd first{sig_fd, POLLIN, 0};
  while (::poll(&first, 1, -1) < 0 && errno == EINTR) {
  }
  const int sig = wait_signal(sig_fd);
  {
    std::lock_guard lock(mu);
    if (finished) return;  // the program is already ending by itself
    stopping = true;
  }
  process::refuse_new_children();
  end_children();

  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fds[0].revents & POLLIN) exit_for(wait_signal(sig_fd));  // a second signal: at once
    if (fds[1].revents & POLLIN) break;
  }
  end_children();  // any that started while the flag was being set
  clean_up();
  exit_for(sig);
}

}  // namespace

void block() {
  const sigset_t set = stop_set();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    fatal("stop signals: cannot block SIGINT, SIGTERM and SIGHUP");
}

void watch(std::function<void()> clean_up, std::chrono::milliseconds grace) {
  const sigset_t set = stop_set();
  const int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || done_fd < 0) fatal("stop signals: cannot make the signal and event descriptors");
  std::thread(watcher, sig_fd, std::move(clean_up), grace).detach();
}

void cases_done() {
  {
    std::lock_guard lock(mu);
    if (!stopping) {
      finished = true;
      return;
    }
  }
  const std::uint64_t one = 1;
  (void)::write(done_fd, &one, sizeof one);
  for (;;) ::pause();  // the watcher ends the process
}

void end_children() {
  const std::vector<pid_t> pids = children();
  for (pid_t pid : pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Dead once its pidfd turns readable (a child another thread has reaped already has none); then
  // reaped here, since the thread that started it may not get to it before the process ends.
  for (pid_t pid : pids) {
    process::Fd fd = process::open_pidfd(pid);
    if (!fd) continue;
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
    }
    int st = 0;
    (void)::waitpid(pid, &st, WNOHANG);
  }
}

}  // namespace kiv::stopsignal
