#include "daemon/session/input_queue.hpp"

#include <charconv>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/session/detached.hpp"
#include "platform/env.hpp"
#include "platform/thread_annotations.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace kiv::input {

namespace detail {

// Shared by the InputWriter and its thread.
struct InputQueue {
  explicit InputQueue(InputLimits l) : limits(l) {}
  const InputLimits limits;
  Mutex mu;
  CondVar cv;
  std::deque<Bytes> chunks KIV_GUARDED_BY(mu);
  std::size_t queued KIV_GUARDED_BY(mu) = 0;     // bytes in `chunks`
  std::size_t in_flight KIV_GUARDED_BY(mu) = 0;  // bytes of the chunk being written
  bool stopped KIV_GUARDED_BY(mu) = false;
};

}  // namespace detail

namespace {

using detail::InputQueue;

void input_writer_loop(InputQueue& q, const PtyWrite& write) {
  for (;;) {
    Bytes chunk;
    {
      MutexLock lock(q.mu);
      while (q.chunks.empty() && !q.stopped) q.cv.wait(q.mu);
      if (q.stopped) return;
      chunk = std::move(q.chunks.front());
      q.chunks.pop_front();
      q.queued -= chunk.size();
      q.in_flight = chunk.size();
    }
    broker::wedge_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk.size()));
    write(chunk);
    MutexLock lock(q.mu);
    q.in_flight = 0;
  }
}

std::size_t parse_positive(const std::optional<std::string>& value, std::size_t fallback) {
  if (!value) return fallback;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t n = 0;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return fallback;
  return n;
}

}  // namespace

std::size_t parse_queue_depth(const std::optional<std::string>& value) {
  return parse_positive(value, DEFAULT_INPUT_QUEUE_DEPTH);
}

std::size_t input_queue_depth() {
  return parse_queue_depth(env::get_utf8("KIV_INPUT_QUEUE_DEPTH"));
}

std::size_t parse_queue_bytes(const std::optional<std::string>& value) {
  return parse_positive(value, DEFAULT_INPUT_QUEUE_BYTES);
}

std::size_t input_queue_bytes() {
  return parse_queue_bytes(env::get_utf8("KIV_INPUT_QUEUE_BYTES"));
}

InputLimits input_limits() {
  return InputLimits{input_queue_depth(), input_queue_bytes()};
}

InputWriter::InputWriter(std::shared_ptr<detail::InputQueue> queue, std::string endpoint,
                         std::function<void()> interrupt)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)), interrupt_(std::move(interrupt)) {}

InputWriter::~InputWriter() {
  stop();
}

InputWriterRef InputWriter::create(const pty::PtySessionRef& pty, std::string endpoint) {
  // The interrupt holds the terminal weakly: only the thread keeps it open, and only until it ends.
  return start([pty](std::span<const std::uint8_t> bytes) { (void)pty->write(bytes); }, std::move(endpoint),
               input_limits(),
               [weak = std::weak_ptr<pty::PtySession>(pty)] {
                 if (auto p = weak.lock()) p->close_input();
               });
}

InputWriterRef InputWriter::start(PtyWrite write, std::string endpoint, InputLimits limits,
                                  std::function<void()> interrupt) {
  auto q = std::make_shared<InputQueue>(limits);
  detached::start("input writer",
                  [q, write = std::move(write)]() mutable { input_writer_loop(*q, std::move(write)); });
  return std::make_shared<InputWriter>(std::move(q), std::move(endpoint), std::move(interrupt));
}

session::Offer InputWriter::offer(std::span<const std::uint8_t> bytes) {
  session::Offer r = session::Offer::Accepted;
  {
    InputQueue& q = *queue_;
    MutexLock lock(q.mu);
    const std::size_t held = q.queued + q.in_flight;
    if (q.stopped) {
      r = session::Offer::Closed;
    } else if (q.chunks.size() >= q.limits.depth || bytes.size() > q.limits.bytes ||
               held > q.limits.bytes - bytes.size()) {
      r = session::Offer::Full;
    } else {
      q.chunks.emplace_back(bytes.begin(), bytes.end());
      q.queued += bytes.size();
    }
  }
  if (r == session::Offer::Accepted) {
    queue_->cv.notify_one();
    note_backpressure(false);
  } else if (r == session::Offer::Full) {
    note_backpressure(true);
  }
  return r;
}

void InputWriter::note_backpressure(bool full) {
  if (backpressure_.load(std::memory_order_acquire) == full) return;
  // Transitions one at a time, so the record's last write is the flag's last change.
  MutexLock lock(publish_mu_);
  if (backpressure_.exchange(full, std::memory_order_acq_rel) != full)
    publish_input_backpressure(*this, full);
}

void InputWriter::stop() {
  std::deque<Bytes> dropped;
  {
    MutexLock lock(queue_->mu);
    if (queue_->stopped) return;
    queue_->stopped = true;
    dropped.swap(queue_->chunks);
    queue_->queued = 0;
  }
  queue_->cv.notify_all();
  if (interrupt_) interrupt_();
}

std::size_t InputWriter::queued_bytes() const {
  MutexLock lock(queue_->mu);
  return queue_->queued + queue_->in_flight;
}

bool write_input(InputWriter& writer, std::span<const std::uint8_t> bytes) {
  return writer.offer(bytes) == session::Offer::Accepted;
}

void publish_input_backpressure(const InputWriter& writer, bool flag) {
  if (writer.endpoint().empty()) return;
  auto dir = perch::mind_dir(writer.endpoint());
  if (!dir) return;
  (void)info::update_info_flag(*dir, flag);
}

}  // namespace kiv::input
