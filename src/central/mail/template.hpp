// The ten notification mails: a fixed table of subjects and action lines in Korean and English,
// two layouts built into the executable (plain text and HTML), and Render, which fills them
// from a mail's stored parameters and the Settings its caller holds. Render, Sanitize and MaskIP
// keep no state and may run in any number of tasks at once.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.hpp"

namespace brimoth::mail {

inline const Error ErrUnknownTemplate = Error::New("mail: unknown template");

// Template keys.
inline constexpr std::string_view kTemplateDeviceAdded = "device_added";
inline constexpr std::string_view kTemplateDeviceRevoked = "device_revoked";
inline constexpr std::string_view kTemplateNodeAdded = "node_added";
inline constexpr std::string_view kTemplateNodeRemoved = "node_removed";
inline constexpr std::string_view kTemplateIdentityLinked = "identity_linked";
inline constexpr std::string_view kTemplateRecoveryRotated = "recovery_rotated";
inline constexpr std::string_view kTemplateCLITokenCreated = "cli_token_created";
inline constexpr std::string_view kTemplateNodeKeyExpiring = "node_key_expiring";
inline constexpr std::string_view kTemplateAccountDeleteScheduled = "account_delete_scheduled";
inline constexpr std::string_view kTemplateAccountDeleted = "account_deleted";

// What mails link to and name as the contact. These are texts of the mails, not the server's own
// addresses; start-up reads them from the configuration and hands a copy to each part that
// queues or renders mails.
struct Settings {
  std::string ConsoleURL;   // link base: the default link is this plus the template's path
  std::string SupportMail;  // shown when a mail's parameters name none
};

// Parses both built-in layouts (once; later calls give the first result). Start-up calls it and
// stops when it fails; Render fails every mail while the layouts do not parse.
Status LoadLayouts();

// The stored parameters of a mail: a JSON object of optional strings, empty members left out.
struct TemplateParams {
  std::string TargetName;   // target_name
  std::string OccurredAt;   // occurred_at
  std::string ClientIP;     // client_ip
  std::string Location;     // location
  std::string Detail;       // detail
  std::string ActionURL;    // action_url
  std::string SupportMail;  // support_mail

  // The JSON object, members in the order above, empty ones left out.
  std::string JSON() const;
};

// A cleaned copy: target, location and detail go through sanitizeField, the address through
// MaskIP, a blank support address becomes the one `settings` name.
TemplateParams Sanitize(const Settings& settings, const TemplateParams& p);

// "[REDACTED]" when the value, lower-cased, contains "secret", "canary", "bearer", "token",
// "password" or "recovery_code"; else the value unchanged.
std::string sanitizeField(std::string_view value);

// 203.0.113.7 → "203.0.*.*"; any IPv6 address (IPv4-mapped too) → its first four bytes as
// "xxxx:xxxx:*"; anything that is not a bare address (with a port, already masked) → "".
std::string MaskIP(std::string_view address);

struct Rendered {
  std::string Subject;
  std::string Text;
  std::string HTML;
};

// Renders one mail, its default link and contact from `settings`. The locale "en" (any letter
// case) gives English, anything else Korean. Failures: ErrUnknownTemplate ("%q" of the key);
// ErrInvalidMessage for parameters that are not a JSON object of strings, or layouts that did
// not parse.
Result<Rendered> Render(const Settings& settings, std::string_view templateKey,
                        std::string_view locale, std::string_view paramsJSON);

}  // namespace brimoth::mail
