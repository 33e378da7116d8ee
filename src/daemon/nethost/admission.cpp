#include "daemon/nethost/admission.hpp"

namespace kiv::nethost {

namespace {

void decrement(std::map<std::string, std::size_t>& counts, const std::string& addr) {
  auto it = counts.find(addr);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& addr) {
  auto it = counts.find(addr);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string source_key(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v6() && addr.to_v6().is_loopback()) return asio::ip::address_v4::loopback().to_string();
  return addr.to_string();
}

std::optional<std::string_view> AdmissionBook::begin(const std::string& addr) {
  const std::size_t pending_here = count_of(pending_by_addr_, addr);
  if (pending_ >= bounds_.pending || pending_here >= bounds_.pending_per_addr) return TOO_MANY_PENDING;
  if (pending_here + count_of(admitted_by_addr_, addr) >= bounds_.conns_per_addr) return TOO_MANY_FROM_ADDR;
  ++pending_by_addr_[addr];
  ++pending_;
  return std::nullopt;
}

void AdmissionBook::end(const std::string& addr) {
  if (pending_by_addr_.count(addr) == 0) return;
  decrement(pending_by_addr_, addr);
  --pending_;
}

void AdmissionBook::admit(const std::string& addr) {
  if (pending_by_addr_.count(addr) == 0) return;
  end(addr);
  ++admitted_by_addr_[addr];
}

void AdmissionBook::leave(const std::string& addr) {
  decrement(admitted_by_addr_, addr);
}

std::size_t AdmissionBook::admitted(const std::string& addr) const {
  return count_of(admitted_by_addr_, addr);
}

}  // namespace kiv::nethost
