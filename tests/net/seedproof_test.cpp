// Seed-proof messages, the shared cursor, HMAC/HKDF against the RFC vectors, mesh keys and proof MACs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/mesh/hkdf.hpp"
#include "net/mesh/seedproof.hpp"
#include "platform/bytes.hpp"

namespace kiv::seedproof {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  return identity::hex_encode(b);
}
// The upper end is left out: range(1, 26) gives the 25 bytes 1 to 25.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes fill(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  // The last key is 131 bytes, longer than the 64-byte block of SHA-256, so it takes the path
  // where the key is hashed before use; the shorter keys are padded instead.
  const Case cases[] = {
      {fill(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {fill(20, 0xaa), fill(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range(1, 26), fill(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {fill(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hkdf::hmac_sha256(c.key, c.data)), c.mac);
  // Split input is the same MAC as the whole.
  const Bytes a = text("what do ya "), b = text("want for nothing?");
  // The spans view a and b without owning them, so both must outlive the call. The parts are
  // hashed as one run with nothing between them, which is why the result must equal the MAC of the
  // whole text.
  const std::span<const std::uint8_t> parts[] = {a, b};
  EXPECT_EQ(hex(hkdf::hmac_sha256(text("Jefe"), parts)), cases[1].mac);
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t len;
    const char* prk;
    const char* okm;
  };
  // The 82-byte case needs two full 32-byte blocks and part of a third, so it covers both the
  // chaining of blocks and the cut at the end. The last case leaves salt and info empty.
  const Case cases[] = {
      {fill(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {fill(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The struct lists ikm first but the functions take the salt first, and a swap would still
    // compile. Testing prk apart from okm shows whether extract or expand went wrong.
    EXPECT_EQ(hex(hkdf::extract(c.salt, c.ikm)), c.prk);
    auto okm = hkdf::hkdf_sha256(c.salt, c.ikm, c.info, c.len);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(*okm), c.okm);
  }
  const auto prk = hkdf::extract({}, fill(22, 0x0b));
  // Output comes in 32-byte blocks numbered by a single byte starting at 1, so 255 * 32 = 8,160
  // bytes is the most there can be. One byte more must be refused, or the counter would wrap.
  EXPECT_TRUE(hkdf::expand(prk, {}, 255 * 32));
  EXPECT_FALSE(hkdf::expand(prk, {}, 255 * 32 + 1));
}

const Bytes NONCE = fill(32, 0x11);
const Bytes MAC = fill(32, 0x22);

TEST(SeedProofWire, EncodesTheExactBodies) {
  Nonce n{};
  std::copy(NONCE.begin(), NONCE.end(), n.begin());
  Mac m{};
  std::copy(MAC.begin(), MAC.end(), m.begin());
  struct Case {
    SeedProofMsg msg;
    Bytes body;
  };
  // An Offer is tag 2, the 32-byte nonce, a four-byte count and then the names with their own
  // lengths: "ab" and "" give count 2, length 2, a, b, length 0. A Proofs entry is an eight-byte
  // number followed by a 32-byte MAC. The two reserved messages hold no data but are written with
  // 32 zero bytes.
  const Case cases[] = {
      {{SeedProofMsg::Offer{n, {}}}, cat({{2}, NONCE, {0, 0, 0, 0}})},
      {{SeedProofMsg::Offer{n, {"ab", ""}}},
       cat({{2}, NONCE, {0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}})},
      {{SeedProofMsg::Proofs{}}, {3, 0, 0, 0, 0}},
      {{SeedProofMsg::Proofs{{{5, m}}}}, cat({{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}, MAC})},
      {{SeedProofMsg::Reserved0{}}, cat({{0}, fill(32, 0)})},
      {{SeedProofMsg::Reserved1{}}, cat({{1}, fill(32, 0)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_seedproof_msg(c.msg), c.body);
    auto back = decode_seedproof_msg(c.body);
    ASSERT_TRUE(back) << hex(c.body);
    EXPECT_EQ(*back, c.msg);
  }
  EXPECT_EQ(encode_seedproof_msg(cases[0].msg).size(), 37u);
}

TEST(SeedProofWire, RefusesMalformedBodies) {
  // Eight bytes and a 32-byte MAC make 40, so the 39-byte entry below is one short.
  const Bytes entry = cat({fill(8, 0), MAC});
  // A body must be used up exactly, so a stray byte after the last name or entry is refused. Three
  // entries are refused although the bytes agree with the count. A count of 0xffffffff with no
  // names behind it must fail on the missing data.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"unknown tag", cat({{4}, fill(32, 0)})},
      {"reserved0 short", cat({{0}, fill(31, 0)})},
      {"reserved1 long", cat({{1}, fill(33, 0)})},
      {"offer without count", cat({{2}, NONCE, {0, 0, 0}})},
      {"offer ends inside a name", cat({{2}, NONCE, {0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}})},
      {"offer ends inside a length", cat({{2}, NONCE, {0, 0, 0, 1, 0, 0}})},
      {"offer trailing byte", cat({{2}, NONCE, {0, 0, 0, 1, 0, 0, 0, 1, 'a', 'x'}})},
      {"offer invalid utf-8", cat({{2}, NONCE, {0, 0, 0, 1, 0, 0, 0, 1, 0xff}})},
      {"offer count beyond names", cat({{2}, NONCE, {0xff, 0xff, 0xff, 0xff}})},
      {"proofs three entries", cat({{3, 0, 0, 0, 3}, entry, entry, entry})},
      {"proofs short entry", cat({{3, 0, 0, 0, 1}, fill(39, 0)})},
      {"proofs trailing byte", cat({{3, 0, 0, 0, 1}, entry, {0}})},
      {"proofs without count", {3, 0, 0}},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(decode_seedproof_msg(body)) << name;
}

TEST(ByteCursor, ReadsBigEndianFieldsAndStopsShort) {
  Bytes b;
  put_u32(b, 0x01020304);
  put_u64(b, 0x05060708090a0b0cULL);
  // The accented letter takes two bytes in UTF-8, so the length written is 3, not 2.
  put_lp(b, std::string_view("hé"));
  ByteCursor c(b);
  EXPECT_EQ(c.read_u32(), 0x01020304u);
  EXPECT_EQ(c.read_u64(), 0x05060708090a0b0cULL);
  EXPECT_EQ(c.read_string(), "hé");
  EXPECT_TRUE(c.at_end());
  EXPECT_FALSE(c.read_u32());
  const Bytes lying = {0, 0, 0, 5, 'a'};
  ByteCursor l(lying);
  EXPECT_FALSE(l.read_bytes());
  // 0xc3 opens a two-byte UTF-8 sequence that does not continue. The length is right, so it is the
  // text check that must refuse this.
  const Bytes bad = {0, 0, 0, 1, 0xc3};
  EXPECT_FALSE(ByteCursor(bad).read_string());
}

// The signing keys are generated for each object, so tests compare proofs with one another and
// hold no fixed MAC. The nonces are filled with different bytes; if they were equal, swapping them
// would change nothing.
struct Keys {
  identity::SigningKey d = identity::generate_signing_key();
  identity::SigningKey a = identity::generate_signing_key();
  Nonce dn{}, an{};
  Keys() {
    dn.fill(1);
    an.fill(2);
  }
  ProofContext ctx(const Bytes& seed, std::string subnet, std::uint64_t epoch) const {
    return ProofContext::make(seed, std::move(subnet), epoch, d.public_key(), a.public_key(), dn, an);
  }
};

TEST(SeedProofKeys, MeshKeyBindsSeedSubnetAndEpoch) {
  const Bytes seed = fill(20, 7);
  // The inequalities below change one input at a time from this call, so each shows that the
  // changed input alone alters the key.
  const auto mk = derive_mesh_key(seed, "lab", 3);
  EXPECT_EQ(mk, derive_mesh_key(seed, "lab", 3));
  EXPECT_NE(mk, derive_mesh_key(seed, "lab2", 3));
  EXPECT_NE(mk, derive_mesh_key(seed, "lab", 4));
  EXPECT_NE(mk, derive_mesh_key(fill(20, 8), "lab", 3));
  // The subnet's length is part of the info, so a name cannot borrow bytes from the epoch.
  EXPECT_NE(derive_mesh_key(seed, std::string("a\0", 2), 0), derive_mesh_key(seed, "a", 0));
}

TEST(SeedProofKeys, ProofBindsRoleKeysAndNonces) {
  Keys k;
  const Bytes seed = fill(20, 9);
  const ProofContext ctx = k.ctx(seed, "lab", 1);
  const Mac mac = seed_proof(ctx, ctx.mk, Role::Dialer);
  EXPECT_TRUE(verify_seed_proof(ctx, ctx.mk, Role::Dialer, mac));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.mk, Role::Acceptor, mac)) << "a proof sent back to its maker";
  // The 31 bytes are a correct prefix, which a comparison over the shorter length would accept.
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.mk, Role::Dialer, std::span<const std::uint8_t>(mac).first(31)));

  ProofContext swapped_keys = ctx;
  // The copies keep the same mk, so a different proof must come from the swapped or changed field
  // and not from another key.
  std::swap(swapped_keys.dialer_key, swapped_keys.acceptor_key);
  ProofContext swapped_nonces = ctx;
  std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
  ProofContext fresh = ctx;
  fresh.acceptor_nonce.fill(3);
  for (const ProofContext* other : {&swapped_keys, &swapped_nonces, &fresh}) {
    EXPECT_NE(seed_proof(*other, other->mk, Role::Dialer), mac);
    EXPECT_FALSE(verify_seed_proof(*other, other->mk, Role::Dialer, mac));
  }
  EXPECT_EQ(role_name(Role::Dialer), "dialer");
  EXPECT_EQ(role_name(Role::Acceptor), "acceptor");
}

}  // namespace
}  // namespace kiv::seedproof
