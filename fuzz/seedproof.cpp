// The seed-proof wire: the input is a message body from a peer. The decoder is exact (no trailing bytes,
// no second form of a message), so a body that decodes must be what its message encodes to, byte for byte.
#include "net/mesh/seedproof.hpp"
#include "check.hpp"
#include "proto/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::seedproof;
  const auto body = kiv::fuzz::as_bytes(data, size);
  auto msg = decode_seedproof_msg(body);
  if (!msg) return 0;
  const Bytes again = encode_seedproof_msg(*msg);
  FUZZ_CHECK(Bytes(body.begin(), body.end()) == again, kiv::identity::hex_encode(again));
  if (const auto* proofs = std::get_if<SeedProofMsg::Proofs>(&msg->v)) {
    FUZZ_CHECK(proofs->entries.size() <= MAX_PROOF_ENTRIES);
  }
  return 0;
}
