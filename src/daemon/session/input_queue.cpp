/*
 * Carries input chunks from many callers to one terminal through a bounded queue and a single
 * detached thread. An offer copies the bytes and does not wait for room; the thread takes the
 * chunks in turn and hands each to the write function until the queue gives no more. An atomic
 * flag remembers that an offer found the queue full, and only a change of that flag is published
 * to the session's info record.
 */
#include "daemon/session/input_queue.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/session/detached.hpp"
#include "platform/env.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace kiv::input {

namespace {

void input_writer_loop(session::Receiver<Bytes> rx, const PtyWrite& write) {
  while (auto chunk = rx.recv()) {
    broker::wedge_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
    write(*chunk);
  }
}

}  // namespace

std::size_t parse_queue_depth(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_INPUT_QUEUE_DEPTH;
  std::string_view digits = *value;
  // std::from_chars accepts no leading plus, so one is removed here; a second one fails the digit
  // check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t n = 0;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return DEFAULT_INPUT_QUEUE_DEPTH;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "+64" gives 64, while "64k" stops before its end, "0" is no usable depth and a number too
  // large for size_t sets ec, so these three give the default.
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return DEFAULT_INPUT_QUEUE_DEPTH;
  return n;
}

std::size_t input_queue_depth() {
  return parse_queue_depth(env::get_utf8("KIV_INPUT_QUEUE_DEPTH"));
}

InputWriter::InputWriter(session::Sender<Bytes> queue, std::string endpoint)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

InputWriterRef InputWriter::create(pty::PtySessionRef pty, std::string endpoint) {
  // The lambda owns a reference to the pty, so the pty lives at least as long as the writer thread
  // that uses it.
  return start([pty = std::move(pty)](std::span<const std::uint8_t> bytes) { (void)pty->write(bytes); },
               std::move(endpoint), input_queue_depth());
}

InputWriterRef InputWriter::start(PtyWrite write, std::string endpoint, std::size_t depth) {
  auto [tx, rx] = session::make_queue<Bytes>(depth);
  detached::start("input writer", [rx = std::move(rx), write = std::move(write)]() mutable {
    input_writer_loop(std::move(rx), write);
  });
  return std::make_shared<InputWriter>(std::move(tx), std::move(endpoint));
}

session::Offer InputWriter::offer(std::span<const std::uint8_t> bytes) {
  const session::Offer r = queue_.try_send(Bytes(bytes.begin(), bytes.end()));
  if (r == session::Offer::Accepted) {
    // exchange returns the old value, so when several threads are accepted at once only the one
    // that found the flag set publishes the change.
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_input_backpressure(*this, false);
  } else if (r == session::Offer::Full) {
    if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_input_backpressure(*this, true);
  }
  return r;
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
