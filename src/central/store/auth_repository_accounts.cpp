#include "src/central/store/auth_repository.hpp"

namespace brimoth::store {

Result<auth::IdentityMatch> AuthRepository::FindIdentity(const Context&, std::string_view, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<auth::User> AuthRepository::FindEmail(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<auth::User> AuthRepository::CreateAccount(const Context&, const auth::User&, const auth::Identity&) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::CreateSession(const Context&, const auth::Session&) {
  return Fail(auth::StorageFailure());
}

Result<auth::SessionMatch> AuthRepository::GetSession(const Context&, BytesView) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::RefreshSession(const Context&, BytesView, Time, Time) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::DeleteSession(const Context&, BytesView) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::Cleanup(const Context&, Time) {
  return Fail(auth::StorageFailure());
}

Result<auth::History> AuthRepository::TrustHistory(const Context&, std::string_view, std::string_view, Time) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::ChangeIdentity(const Context&, std::string_view, const auth::Identity&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<std::vector<auth::Identity>> AuthRepository::Identities(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

}  // namespace brimoth::store
