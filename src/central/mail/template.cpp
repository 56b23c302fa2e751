/*
 * Turns a template key, a locale and JSON parameters into the subject, text and HTML of a mail.
 * Render looks up the definition, decodes the parameters, passes them through Sanitize, fills one
 * value slot per layout field, and runs both layouts over the same values. The layouts are parsed
 * once per process and shared by all renders; LoadLayouts brings a parse error to light without
 * rendering anything.
 */
#include "src/central/mail/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <span>

#include "src/base/embed.hpp"
#include "src/base/ip.hpp"
#include "src/base/text.hpp"
#include "src/central/mail/layout.hpp"
#include "src/central/mail/mailer.hpp"

namespace brimoth::mail {

// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another translation unit.
std::span<const EmbeddedFile> EmbeddedLayouts();

namespace {

using layout::Field;

// The table below fills the members by position, and all are string_views, so a swapped pair would
// compile and show up only in the mails.
struct templateDefinition {
  std::string_view key;
  std::string_view subjectKo;
  std::string_view subjectEn;
  std::string_view actionKo;
  std::string_view actionEn;
  std::string_view linkPath;  // appended to the console base URL of mails
};

// One entry per key, with the Korean text before the English in each pair. The last entry has an
// empty link path, so its default link is the console base URL itself.
constexpr templateDefinition kTemplates[] = {
    {kTemplateDeviceAdded, "[brimoth] 새 기기가 추가되었습니다", "[brimoth] New device added",
     "새 기기가 작업 공간에 등록되었습니다.", "A new device was added to your workspace.",
     "/devices"},
    {kTemplateDeviceRevoked, "[brimoth] 기기가 폐기되었습니다", "[brimoth] Device revoked",
     "기기가 폐기되어 더 이상 작업 공간에 접근할 수 없습니다.",
     "A device was revoked and can no longer access your workspace.", "/devices"},
    {kTemplateNodeAdded, "[brimoth] 새 서버가 등록되었습니다", "[brimoth] New server registered",
     "새 서버(노드)가 등록되었습니다.", "A new server node was enrolled in your workspace.",
     "/servers"},
    {kTemplateNodeRemoved, "[brimoth] 서버가 삭제되었습니다", "[brimoth] Server removed",
     "서버(노드)가 작업 공간에서 삭제되었습니다.", "A server node was removed from your workspace.",
     "/servers"},
    {kTemplateIdentityLinked, "[brimoth] 소셜 계정이 연결되었습니다",
     "[brimoth] Social account linked", "새 소셜 로그인 공급자가 계정에 연결되었습니다.",
     "A new login provider was linked to your account.", "/settings"},
    {kTemplateRecoveryRotated, "[brimoth] 복구 코드가 재발급되었습니다",
     "[brimoth] Recovery code rotated",
     "계정 복구 코드가 새로 발급되었습니다. 이전 복구 코드는 무효화되었습니다. (보안상 메일에는 "
     "복구 코드가 포함되지 않습니다)",
     "Your account recovery code was rotated. Previous recovery codes are now invalidated. (For "
     "security, recovery codes are never sent by email)",
     "/settings"},
    {kTemplateCLITokenCreated, "[brimoth] CLI 토큰이 발급되었습니다", "[brimoth] CLI token created",
     "새 PC CLI 읽기 전용 토큰이 발급되었습니다. (보안상 메일에는 토큰 값이 포함되지 않습니다)",
     "A new PC CLI read-only token was created. (For security, token values are never sent by "
     "email)",
     "/settings"},
    {kTemplateNodeKeyExpiring, "[brimoth] 서버 열쇠 만료 예정 알림 (7일 전)",
     "[brimoth] Server key expiring soon (7 days remaining)",
     "서버 노드의 열쇠가 7일 후 만료됩니다. brimoth auth login 명령으로 열쇠를 갱신해 주십시오.",
     "A server node key will expire in 7 days. Renew the key using brimoth auth login.",
     "/servers"},
    {kTemplateAccountDeleteScheduled, "[brimoth] 계정 삭제가 접수되었습니다 (30일 유예)",
     "[brimoth] Account deletion scheduled (30-day grace period)",
     "계정 삭제가 접수되었습니다. 30일 유예 기간이 지나면 모든 데이터가 영구 삭제됩니다. 삭제를 "
     "취소하려면 30일 내에 다시 로그인하십시오.",
     "Account deletion has been scheduled. All data will be permanently destroyed after 30 days. "
     "To cancel, log in within 30 days.",
     "/login"},
    {kTemplateAccountDeleted, "[brimoth] 계정이 영구 삭제되었습니다",
     "[brimoth] Account permanently deleted",
     "계정 30일 유예 기간이 만료되어 계정 및 연관 데이터가 영구 삭제되었습니다.",
     "The 30-day grace period expired and your account data has been permanently deleted.", ""},
};

// Fixed phrases of the layouts in one language, also filled by position: reordering the members
// means reordering both constants below.
struct Wording {
  std::string_view notYouNotice, notYouLinkText, labelTarget, labelTime, labelIPText, labelIPHTML,
      labelLocation, labelDetail, labelSupport;
};

// The first two literals have no comma between them and form a single member, notYouNotice. These
// phrases serve every locale other than "en".
constexpr Wording kKorean{
    "본인이 진행한 작업이 아니라면, 아래 링크로 즉시 계정을 확인하고 "
    "보호하십시오.",
    "계정 보안 및 기기 관리 바로가기",
    "항목/대상",
    "일시",
    "IP (축약)",
    "IP (앞 2옥텟)",
    "위치",
    "상세",
    "문의"};
constexpr Wording kEnglish{
    "If you did not perform this action, please secure your account "
    "immediately.",
    "Manage Account & Security",
    "Target",
    "Time",
    "IP (masked)",
    "IP (first 2 octets)",
    "Location",
    "Detail",
    "Support"};

constexpr std::string_view kBrandName = "brimoth";

// Either err is set and both layouts are empty, or err is empty and both layouts are set; callers
// check err before they use a layout.
struct Layouts {
  std::optional<layout::Layout> text;
  std::optional<layout::Layout> html;
  std::optional<Error> err;
};

const Layouts& loadedLayouts() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // object is not deleted, so it stays usable during process shutdown. A failure is kept as well,
  // and later calls return the same error without a new attempt.
  static const Layouts* loaded = [] {
    auto* l = new Layouts();
    auto files = EmbeddedLayouts();
    auto text = FindEmbedded(files, "mail_text.txt");
    auto html = FindEmbedded(files, "mail_html.html");
    if (!text || !html) {
      l->err = Error::New("mail: built-in layout missing");
      return l;
    }
    auto t = layout::Layout::Parse("mail_text", *text, false);
    if (!t) {
      l->err = t.error();
      return l;
    }
    auto h = layout::Layout::Parse("mail_html", *html, true);
    if (!h) {
      l->err = h.error();
      return l;
    }
    // Stored only after both have parsed, so a broken HTML layout does not leave the text layout
    // set on its own.
    l->text = std::move(*t);
    l->html = std::move(*h);
    return l;
  }();
  return *loaded;
}

// Both errors are attached as causes, so a caller can match ErrInvalidMessage as well as the
// underlying one.
Error Invalid(std::string_view detail, const Error& cause) {
  return Error::WithCauses(
      ErrInvalidMessage.Message() + ": " + std::string(detail) + ": " + cause.Message(),
      {ErrInvalidMessage, cause});
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which the bytes of non-ASCII
  // characters can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Members matched to the seven names without regard to letter case; others ignored; null
// leaves a field empty; any other non-string value fails.
Result<TemplateParams> DecodeParams(std::string_view bytes) {
  TemplateParams p;
  // An empty string is not valid JSON, so it is handled before the parser and means no parameters,
  // as a JSON null does below.
  if (bytes.empty()) return p;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail(Error::New("parameters are not a JSON object"));
  struct Member {
    std::string_view name;
    std::string TemplateParams::*field;
  };
  // Pairs each accepted name with the member it fills. The names must match those written by
  // TemplateParams::JSON, or stored parameters would be ignored on reading.
  static constexpr Member kMembers[] = {
      {"target_name", &TemplateParams::TargetName},
      {"occurred_at", &TemplateParams::OccurredAt},
      {"client_ip", &TemplateParams::ClientIP},
      {"location", &TemplateParams::Location},
      {"detail", &TemplateParams::Detail},
      {"action_url", &TemplateParams::ActionURL},
      {"support_mail", &TemplateParams::SupportMail},
  };
  // Keys that differ only in case are separate members of the object, and both match. With
  // "detail" followed by "Detail", the later string wins, while a later null leaves the earlier
  // value in place.
  for (const auto& [key, value] : v.as_object()) {
    for (const Member& m : kMembers) {
      // Parameter member names compare without regard to letter case.
      if (!EqualFold(key, m.name)) continue;
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Fail(Error::New(fmt::format("member {} is not a string", QuoteText(key))));
      }
      p.*m.field = std::string(value.as_string());
      break;
    }
  }
  return p;
}

// http, https and mailto only: anything else (javascript:, data:, no scheme) must never become
// a link.
bool LinkableURL(std::string_view url) {
  // Trimming and lowering let " HTTPS:" pass. The colon is part of each prefix, so a word that
  // merely begins with "http" does not count as a scheme.
  std::string lower = Lower(TrimSpace(url));
  return lower.starts_with("http:") || lower.starts_with("https:") || lower.starts_with("mailto:");
}

}  // namespace

// Calling this at startup reports a broken layout early; otherwise the first Render would be the
// one to fail.
Status LoadLayouts() {
  const Layouts& l = loadedLayouts();
  if (l.err) return Fail(*l.err);
  return Ok();
}

// Empty fields are left out, and DecodeParams reads an absent member as empty, so nothing is lost
// on the way back. With no field set the result is {}.
std::string TemplateParams::JSON() const {
  boost::json::object o;
  auto put = [&](std::string_view name, const std::string& v) {
    if (!v.empty()) o[name] = v;
  };
  put("target_name", TargetName);
  put("occurred_at", OccurredAt);
  put("client_ip", ClientIP);
  put("location", Location);
  put("detail", Detail);
  put("action_url", ActionURL);
  put("support_mail", SupportMail);
  return boost::json::serialize(o);
}

// One listed word anywhere, in any letter case, replaces the whole value: "My Token" becomes
// [REDACTED], and so does a harmless "secretary", because it contains "secret".
std::string sanitizeField(std::string_view value) {
  std::string lower = Lower(value);
  for (std::string_view word :
       {"secret", "canary", "bearer", "token", "password", "recovery_code"}) {
    if (lower.find(word) != std::string::npos) return "[REDACTED]";
  }
  return std::string(value);
}

// Text that does not parse as an IP address gives an empty string and is not echoed into the mail.
std::string MaskIP(std::string_view address) {
  std::string_view t = TrimSpace(address);
  if (t.empty()) return "";
  auto ip = ParseIP(t);
  if (!ip) return "";
  // In the 16-byte form an IPv4 address takes the last four bytes, so bytes 12 and 13 are its
  // first two octets: 203 and 0 give 203.0.*.*. For IPv6 the first four bytes stay, so 20 01 0d b8
  // gives 2001:0db8:*.
  const auto& b = ip->As16();
  if (ip->Is4()) return fmt::format("{}.{}.*.*", b[12], b[13]);
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}:*", b[0], b[1], b[2], b[3]);
}

TemplateParams Sanitize(const Settings& settings, const TemplateParams& p) {
  // Starts from a full copy, so OccurredAt and ActionURL pass through unchanged here; Render
  // judges the link itself.
  TemplateParams out = p;
  out.TargetName = sanitizeField(p.TargetName);
  out.Location = sanitizeField(p.Location);
  out.Detail = sanitizeField(p.Detail);
  out.ClientIP = MaskIP(p.ClientIP);
  // The configured support address steps in when the parameters have none or a blank one.
  if (TrimSpace(p.SupportMail).empty()) out.SupportMail = settings.SupportMail;
  return out;
}

// The steps that can fail come in a fixed order: an unknown key is reported before bad parameters,
// and bad parameters before a layout error.
Result<Rendered> Render(const Settings& settings, std::string_view templateKey,
                        std::string_view locale, std::string_view paramsJSON) {
  const templateDefinition* def = nullptr;
  for (const auto& t : kTemplates) {
    if (t.key == templateKey) def = &t;
  }
  if (def == nullptr) {
    return Fail(Error::WithCauses(ErrUnknownTemplate.Message() + ": " + QuoteText(templateKey),
                                  {ErrUnknownTemplate}));
  }
  auto decoded = DecodeParams(paramsJSON);
  if (!decoded) return Fail(Invalid("failed to decode template params", decoded.error()));
  // From here on p is used, not decoded, so that no raw value reaches the mail.
  TemplateParams p = Sanitize(settings, *decoded);

  // "EN" counts as English, but "en-US" does not and gets Korean, as does an empty locale.
  const bool english = Lower(locale) == "en";
  const Wording& w = english ? kEnglish : kKorean;
  // Plain concatenation: the link path brings its own leading slash, so ConsoleURL is expected to
  // end without one.
  std::string defaultURL = settings.ConsoleURL + std::string(def->linkPath);

  // One slot per Field, indexed by its numeric value. The text and HTML layouts both read from
  // here, which is why the two IP labels have separate slots.
  layout::Values v;
  auto set = [&](Field f, std::string_view s) { v[static_cast<std::size_t>(f)] = std::string(s); };
  set(Field::kSubject, english ? def->subjectEn : def->subjectKo);
  set(Field::kAction, english ? def->actionEn : def->actionKo);
  set(Field::kTargetName, p.TargetName);
  set(Field::kOccurredAt, p.OccurredAt);
  set(Field::kClientIP, p.ClientIP);
  set(Field::kLocation, p.Location);
  set(Field::kDetail, p.Detail);
  // A link of another scheme is dropped from both bodies, not only from the HTML one.
  bool own = !TrimSpace(p.ActionURL).empty() && LinkableURL(p.ActionURL);
  set(Field::kActionURL, own ? p.ActionURL : defaultURL);
  set(Field::kNotYouNotice, w.notYouNotice);
  set(Field::kNotYouLinkText, w.notYouLinkText);
  set(Field::kSupportMail, p.SupportMail);
  set(Field::kBrandName, kBrandName);
  set(Field::kLabelTarget, w.labelTarget);
  set(Field::kLabelTime, w.labelTime);
  set(Field::kLabelIPText, w.labelIPText);
  set(Field::kLabelIPHTML, w.labelIPHTML);
  set(Field::kLabelLocation, w.labelLocation);
  set(Field::kLabelDetail, w.labelDetail);
  set(Field::kLabelSupport, w.labelSupport);

  // By now the layouts may have been loaded by LoadLayouts or an earlier Render; if not, this call
  // parses them.
  const Layouts& l = loadedLayouts();
  if (l.err) return Fail(Invalid("render text template", *l.err));
  Rendered out;
  // The subject is taken as it stands, without passing through a layout. It comes from the
  // template table and holds no parameter values.
  out.Subject = v[static_cast<std::size_t>(Field::kSubject)];
  out.Text = l.text->Execute(v);
  out.HTML = l.html->Execute(v);
  return out;
}

}  // namespace brimoth::mail
