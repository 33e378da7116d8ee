/*
 * Runs injected text through a helper program and keeps operator keystrokes from landing in the
 * middle of it. Starting a translation creates two queues, jobs going in and key commands coming
 * back, and a detached worker that joins them. For each job the worker opens the floor, sends the
 * text, plays the returned commands into the input writer and flushes the floor again. That flush
 * comes before a fault is raised as well, so held keystrokes are written whichever way the job
 * ends. The handle given to callers shares the floor, the process and both flags with the worker.
 */
#include "daemon/session/inject.hpp"

#include <charconv>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/session/detached.hpp"
#include "platform/bytes.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "store/nodeid.hpp"

namespace kiv::inject {

namespace {

using Clock = std::chrono::steady_clock;
using translation::KeyCmd;

// Passed to the log as an argument and not as a format string, so its braces are printed as they
// stand.
constexpr std::string_view NO_COMMIT = "no {commit} within INJECT_COMMIT_DEADLINE";

// Applies one key command of the running job. False when it commits.
bool apply(const KeyCmd& cmd, input::InputWriter& writer, Clock::time_point deadline) {
  switch (cmd.kind) {
    case KeyCmd::Kind::Key:
      // A key name that has no byte sequence is skipped, and the job goes on.
      if (auto b = translation::key_bytes(cmd.text)) input::write_input(writer, bytes_of(*b));
      return true;
    case KeyCmd::Kind::Text:
      input::write_input(writer, bytes_of(cmd.text));
      return true;
    case KeyCmd::Kind::Delay: {
      const auto now = Clock::now();
      // The sleep is clipped to the time the job has left: a 10000 ms delay with 2000 ms remaining
      // sleeps 2000 ms, after which run_job finds the deadline passed.
      const auto left = deadline > now ? deadline - now : Clock::duration::zero();
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(cmd.delay_ms), left));
      return true;
    }
    case KeyCmd::Kind::Commit:
      broker::wedge_trace("inject_worker: COMMIT received → flush+release");
      return false;
  }
  return true;
}

// Runs one job's key commands until a commit (true) or the deadline (false).
bool run_job(translation::KeyCmdReceiver& cmds, input::InputWriter& writer, Clock::time_point deadline) {
  for (;;) {
    // Checked before each receive, so a long run of waiting commands cannot carry the job past its
    // deadline.
    if (Clock::now() >= deadline) {
      broker::wedge_trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
      return false;
    }
    translation::KeyCmdReceiver::Status status{};
    auto cmd = cmds.recv_until(deadline, status);
    // No command means either that the deadline came or that the sending side is gone. Both end
    // the job uncommitted, and the status only chooses the trace text.
    if (!cmd) {
      broker::wedge_trace(
          fmt::format("inject_worker: cmd_rx ended ({}) → no commit → flush+fault",
                      status == translation::KeyCmdReceiver::Status::Timeout ? "Timeout" : "Disconnected"));
      return false;
    }
    if (!apply(*cmd, writer, deadline)) return true;
  }
}

constexpr std::string_view STDIN_FAILED = "stdin write failed";

void inject_worker(input::InputWriterRef writer, translation::TranslationProcessRef process,
                   std::shared_ptr<InjectFloor> floor, session::Receiver<std::string> jobs,
                   translation::KeyCmdReceiver cmds, std::shared_ptr<std::atomic<bool>> faulted,
                   std::shared_ptr<std::atomic<bool>> stalled) {
  while (auto job = jobs.recv()) {
    // Also the wake-up of send_input_record: the job, if it is one, could not reach the program anyway.
    if (stalled->load(std::memory_order_acquire)) {
      // No flush is needed here, because the floor is closed between jobs.
      fault_translation(*faulted, *process, STDIN_FAILED);
      return;
    }
    // Commands left over from the previous job are thrown away; a late commit among them would
    // otherwise end the new job at once.
    while (cmds.try_recv()) {
    }
    // Armed before the send, so the send is inside the job's bound too.
    const auto deadline = Clock::now() + inject_commit_deadline();
    // Opened before the event is sent, since the program may answer immediately and operator input
    // must already be held by then.
    floor->open();
    broker::wedge_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
    if (!process->send(translation::ToBinary::event(std::move(*job)))) {
      flush_inject_floor(*floor, *writer);
      fault_translation(*faulted, *process, STDIN_FAILED);
      return;
    }
    const bool committed = run_job(cmds, *writer, deadline);
    // Flushed before the outcome is examined, so held operator input follows the injected keys
    // after a commit and after a timeout alike.
    flush_inject_floor(*floor, *writer);
    if (!committed) {
      fault_translation(*faulted, *process, NO_COMMIT);
      return;
    }
  }
  // Reached when the job queue has closed, which is a normal end: the program stops but the fault
  // flag stays unset.
  process->stop();
}

}  // namespace

std::chrono::milliseconds parse_commit_deadline(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_COMMIT_DEADLINE;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // After one optional "+" a digit must follow, so "", "+", "++5" and "-5" all give the default.
  // This check also rules out the parser's "no number" error below.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return DEFAULT_COMMIT_DEADLINE;
  // Far beyond any practical wait; kept below what a time point can add without overflowing.
  constexpr std::uint64_t CAP = 1ULL << 40;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The parser moves `end` past all the digits even on overflow, so trailing text is caught at any
  // size: "250ms" gives the default 5000 ms, "+250" gives 250 ms.
  if (end != digits.data() + digits.size()) return DEFAULT_COMMIT_DEADLINE;
  // All digits, so the one error left is a number too large for 64 bits: past the cap as well.
  if (ec == std::errc::result_out_of_range) ms = CAP;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, CAP)));
}

std::chrono::milliseconds inject_commit_deadline() {
  return parse_commit_deadline(env::get_utf8("KIV_INJECT_COMMIT_DEADLINE_MS"));
}

void InjectFloor::open() {
  MutexLock lock(mu_);
  open_ = true;
  buffer_.clear();
}

bool InjectFloor::hold(std::span<const std::uint8_t> bytes) {
  MutexLock lock(mu_);
  // The test and the append share one lock, so no chunk can slip into the buffer after drain() has
  // closed the floor.
  if (!open_) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<input::Bytes> InjectFloor::drain() {
  MutexLock lock(mu_);
  // Finding the buffer empty and closing happen under one lock. A chunk arriving at that moment is
  // either held and returned by the next drain, or sees a closed floor and goes to the writer
  // itself.
  if (buffer_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  return std::exchange(buffer_, {});
}

void send_input_record(TranslationHandle& translation) {
  auto r = translation.process->send(translation::ToBinary::input());
  if (r || r.error().kind != IoErrorKind::WouldBlock) return;
  // The flag is set before the wake-up job is queued, so the worker sees it on waking. exchange()
  // lets only the first refused record queue that job.
  if (!translation.stalled->exchange(true, std::memory_order_acq_rel)) (void)translation.jobs.try_send({});
}

bool dispatch_input(const TranslationHandleRef& translation, std::span<const std::uint8_t> bytes) {
  const bool held = translation && translation->floor->hold(bytes);
  broker::wedge_trace(
      fmt::format("dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)",
                  bytes.size(), held));
  return held;
}

void flush_inject_floor(InjectFloor& floor, input::InputWriter& writer) {
  std::size_t total = 0;
  // The floor stays open while a chunk is being written, so newer input queues up behind it. It
  // closes only once everything older has reached the writer, which preserves arrival order.
  while (auto chunk = floor.drain()) {
    total += chunk->size();
    input::write_input(writer, *chunk);
  }
  broker::wedge_trace(
      fmt::format("flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was "
                  "buffered/flushed)",
                  total));
}

void fault_translation(std::atomic<bool>& faulted, translation::TranslationProcess& process,
                       std::string_view message) {
  // The line goes first, so whoever sees the fault can also find why.
  diag::linef("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", message);
  faulted.store(true, std::memory_order_release);
  process.stop();
}

std::optional<TranslationHandleRef> start_translation(const std::string& endpoint,
                                                      input::InputWriterRef writer,
                                                      const std::string& program) {
  auto [cmd_tx, cmd_rx] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto process =
      translation::TranslationProcess::spawn(program, std::move(cmd_tx), input::input_queue_bytes());
  if (!process) {
    diag::linef("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", program,
                process.error().message);
    return std::nullopt;
  }
  (void)(*process)->send(translation::ToBinary::init(endpoint, nodeid::machine_label().value_or("")));
  auto floor = std::make_shared<InjectFloor>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto [job_tx, job_rx] = session::make_queue<std::string>(session::UNBOUNDED);
  // The worker takes the shared parts and not the handle itself: a reference to the handle would
  // keep the job queue's sender alive, and the worker would never see the queue close.
  detached::start("inject worker",
                  [writer = std::move(writer), process = *process, floor, job_rx = std::move(job_rx),
                   cmd_rx = std::move(cmd_rx), faulted, stalled]() mutable {
                    inject_worker(std::move(writer), std::move(process), std::move(floor), std::move(job_rx),
                                  std::move(cmd_rx), std::move(faulted), std::move(stalled));
                  });
  return std::make_shared<TranslationHandle>(TranslationHandle{
      std::move(job_tx), std::move(floor), std::move(*process), std::move(faulted), std::move(stalled)});
}

}  // namespace kiv::inject
