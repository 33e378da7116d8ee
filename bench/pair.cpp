// Pairing ceremony cost: 1,000 complete ceremonies (both sides) over the in-memory pipe on a one-worker
// runtime, against the least group work one side of SPAKE2 needs (one base-point multiplication, two
// variable-base multiplications and one point addition). Prints the CPU time of one side, the floor, the
// group work a side of the ceremony does, and the ratio of side to floor; the last line is
// "pair/spake2 floor per side: R".
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/pairing/ceremony.hpp"
#include "net/pairing/spake.hpp"
#include "net/pairing/transcript.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/init.hpp"

namespace {

using namespace kiv;
using namespace kiv::pairing;
using asio::experimental::awaitable_operators::operator&&;

constexpr int kCeremonies = 1000;
constexpr int kBatches = 5;
constexpr int kFloorRounds = 800;
constexpr std::uint64_t kNow = 1'700'000'015;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The mean CPU time of one round of SPAKE2 group work: one side's fresh scalar x (mixed with each
// round's result, so no round can be skipped), a password scalar w, and the protocol's M and N.
// `full`: the work a side of the ceremony does; otherwise the floor.
double group_round(bool full) {
  std::uint8_t x[32], w[32], pub[32], wm[32], t[32], wn[32], z[32], k[32];
  crypto_core_ed25519_scalar_random(x);
  crypto_core_ed25519_scalar_random(w);
  const auto& m = spake_point_m();
  const auto& n = spake_point_n();
  unsigned sink = 0;
  double start = cpu_seconds();
  for (int i = 0; i < kFloorRounds; ++i) {
    sink += static_cast<unsigned>(crypto_scalarmult_ed25519_base_noclamp(pub, x));
    sink += static_cast<unsigned>(crypto_scalarmult_ed25519_noclamp(wm, w, m.data()));
    sink += static_cast<unsigned>(crypto_core_ed25519_add(t, pub, wm));
    if (full) {
      sink += static_cast<unsigned>(crypto_scalarmult_ed25519_noclamp(wn, w, n.data()));
      sink += static_cast<unsigned>(crypto_core_ed25519_sub(z, t, wn));  // t stands for the peer's message
      sink += static_cast<unsigned>(crypto_scalarmult_ed25519_noclamp(k, x, z));
    } else {
      sink += static_cast<unsigned>(crypto_scalarmult_ed25519_noclamp(k, x, n.data()));
    }
    x[0] ^= k[0];
  }
  double per = (cpu_seconds() - start) / kFloorRounds;
  if (sink == 12345) std::puts("");
  return per;
}

// The floor: x·G, w·M, x·(S − w·N) as two variable-base multiplications, and the addition of the
// blinded message.
double floor_per_side() {
  return group_round(false);
}

// What a side of the ceremony does: SPAKE2 with distinct M and N also takes w·N and the subtraction,
// and libsodium checks every point it multiplies for the prime-order subgroup, the fixed M and N too.
double group_work_per_side() {
  return group_round(true);
}

}  // namespace

int main() {
  platform::init();
  auto rt = asyncrt::Runtime::start(1, "kiv-bench-pair");
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().message.c_str());
    return 1;
  }
  auto responder_key = identity::generate_signing_key();
  auto joiner_key = identity::generate_signing_key();
  TotpSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  subnet::SubnetStore responder_subnets;
  (void)responder_subnets.push_record("lab", seed, 3);
  roster::RosterStore responder_roster;
  responder_roster.record_member("lab", identity::pubkey_hex(responder_key.public_key()), "member", "",
                                 std::nullopt, "1700000000", 1);
  RateLimiter limiter;
  const std::string code = totp_code(seed, kNow / 30);

  // The machine is shared: the ceremonies run in batches interleaved with floor rounds, and each figure
  // is the least batch mean, which is the one least disturbed by other load.
  int failures = 0;
  double ceremony = 1e9;
  double floor = 1e9;
  double group = 1e9;
  for (int batch = 0; batch < kBatches; ++batch) {
    // A whole batch is one task on the worker: the measuring thread hands over and wakes once per batch,
    // so the figure is the ceremonies' own work, not thread switches between it and the worker.
    auto run_batch = [&]() -> asio::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kCeremonies / kBatches; ++i) {
        auto [a, b] = asyncduplex::pipe();
        DuplexPairConn ci(std::move(a), responder_key.public_key());
        DuplexPairConn cr(std::move(b), joiner_key.public_key());
        subnet::SubnetStore joiner_subnets;
        roster::RosterStore joiner_roster;
        auto r = co_await (accept_pairing(cr, responder_key.public_key(), responder_subnets, responder_roster,
                                          limiter, kNow) &&
                           run_initiator(ci, joiner_key.public_key(), "lab", code, joiner_subnets,
                                         joiner_roster, kNow, 0, std::nullopt));
        if (!std::get<0>(r).has_value() || !std::get<1>(r).has_value()) ++failed;
      }
      co_return failed;
    };
    double start = cpu_seconds();
    failures += (*rt)->block_on(run_batch());
    ceremony = std::min(ceremony, (cpu_seconds() - start) / (kCeremonies / kBatches));
    floor = std::min(floor, floor_per_side());
    group = std::min(group, group_work_per_side());
  }
  if (failures != 0) {
    std::fprintf(stderr, "%d ceremonies failed\n", failures);
    return 1;
  }
  double side = ceremony / 2;
  std::printf("pair/ceremony cpu per ceremony: %.1f us (%d ceremonies, both sides)\n", ceremony * 1e6,
              kCeremonies);
  std::printf("pair/ceremony cpu per side: %.1f us\n", side * 1e6);
  std::printf("pair/spake2 floor per side: %.1f us (1 base mult, 2 variable mults, 1 add)\n", floor * 1e6);
  std::printf(
      "pair/spake2 group work per side: %.1f us (1 base mult, 3 variable mults, 1 add, 1 sub), "
      "%.2f of the floor\n",
      group * 1e6, group / floor);
  std::printf("pair/spake2 floor per side: %.2f\n", side / floor);
  return 0;
}
