#include "daemon/nethost/admission.hpp"

namespace kiv::nethost {

namespace {

void decrement(std::map<std::string, std::size_t>& counts, const std::string& addr) {
  auto it = counts.find(addr);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

bool AdmissionBook::begin(const std::string& addr) {
  if (pending_ >= bounds_.pending) return false;
  auto& n = pending_by_addr_[addr];
  if (n >= bounds_.pending_per_addr) {
    if (n == 0) pending_by_addr_.erase(addr);
    return false;
  }
  ++n;
  ++pending_;
  return true;
}

void AdmissionBook::end(const std::string& addr) {
  if (pending_by_addr_.count(addr) == 0) return;
  decrement(pending_by_addr_, addr);
  --pending_;
}

bool AdmissionBook::admit(const std::string& addr) {
  auto& n = admitted_by_addr_[addr];
  if (n >= bounds_.conns_per_addr) {
    if (n == 0) admitted_by_addr_.erase(addr);
    return false;
  }
  ++n;
  return true;
}

void AdmissionBook::leave(const std::string& addr) {
  decrement(admitted_by_addr_, addr);
}

std::size_t AdmissionBook::admitted(const std::string& addr) const {
  auto it = admitted_by_addr_.find(addr);
  return it == admitted_by_addr_.end() ? 0 : it->second;
}

}  // namespace kiv::nethost
