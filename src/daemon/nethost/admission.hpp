// The network host's bounds on incoming connections by source address: connections still proving
// membership (or still in their pairing opening), in all and per address, and registered connections
// per address. Logic only: the host asks before it goes on and tells when a connection leaves.
//
// Thread-safety: none; the host holds its admission mutex around every call.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace kiv::nethost {

struct AdmissionBounds {
  std::size_t pending = 64;          // connections not yet admitted, in all
  std::size_t pending_per_addr = 8;  // the same from one source address
  std::size_t conns_per_addr = 32;   // admitted connections from one source address
};

class AdmissionBook {
 public:
  explicit AdmissionBook(AdmissionBounds bounds) : bounds_(bounds) {}

  // A connection from `addr` starts proving itself; false (nothing counted) when a bound is reached.
  bool begin(const std::string& addr);
  // Its proof ended, whatever the outcome.
  void end(const std::string& addr);
  // A proven connection from `addr` is registered; false (nothing counted) past the per-address bound.
  bool admit(const std::string& addr);
  // A registered connection from `addr` left.
  void leave(const std::string& addr);

  std::size_t pending() const { return pending_; }
  std::size_t admitted(const std::string& addr) const;

 private:
  AdmissionBounds bounds_;
  std::size_t pending_ = 0;
  std::map<std::string, std::size_t> pending_by_addr_;
  std::map<std::string, std::size_t> admitted_by_addr_;
};

}  // namespace kiv::nethost
