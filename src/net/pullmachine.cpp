/*
 * Turns the records of one pull's answer into actions for the driver and decides when the pull is
 * over. Raw bytes pass through lines_ into handle, while on_record feeds it a ready record; each
 * call returns its own list of actions. extent_ ties the chunks together: a non-empty chunk is
 * checked against it and may raise it, and Done compares it with the announced total. Every ending
 * goes through end, which sets ended_; from then on on_data, on_record and on_eof return an empty
 * list.
 */
#include "net/pullmachine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kiv::pullmachine {

using sync::Chunk;
using sync::Deny;
using sync::Done;
using sync::Err;
using sync::Request;
using sync::SyncRecord;

namespace {

IoError invalid(std::string text) {
  return IoError(IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

// Members are initialised in the order the class declares them, so requested_ must be filled from
// refs_: the parameter refs has already been moved from by then. refs_ keeps order and repeats for
// the request, requested_ answers membership checks.
PullMachine::PullMachine(std::string sync_id, std::vector<std::string> refs,
                         std::map<std::string, std::string> have_tips, const Limits& limits,
                         Clock::time_point now)
    : sync_id_(std::move(sync_id)),
      refs_(std::move(refs)),
      requested_(refs_.begin(), refs_.end()),
      have_tips_(std::move(have_tips)),
      limits_(limits),
      lines_(limits.max_line),
      last_progress_(now) {}

std::string PullMachine::request_line() const {
  return sync::encode_record(SyncRecord{Request{sync_id_, refs_, have_tips_}});
}

std::vector<Action> PullMachine::on_data(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  return on_data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), now);
}

std::vector<Action> PullMachine::on_data(std::string_view bytes, Clock::time_point now) {
  std::vector<Action> out;
  if (ended_) return out;
  // One record at a time, so a flood of records in one delivery is never held as a whole.
  lines_.each(bytes, [&](SyncRecord&& rec) {
    handle(rec, now, out);
    // handle does not look at ended_ itself, so this result is what stops the records that follow
    // an ending one in the same delivery.
    return !ended_;
  });
  // Checked after the complete records were handled, so actions from records ahead of the overlong
  // line stay in the list, before the Fail.
  if (!ended_ && lines_.overflowed())
    end(Fail{invalid(fmt::format("sync line longer than {} bytes", lines_.max_line()))}, out);
  return out;
}

std::vector<Action> PullMachine::on_record(const SyncRecord& record, Clock::time_point now) {
  std::vector<Action> out;
  if (!ended_) handle(record, now, out);
  return out;
}

std::vector<Action> PullMachine::on_eof() {
  std::vector<Action> out;
  if (!ended_) end(Fail{IoError(IoErrorKind::UnexpectedEof, "stream ended before Done")}, out);
  return out;
}

template <class T>
void PullMachine::end(T action, std::vector<Action>& out) {
  ended_ = true;
  out.emplace_back(std::in_place_type<T>, std::move(action));
}

void PullMachine::handle(const SyncRecord& rec, Clock::time_point now, std::vector<Action>& out) {
  if (rec.sync_id() != sync_id_ || rec.is<Request>()) return;
  if (rec.is<Deny>()) {
    const auto& d = rec.as<Deny>();
    // The bound covers all denials together: of 3 refs, a first denial naming 2 leaves room for 1.
    // This check also keeps denied no longer than refs_, so the subtraction does not wrap.
    if (d.refs.size() > refs_.size() - report_.denied.size())
      return end(Fail{invalid("deny names more branches than were asked for")}, out);
    // All names are checked before any is stored, so a refused denial adds nothing to the report.
    for (const auto& ref : d.refs) {
      if (!requested_.count(ref))
        return end(Fail{invalid("deny names a branch that was not asked for: " + quote::debug_str(ref))},
                   out);
    }
    report_.denied.insert(report_.denied.end(), d.refs.begin(), d.refs.end());
  } else if (rec.is<Chunk>()) {
    const auto& c = rec.as<Chunk>();
    auto bytes = base64::b64_decode(c.data_b64);
    if (!bytes) return end(Fail{invalid("chunk data_b64: " + bytes.error().to_string())}, out);
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With a limit of 100, offset 90 and 20 bytes fail because 20 > 10.
    if (c.offset > limits_.max_bundle_bytes || bytes->size() > limits_.max_bundle_bytes - c.offset) {
      return end(Fail{invalid(fmt::format("chunk at offset {} with {} bytes runs past the {}-byte limit",
                                          c.offset, bytes->size(), limits_.max_bundle_bytes))},
                 out);
    }
    // Bytes past a hole would count as progress while the bundle stays unusable: chunks come in order,
    // each starting within what is held. An empty write leaves the file's size as it is.
    if (!bytes->empty() && c.offset > extent_) {
      return end(
          Fail{invalid(fmt::format("chunk at offset {} leaves a gap after {} bytes", c.offset, extent_))},
          out);
    }
    // With 10 bytes held, 8 bytes at offset 6 raise the extent to 14, while 5 bytes sent again at
    // offset 0 leave it at 10.
    if (!bytes->empty()) extent_ = std::max(extent_, c.offset + bytes->size());
    // New bytes add up over several chunks: with a threshold of 100, an extent of 60 changes
    // nothing, and 110 restarts the idle bound and counts on from 110.
    if (extent_ - extent_at_progress_ >= limits_.progress_bytes) {
      extent_at_progress_ = extent_;
      last_progress_ = now;
    }
    out.emplace_back(std::in_place_type<WriteChunk>, WriteChunk{c.offset, std::move(*bytes)});
  } else if (rec.is<Err>()) {
    end(Fail{IoError::other("sync refused: " + rec.as<Err>().message)}, out);
  } else if (rec.is<Done>()) {
    const auto& done = rec.as<Done>();
    if (done.total == 0) return end(Finish{}, out);
    // The file was emptied when the pull began, so its size is the furthest chunk's end.
    if (extent_ != done.total) {
      return end(Fail{IoError(IoErrorKind::UnexpectedEof,
                              fmt::format("bundle incomplete: {} of {} bytes", extent_, done.total))},
                 out);
    }
    // Only what was both asked for and named reaches the import.
    Import imp;
    // An unrequested name is reported here rather than failing the pull as in a denial. If a and b
    // were asked for and Done names b and c, then b is imported and c is listed as unrequested.
    for (const auto& ref : done.refs) {
      if (requested_.count(ref)) {
        imp.wanted.insert(ref);
        imp.merge.push_back(ref);
      } else {
        report_.unrequested.push_back(ref);
      }
    }
    end(std::move(imp), out);
  }
}

}  // namespace kiv::pullmachine
