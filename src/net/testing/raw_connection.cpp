/*
 * Wraps a connection taken from a response writer, handing ownership over only once its concrete
 * type is known.
 */
#include "src/net/testing/raw_connection.hpp"

#include <utility>

#include "src/net/internal/upgraded_conn.hpp"

namespace brimoth::net::testing {

RawConnection::RawConnection(std::unique_ptr<detail::UpgradedConn> conn) : conn_(std::move(conn)) {}

RawConnection::~RawConnection() = default;

boost::asio::ip::tcp::socket& RawConnection::Socket() { return conn_->socket; }

const boost::beast::http::request<boost::beast::http::empty_body>& RawConnection::Request() const {
  return conn_->request;
}

std::unique_ptr<RawConnection> TakeRawConnection(ResponseWriter& w) {
  std::unique_ptr<Upgraded> taken = w.TakeConnection();
  auto* up = dynamic_cast<detail::UpgradedConn*>(taken.get());
  if (up == nullptr) return nullptr;
  // Released only after the cast succeeded: on the null return above, `taken` still owns the
  // object and destroys it.
  taken.release();
  return std::make_unique<RawConnection>(std::unique_ptr<detail::UpgradedConn>(up));
}

}  // namespace brimoth::net::testing
