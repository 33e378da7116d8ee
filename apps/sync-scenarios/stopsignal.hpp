// Ending the program on SIGINT, SIGTERM or SIGHUP without leaving anything behind.
//
// `block` first, in main before any thread starts, so that every thread inherits the blocked signals
// and only the watcher ever takes them. On the first signal the watcher stops the cases: no new child
// process starts and every running child's process group is killed, so no git run goes on writing into
// the scenario directories. The cases then get a short grace to end (`cases_done` cuts it short), the
// clean-up runs, and the process exits with 128 + the signal. A second signal ends it at once.
//
// Thread-safety: `block` and `watch` are called once, from main, in that order; `cases_done` from main;
// `end_children` from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace kiv::stopsignal {

// How long the cases get to end after a signal before the clean-up runs anyway.
inline constexpr std::chrono::milliseconds GRACE{1000};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
void block();

// Starts the watcher thread that acts on those signals, with `clean_up` run on the first. Errors are
// fatal: a program that cannot be stopped cleanly does not start.
void watch(std::function<void()> clean_up, std::chrono::milliseconds grace = GRACE);

// The cases are done. While a stop is under way this hands over to it and never returns; otherwise a
// later signal is left to the normal end of the program, and this returns.
void cases_done();

// Kills the process group of every child of this process (the children lead their own) and the child
// itself, and waits a bounded time until each has exited.
void end_children();

}  // namespace kiv::stopsignal
