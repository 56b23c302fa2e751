// Device approvals of account changes: a JSON object signed, outside the chain, by a device of
// one of the user's workspaces. Account deletion (purpose "account-delete") and identity changes
// (purpose "identity-change") read them the same way.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"

namespace brimoth::auth {

inline constexpr std::string_view kAccountDeletePurpose = "account-delete";
inline constexpr std::string_view kIdentityChangePurpose = "identity-change";

// A signed approval may be this far from the server clock, either way, bounds included.
inline constexpr std::chrono::seconds kApprovalClockWindow{120};

// Approval bodies are read to this size; a longer one is refused.
inline constexpr std::size_t kMaxApprovalBody = 1 << 20;

// The member texts of an approval object, by name.
using ApprovalFields = std::map<std::string, std::string, std::less<>>;

// Reads `raw` as an approval object of `purpose`: the signing framing accepts it, and it has
// exactly the members `names` (names compared exactly), each a non-empty JSON string. Fails with
// `refusal` otherwise.
Result<ApprovalFields> parseApproval(std::string_view purpose, std::string_view raw,
                                     std::span<const std::string_view> names, const Error& refusal);

// Whether `ts` is exactly a whole-second UTC time ("2006-01-02T15:04:05Z") within
// kApprovalClockWindow of `now`.
bool approvalTimeOK(std::string_view ts, Time now);

}  // namespace brimoth::auth
