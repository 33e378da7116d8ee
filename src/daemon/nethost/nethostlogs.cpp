#include "daemon/nethost/nethostlogs.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/diag.hpp"

namespace kiv::nethost {

std::atomic<std::uint64_t> TraceCounters::stream_appends{0};
std::atomic<std::uint64_t> TraceCounters::stream_append_wait_total_us{0};
std::atomic<std::uint64_t> TraceCounters::stream_append_wait_max_us{0};
std::atomic<std::uint64_t> TraceCounters::live_send_count{0};

namespace {

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

// ---- PresenceLog ----

void PresenceLog::emit(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  msg::NetPresenceEvent ev{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)};
  events_.push_back(ev);
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) (void)subscriber_->send(msg::net_presence_envelope(ev));
}

void PresenceLog::replay(ConnWriterRef writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const auto& ev : events_) {
    if (ev.seq >= from_seq) (void)subscriber_->send(msg::net_presence_envelope(ev));
  }
}

void PresenceLog::unsubscribe(const ConnWriterRef& writer) {
  if (subscriber_ == writer) subscriber_.reset();
}

// ---- StreamLog ----

void StreamLog::deliver_data(std::vector<std::uint8_t> bytes) {
  const std::uint64_t seq = next_seq_++;
  const bool trace = broker::wedge_trace_enabled();
  if (!subscriber_) {
    chunks_.emplace_back(seq, std::move(bytes));
    while (chunks_.size() > capacity_) chunks_.pop_front();
    if (trace) {
      diag::line(
          fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
    }
    return;
  }
  msg::write_net_stream_data_text(text_, stream_id_, seq, bytes);
  const bool ok = subscriber_->send_text(text_);
  chunks_.emplace_back(seq, std::move(bytes));
  while (chunks_.size() > capacity_) chunks_.pop_front();
  if (trace) {
    const std::uint64_t count = TraceCounters::live_send_count.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok) {
      diag::line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_,
                             seq, count, ok));
    }
  }
}

void StreamLog::deliver_eof() {
  finished_ = true;
  if (subscriber_) (void)subscriber_->send(msg::net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::replay(ConnWriterRef writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const auto& [seq, bytes] : chunks_) {
    if (seq < from_seq) continue;
    msg::write_net_stream_data_text(text_, stream_id_, seq, bytes);
    (void)subscriber_->send_text(text_);
  }
  if (finished_) (void)subscriber_->send(msg::net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::unsubscribe(const ConnWriterRef& writer) {
  if (subscriber_ == writer) subscriber_.reset();
}

void append_stream_chunk(LockedStreamLog& log, std::vector<std::uint8_t> bytes) {
  if (!broker::wedge_trace_enabled()) {
    MutexLock lk(log.mu);
    log.log.deliver_data(std::move(bytes));
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  MutexLock lk(log.mu);
  const std::uint64_t wait = micros_since(t0);
  TraceCounters::stream_appends.fetch_add(1);
  TraceCounters::stream_append_wait_total_us.fetch_add(wait);
  std::uint64_t max = TraceCounters::stream_append_wait_max_us.load();
  while (wait > max && !TraceCounters::stream_append_wait_max_us.compare_exchange_weak(max, wait)) {
  }
  log.log.deliver_data(std::move(bytes));
}

}  // namespace kiv::nethost
