/*
 * Drives one serve from the first request to its outcome. on_data collects lines until a request
 * is found, and answer then sorts its branches into denied and visible ones and asks for a bundle.
 * The driver's reply to on_bundled either ends the serve or starts the stream, in which on_read
 * numbers the chunks through offset_. The stream ends in on_read_end for a file of known size, or
 * in on_stream_end when the size is known only afterwards. denied_ and refs_ are kept across these
 * calls for the final record and the outcome.
 */
#include "net/servemachine.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "platform/base64.hpp"

namespace kiv::servemachine {

using sync::Chunk;
using sync::Deny;
using sync::Done;
using sync::Err;
using sync::Request;
using sync::SyncRecord;
using sync::SyncServeOutcome;

branchstore::BundleItem pull_item_with_have(std::string_view branch,
                                            const std::map<std::string, std::string>& have) {
  // Without an entry in have, known_tip stays empty, which marks a branch the requester named no
  // tip for.
  branchstore::BundleItem item{std::string(branch), std::nullopt};
  auto it = have.find(item.branch);
  if (it != have.end()) item.known_tip = it->second;
  return item;
}

ServeMachine::ServeMachine(std::string origin, const share::SyncGate& gate, const Limits& limits,
                           Clock::time_point now)
    : origin_(std::move(origin)),
      gate_(gate),
      limits_(limits),
      deadline_(now + limits.request_wait),
      lines_(limits.max_line) {}

std::vector<Action> ServeMachine::on_data(std::span<const std::uint8_t> bytes) {
  return on_data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<Action> ServeMachine::on_data(std::string_view bytes) {
  if (request_) return {};
  // The first request among the records counts, whatever came before it.
  lines_.each(bytes, [&](SyncRecord&& rec) {
    if (rec.is<Request>()) request_ = std::get<Request>(std::move(rec.value));
    return !request_;
  });
  // Comes before the overflow check, so a request that was read in full is answered whatever
  // follows it.
  if (request_) return answer();
  if (lines_.overflowed())
    return {Fail{
        IoError(IoErrorKind::InvalidData, fmt::format("sync line longer than {} bytes", lines_.max_line()))}};
  return {};
}

std::vector<Action> ServeMachine::on_eof() {
  // After a request the end of the requester's side is normal, since the request is sent with the
  // finish flag; the serve goes on.
  if (request_) return {};
  return {Send{"", false, true}, End{SyncServeOutcome{sync::Detached{}}}};
}

std::vector<Action> ServeMachine::on_timeout() {
  return {Fail{IoError(IoErrorKind::TimedOut,
                       fmt::format("no sync request within {}ms", limits_.request_wait.count()))}};
}

std::vector<Action> ServeMachine::answer() {
  sync_id_ = request_->sync_id;
  // Repeats go before anything is weighed: one name repeated a thousand times is one look-up.
  std::vector<std::string_view> names;
  // The views in names and seen point into request_->refs, which must not change while they are in
  // use.
  std::set<std::string_view> seen;
  for (const auto& ref : request_->refs) {
    if (seen.insert(ref).second) names.push_back(ref);
  }
  // Counted after repeats are dropped: with a limit of 2, the refs a, b, a pass and a, b, c are
  // refused.
  if (names.size() > limits_.max_refs) {
    const std::string text = fmt::format("request names more than {} branches", limits_.max_refs);
    return {Send{sync::encode_record(SyncRecord{Err{sync_id_, text}}), true},
            End{SyncServeOutcome{sync::Failed{text}}}};
  }
  std::vector<std::string> visible;
  for (const auto ref : names)
    (share::is_ref_visible(gate_, ref, origin_) ? visible : denied_).emplace_back(ref);
  std::vector<Action> out;
  if (!denied_.empty())
    out.push_back(Send{sync::encode_record(SyncRecord{Deny{sync_id_, denied_, sync::DENY_MESSAGE}})});
  Bundle b;
  // The bundle is asked for even when no branch is visible, so that case also goes on to
  // on_bundled.
  for (const auto& ref : visible) b.items.push_back(pull_item_with_have(ref, request_->have_tips));
  out.emplace_back(std::in_place_type<Bundle>, std::move(b));
  return out;
}

std::vector<Action> ServeMachine::on_bundled(const tl::expected<std::vector<std::string>, IoError>& bundled) {
  if (!bundled) {
    // The requester gets the text with a prefix, the outcome keeps it bare.
    const std::string& text = bundled.error().message;
    return {Send{sync::encode_record(SyncRecord{Err{sync_id_, "bundle failed: " + text}}), true},
            End{SyncServeOutcome{sync::Failed{text}}}};
  }
  // The store leaves out what the requester already holds; git makes no empty bundle.
  if (bundled->empty()) {
    return {Send{sync::encode_record(SyncRecord{Done{sync_id_, 0, {}}}), true},
            End{SyncServeOutcome{sync::UpToDate{denied_}}}};
  }
  refs_ = *bundled;
  return {Stream{}};
}

Send ServeMachine::on_read(std::span<const std::uint8_t> bytes) {
  // The record carries the offset before this read is added: reads of 4 and 3 bytes are sent at 0
  // and 4 and leave offset_ at 7.
  Send s{sync::encode_record(SyncRecord{Chunk{sync_id_, offset_, base64::b64_encode(bytes)}})};
  offset_ += bytes.size();
  return s;
}

std::vector<Action> ServeMachine::on_read_end() {
  if (offset_ != total_) {
    return {Fail{
        IoError(IoErrorKind::UnexpectedEof, fmt::format("bundle read {} of {} bytes", offset_, total_))}};
  }
  return {Send{sync::encode_record(SyncRecord{Done{sync_id_, total_, refs_}}), true},
          End{SyncServeOutcome{sync::Sent{total_, refs_, denied_}}}};
}

std::vector<Action> ServeMachine::on_stream_end(const tl::expected<void, IoError>& written) {
  // Chunks may already be out; passing the error to on_bundled ends the serve with the same Err
  // and Failed as a bundle that was never made.
  if (!written) return on_bundled(tl::unexpected(written.error()));
  // No size was announced, so the bytes read become the total, and the comparison in on_read_end
  // holds.
  total_ = offset_;
  return on_read_end();
}

}  // namespace kiv::servemachine
