// A connection taken over from the server as its bare socket and parsed upgrade request, for
// the load drivers that measure a WebSocket served directly on the library beneath
// net::WebSocket. It includes Beast, which only src/net and the load drivers may see; being a
// test helper, nothing but tests and benchmarks links it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>

#include "src/net/http.hpp"

namespace brimoth::net {
namespace detail {
class UpgradedConn;
}  // namespace detail

namespace testing {

// Holds the connection, and with it the connection's place in the server's bounds and the I/O
// context its socket runs on, for as long as it lives. Not thread-safe: one coroutine uses it.
class RawConnection {
 public:
  explicit RawConnection(std::unique_ptr<detail::UpgradedConn> conn);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The socket; its executor is the connection's strand. Move it into a stream to serve it.
  boost::asio::ip::tcp::socket& Socket();
  // The upgrade request as the server parsed it.
  const boost::beast::http::request<boost::beast::http::empty_body>& Request() const;

 private:
  std::unique_ptr<detail::UpgradedConn> conn_;
};

// Takes over the connection of the request `w` answers. Null when the writer has none to hand
// over or it is not the server's; a connection taken but not the server's is closed.
std::unique_ptr<RawConnection> TakeRawConnection(ResponseWriter& w);

}  // namespace testing
}  // namespace brimoth::net
