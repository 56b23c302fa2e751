/*
 * Formats peer addresses through one shared text form, which endpoints and IPv4 keys reuse.
 */
#include "src/net/internal/peer_address.hpp"

#include <algorithm>

#include "src/base/ip.hpp"

namespace brimoth::net::detail {

std::string AddressText(const boost::asio::ip::address& a) {
  std::string text = a.to_string();
  auto ip = ParseIP(text);
  return ip ? ip->Unmap().String() : text;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::string ip = AddressText(ep.address());
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

std::string AddressKey(const boost::asio::ip::address& a) {
  // Mapped addresses all share a zero upper half; cut to /64, every IPv4 client would fall under
  // one key.
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    auto bytes = a.to_v6().to_bytes();
    // Zeroes the low 64 bits: 2001:db8::1 and 2001:db8::2 share 2001:db8::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return AddressText(a);
}

}  // namespace brimoth::net::detail
