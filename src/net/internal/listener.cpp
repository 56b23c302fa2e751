// The listening socket: opened here, then handed to a Server, which accepts on it.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "src/net/internal/peer_address.hpp"
#include "src/net/server.hpp"

namespace brimoth::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::EndpointText;

// Every failure comes back as a failed Result, with all the socket work done synchronously in
// here. The local io_context is never run; it only gives the resolver and acceptor something to
// belong to.
Result<Listener> Listener::Listen(std::string_view host, std::uint16_t port) {
  try {
    asio::io_context io;
    tcp::endpoint ep;
    error_code ec;
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // The wildcard, given or implied, takes IPv4 clients too (as IPv4-mapped peers).
    bool any = h.empty() || h == "::";
    if (any) h = "::";
    auto addr = asio::ip::make_address(h, ec);
    // Text that is no literal address is taken as a name and looked up, blocking the caller; only
    // the first endpoint found is tried.
    if (ec) {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(h, std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(Error::New("resolve " + h + ": " + (ec ? ec.message() : "no address")));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, port);
    }
    tcp::acceptor acc(io);
    auto open_bind = [&](const tcp::endpoint& e) -> error_code {
      error_code err;
      acc.open(e.protocol(), err);
      if (err) return err;
      acc.set_option(asio::socket_base::reuse_address(true), err);
      // Has to be set before the bind: false for the wildcard, so IPv4 peers are accepted, true
      // for a specific address such as ::1.
      if (e.address().is_v6()) acc.set_option(asio::ip::v6_only(!any), err);
      acc.bind(e, err);
      if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
      // Closed again so that the IPv4 attempt can open the same acceptor, which refuses to open
      // twice.
      if (err) acc.close();
      return err;
    };
    ec = open_bind(ep);
    if (ec && any) {  // no IPv6 on this machine: every IPv4 address instead
      ep = tcp::endpoint(tcp::v4(), port);
      ec = open_bind(ep);
    }
    if (ec) return Fail(Error::New(ec.message()));
    // Asked of the socket, since port 0 makes the system pick one at the bind.
    tcp::endpoint local = acc.local_endpoint(ec);
    if (ec) return Fail(Error::New(ec.message()));
    // Detaches the descriptor, which the acceptor's destructor would otherwise close on return;
    // the Listener owns it from here.
    int fd = acc.release(ec);
    if (ec) return Fail(Error::New(ec.message()));
    return Listener(fd, EndpointText(local), local.port());
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Result<Listener> Listener::Listen(std::string_view address) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port 8080, and ":80" gives an
  // empty host, the wildcard.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("missing port in address"));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  // Five digits reach at most 99999, so the sum below cannot overflow; 65536 to 99999 fail the
  // range check after it.
  if (port_text.empty() || port_text.size() > 5) return Fail(Error::New("invalid port"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Fail(Error::New("invalid port"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(Error::New("invalid port"));
  return Listen(address.substr(0, colon), static_cast<std::uint16_t>(port));
}

// The source is left with -1, so its destructor closes nothing.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(std::move(other.local_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::move(other.local_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller must close the descriptor from now on; Close and the destructor then do nothing.
int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace brimoth::net
