// The error mappings shared by every operation of AuthRepository.
#include "src/central/store/auth_repository.hpp"

#include "src/db/conn.hpp"
#include "src/trust/code.hpp"

namespace brimoth::store {

Error authError(const Error& err) {
  if (err.Is(db::ErrNoRows) || err.Is(auth::ErrNotFound)) return auth::ErrNotFound;
  if (err.Is(auth::ErrAccountConflict)) return auth::ErrAccountConflict;
  if (err.Is(auth::ErrUnauthenticated)) {
    // A deleted account keeps its record, so the caller can still read who and when.
    if (const auto* deleted = err.As<auth::ErrAccountDeleted>()) return Error::Record(*deleted);
    return auth::ErrUnauthenticated;
  }
  if (err.Is(auth::ErrActiveServersRemaining)) return auth::ErrActiveServersRemaining;
  if (db::SqlState(err) == db::kUniqueViolation) return auth::ErrAccountConflict;
  return auth::StorageFailure(err);
}

Error trustError(const Error& err) {
  if (err.Is(db::ErrNoRows) || err.Is(auth::ErrNotFound)) return auth::ErrNotFound;
  if (err.Is(auth::ErrTrustLimitExceeded)) return auth::ErrTrustLimitExceeded;
  if (const auto* conflict = err.As<auth::ErrGenesisConflict>()) {
    return Error::Record(auth::ErrGenesisConflict{conflict->Head});
  }
  if (auto code = trust::CodeOf(err)) return trust::Err(*code);
  return authError(err);
}

}  // namespace brimoth::store
