// How the server writes a peer's address (internal to src/net): the one canonical text of an
// address, as everything else in the system writes addresses (IPv4-mapped IPv6 shown as IPv4),
// and the key a client's connections count under in the per-address bounds.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace brimoth::net::detail {

// "192.0.2.1", "2001:db8::1".
std::string AddressText(const boost::asio::ip::address& a);
// "192.0.2.1:80", "[2001:db8::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// The address, and for IPv6 its /64, which one host commonly holds whole ("2001:db8::/64").
std::string AddressKey(const boost::asio::ip::address& a);

}  // namespace brimoth::net::detail
