// IPC frames and envelopes: the input is what a client writes on the socket. Every frame that decodes
// must re-encode to a frame that decodes to the same envelope; the hello check must never pass a frame
// that is not a hello of the expected role.
#include <algorithm>
#include <cstring>
#include <string>

#include "check.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/transport.hpp"

namespace {

using namespace kiv;

// The input as a socket, handing out at most `chunk` bytes a read so frames straddle reads.
class BytesReader final : public localsock::Reader {
 public:
  BytesReader(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  tl::expected<std::size_t, IoError> read_some(void* buf, std::size_t len) override {
    const std::size_t n = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class StringWriter final : public localsock::Writer {
 public:
  tl::expected<void, IoError> write_all(const void* buf, std::size_t len) override {
    out.append(static_cast<const char*>(buf), len);
    return {};
  }
  tl::expected<void, IoError> flush() override { return {}; }
  std::string out;
};

void check_round_trip(const frame::Envelope& env) {
  StringWriter w;
  auto wrote = codec::write_frame(w, env);
  if (!wrote) return;  // a payload text that is not UTF-8 cannot be written, and is refused as such
  BytesReader r(w.out, w.out.size());
  auto back = codec::read_frame(r);
  FUZZ_CHECK(back.has_value(), back.error().message);
  FUZZ_CHECK(*back == env, w.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The body alone, as the JSON layer reads it.
  if (auto env = frame::Envelope::from_json(text)) check_round_trip(*env);

  // The bytes as a stream of frames, read in chunks of 1..8 bytes chosen by the first byte.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 8;
  BytesReader stream(text, chunk);
  for (;;) {
    auto env = codec::read_frame(stream);
    if (!env) break;
    check_round_trip(*env);
  }

  for (auto role : {frame::Role::Broker, frame::Role::Brain}) {
    BytesReader first(text, text.size() + 1);
    auto hello = transport::accept_hello(first, role);
    if (!hello) continue;
    FUZZ_CHECK(hello->role == role);
    FUZZ_CHECK(hello->protocol_version >= frame::MIN_SUPPORTED_VERSION);
  }
  return 0;
}
