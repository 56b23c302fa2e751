#include "src/central/store/auth_repository.hpp"

namespace brimoth::store {

Result<auth::TrustPage> AuthRepository::GetTrustEntries(const Context&, std::string_view, std::string_view, std::int64_t, std::int32_t) {
  return Fail(auth::StorageFailure());
}

Result<auth::AppendResult> AuthRepository::AppendTrustEntry(const Context&, std::string_view, std::string_view, std::string_view, bool, const Clock*) {
  return Fail(auth::StorageFailure());
}

Result<auth::AppendResult> AuthRepository::AppendNodeTrustEntry(const Context&, std::string_view, std::string_view, const Clock*) {
  return Fail(auth::StorageFailure());
}

}  // namespace brimoth::store
