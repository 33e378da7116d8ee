// A home directory of the test's own: KIV_HOME points at a fresh directory for the test's lifetime, so
// node keys and epoch counters written by one test never reach another. The home is read afresh on every
// call, so setting it before the test's first use is enough.
#pragma once

#include <cstdlib>
#include <string>

#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {

class OwnHome {
 public:
  OwnHome() {
    const char* old = std::getenv("KIV_HOME");
    if (old != nullptr) old_ = old;
    ::setenv("KIV_HOME", dir_.path().c_str(), 1);
  }
  ~OwnHome() { ::setenv("KIV_HOME", old_.c_str(), 1); }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

  // Writes a node key for this home and returns the node id.
  std::string write_node_key() {
    auto key = identity::generate_signing_key();
    EXPECT_TRUE(atomic::create_dir_all(perch::identity_dir()));
    write_file(perch::node_key_path(), identity::hex_encode(identity::secret_bytes(key)));
    return identity::pubkey_hex(identity::verifying_key(key));
  }

 private:
  TempDir dir_{"kiv-live-home"};
  std::string old_;
};

}  // namespace kiv::test
