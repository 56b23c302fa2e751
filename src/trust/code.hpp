// The trust engine's refusals. A Code is a fixed text ("trust_fork"); callers test an Error for a
// Code by type (`err.As<trust::Code>()`) and compare codes by value, never by message text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.hpp"

namespace brimoth::trust {

struct Code {
  static constexpr std::string_view kKind = "trust.Code";

  std::string_view text;

  // The error text of a code is the code itself.
  std::string Message() const { return std::string(text); }
  // The catalog key of the code's message: "trust." and the code.
  std::string MsgKey() const { return "trust." + std::string(text); }

  friend bool operator==(const Code& a, const Code& b) { return a.text == b.text; }
};

inline constexpr Code kJSON{"trust_json"};
inline constexpr Code kVersion{"trust_version"};
inline constexpr Code kWorkspace{"trust_workspace"};
inline constexpr Code kSequence{"trust_sequence"};
inline constexpr Code kPrevious{"trust_previous"};
inline constexpr Code kTime{"trust_time"};
inline constexpr Code kSigner{"trust_signer"};
inline constexpr Code kApprover{"trust_approver"};
inline constexpr Code kPermission{"trust_permission"};
inline constexpr Code kKind{"trust_kind"};
inline constexpr Code kVia{"trust_via"};
inline constexpr Code kCooldown{"trust_cooldown"};
inline constexpr Code kID{"trust_id"};
inline constexpr Code kSignature{"trust_signature"};
inline constexpr Code kDuplicate{"trust_duplicate"};
inline constexpr Code kExpiry{"trust_expiry"};
inline constexpr Code kCooldownUntil{"trust_cooldown_until"};
inline constexpr Code kAddedAt{"trust_added_at"};
inline constexpr Code kTarget{"trust_target"};
inline constexpr Code kApproverLimit{"trust_approver_limit"};
inline constexpr Code kFork{"trust_fork"};
inline constexpr Code kRestricted{"trust_restricted"};
inline constexpr Code kInactiveDevice{"trust_inactive_device"};
inline constexpr Code kState{"trust_state"};

// Every code, in the order of the code table.
inline constexpr Code kAllCodes[] = {
    kJSON,
    kVersion,
    kWorkspace,
    kSequence,
    kPrevious,
    kTime,
    kSigner,
    kApprover,
    kPermission,
    kKind,
    kVia,
    kCooldown,
    kID,
    kSignature,
    kDuplicate,
    kExpiry,
    kCooldownUntil,
    kAddedAt,
    kTarget,
    kApproverLimit,
    kFork,
    kRestricted,
    kInactiveDevice,
    kState,
};

// The Error carrying `code`. One shared value per code, so returning a refusal allocates nothing.
const Error& Err(Code code);

// `return Refuse(kFork);` from a function returning Status or Result<T>.
inline std::unexpected<Error> Refuse(Code code) { return Fail(Err(code)); }

// The trust code anywhere in `err`'s cause tree, if any.
std::optional<Code> CodeOf(const Error& err);
inline bool IsCode(const Error& err, Code code) {
  auto found = CodeOf(err);
  return found && *found == code;
}

}  // namespace brimoth::trust
