/*
 * Lets the pairing service authenticate requests and read the origin through the identity service,
 * by plain forwarding.
 */
#include "cmd/brimoth-central/devices_wiring.hpp"

#include <string>
#include <utility>

namespace brimoth::central {
namespace {

class identityAuthenticator final : public devices::Authenticator {
 public:
  explicit identityAuthenticator(std::shared_ptr<auth::Auth> a) : auth_(std::move(a)) {}
  Result<auth::User> Authenticate(const net::Request& r, net::ResponseWriter& w) override {
    return auth_->Authenticate(r, w);
  }
  std::string Origin() const override { return auth_->Origin(); }

 private:
  std::shared_ptr<auth::Auth> auth_;
};

}  // namespace

// Needs a non-null identity: it is not checked here, and both methods of the adapter dereference
// it.
std::shared_ptr<devices::Authenticator> devicesAuthenticator(std::shared_ptr<auth::Auth> identity) {
  return std::make_shared<identityAuthenticator>(std::move(identity));
}

}  // namespace brimoth::central
