// The identity service's error values. Callers match sentinels by identity through wrapping and
// find the two records by type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/central/auth/records.hpp"

namespace brimoth::auth {

inline const Error ErrNotFound = Error::New("auth: not found");
inline const Error ErrAccountConflict = Error::New("auth: account conflict");
inline const Error ErrUnauthenticated = Error::New("auth: unauthenticated");
inline const Error ErrTrustLimitExceeded = Error::New("auth: trust limit exceeded");
inline const Error ErrActiveServersRemaining = Error::New("auth: active servers remaining");
inline const Error ErrInvalidAccountDeleteApproval =
    Error::New("auth: invalid account delete approval");
inline const Error ErrInvalidIdentityApproval = Error::New("auth: invalid identity approval");
inline const Error ErrProviderAuthenticationFailed =
    Error::New("auth: provider authentication failed");
inline const Error ErrVerifiedEmailRequired = Error::New("auth: verified email required");

// A sign-in that belongs to a soft-deleted account. It is also an ErrUnauthenticated, so code
// that only asks whether someone is signed in needs no special case.
struct ErrAccountDeleted {
  static constexpr std::string_view kKind = "auth.ErrAccountDeleted";

  ::brimoth::auth::User User;  // ID and Email
  Time DeletedAt{};

  std::string Message() const { return "auth: account deleted"; }
  std::vector<Error> Causes() const { return {ErrUnauthenticated}; }
};

// A genesis offered to a chain that already exists; Head is the hash text of its last entry.
struct ErrGenesisConflict {
  static constexpr std::string_view kKind = "auth.ErrGenesisConflict";

  std::string Head;

  std::string Message() const { return "trust: genesis conflict"; }
};

// Every storage failure the identity service does not recognise: a fresh value each time whose
// message is "auth: storage failure" alone, so the database's own text never reaches a client.
// Its one cause carries the text of `cause` for the log records written with it
// (Error::LogText), but not `cause` itself: nothing in it (a trust code, a cancelled context)
// can be matched through it and change how the failure is answered.
Error StorageFailure(const Error& cause);

}  // namespace brimoth::auth
