#include "src/central/store/auth_repository.hpp"

namespace brimoth::store {

Result<int> AuthRepository::ActiveServerCount(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::SoftDeleteAccount(const Context&, std::string_view, Time) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::RecoverAccount(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<auth::UserWithDeleted> AuthRepository::GetUserWithDeleted(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<std::vector<PermanentDeleteCandidate>> AuthRepository::ListUsersForPermanentDelete(const Context&, Time) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::PermanentlyDeleteUser(const Context&, std::string_view, std::string_view, Time) {
  return Fail(auth::StorageFailure());
}

}  // namespace brimoth::store
