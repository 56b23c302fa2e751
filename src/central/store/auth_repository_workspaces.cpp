#include "src/central/store/auth_repository.hpp"

namespace brimoth::store {

Result<auth::Workspace> AuthRepository::EnsureWorkspace(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<auth::User> AuthRepository::GetUser(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Status AuthRepository::UpdateLocale(const Context&, std::string_view, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<std::vector<auth::Workspace>> AuthRepository::ListWorkspaces(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<auth::Workspace> AuthRepository::GetWorkspace(const Context&, std::string_view, std::string_view) {
  return Fail(auth::StorageFailure());
}

Result<std::vector<auth::Node>> AuthRepository::ListNodes(const Context&, std::string_view) {
  return Fail(auth::StorageFailure());
}

}  // namespace brimoth::store
