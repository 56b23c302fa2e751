/*
 * Checks a message and either logs it or posts it once to the mail API as JSON. Failures fall into
 * two families built by the helpers here: Invalid for input that cannot be sent, and SendFailed
 * for trouble with the client, the request or the API's answer. Send validates before doing
 * anything else, and the HTTP status decides the outcome; the answer's body only enriches the
 * error text.
 */
#include "src/central/mail/mailer.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "src/base/text.hpp"

namespace brimoth::mail {
namespace {

// The mail API reads at most this much of a failed answer.
constexpr std::size_t kMaxErrorBody = 4096;
// Applies to the client built in NewResendMailer; one given through WithHTTPClient replaces that
// client and brings its own limits.
constexpr auto kClientTimeout = std::chrono::seconds(10);

Error Invalid(std::string_view detail) {
  return Error::WithCauses(ErrInvalidMessage.Message() + ": " + std::string(detail),
                           {ErrInvalidMessage});
}

// The text grows from the general to the specific, and both ErrSendFailed and the underlying
// error, if there is one, are kept as causes.
Error SendFailed(std::string_view detail, std::optional<Error> cause = std::nullopt) {
  std::string text = ErrSendFailed.Message() + ": " + std::string(detail);
  std::vector<Error> causes{ErrSendFailed};
  if (cause) {
    text += ": " + cause->Message();
    causes.push_back(*cause);
  }
  return Error::WithCauses(std::move(text), std::move(causes));
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The `message` of the API's error body {statusCode, message, name}; nullopt when the bytes do
// not decode into that record (a member of the wrong type included), as a strict decoder would.
std::optional<std::string> ErrorMessage(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  // A bare null decodes to an empty record, hence an empty message and not nullopt. Send treats
  // the two alike.
  if (v.is_null()) return std::string();
  if (!v.is_object()) return std::nullopt;
  std::string message;
  for (const auto& [key, value] : v.as_object()) {
    // A null member counts as absent, whatever type it should have had.
    if (value.is_null()) continue;
    // Keys match in any letter case. `name` is checked for its type although its value is not
    // used: {"message":"x","name":1} gives nullopt, not "x".
    if (EqualFold(key, "message") || EqualFold(key, "name")) {
      if (!value.is_string()) return std::nullopt;
      if (EqualFold(key, "message")) message = std::string(value.as_string());
    } else if (EqualFold(key, "statusCode")) {
      if (!value.is_int64() && !value.is_uint64()) return std::nullopt;
    }
  }
  return message;
}

}  // namespace

// The first failing check is the one reported. A missing From passes, since only the back-end
// knows whether it has a default sender.
Status Message::Validate() const {
  if (Blank(To)) return Fail(Invalid("recipient 'To' is empty"));
  if (Blank(Subject)) return Fail(Invalid("'Subject' is empty"));
  if (Blank(Text) && Blank(HTML)) return Fail(Invalid("both 'Text' and 'HTML' bodies are empty"));
  return Ok();
}

// Validates as the real back-end does, so a message without a recipient fails in development too.
// The sender is not checked here.
Status LogMailer::Send(const Context&, const Message& msg) {
  BRIMOTH_RETURN_IF_ERROR(msg.Validate());
  logger_.Info("email queued for local development logging",
               {{"to", msg.To}, {"subject", msg.Subject}});
  return Ok();
}

std::shared_ptr<LogMailer> NewLogMailer(Logger logger) {
  return std::make_shared<LogMailer>(std::move(logger));
}

ResendOption WithBaseURL(std::string url) {
  // The option owns the URL and copies it on each call, so one option can configure several
  // mailers.
  return [url = std::move(url)](ResendMailer& m) { m.SetBaseURL(url); };
}

ResendOption WithHTTPClient(std::shared_ptr<net::HttpClient> client) {
  return [client = std::move(client)](ResendMailer& m) { m.SetClient(client); };
}

Result<std::shared_ptr<ResendMailer>> NewResendMailer(secret::Secret apiKey,
                                                      std::string defaultFrom, std::string baseURL,
                                                      std::initializer_list<ResendOption> options) {
  if (apiKey.Empty()) return Fail(Invalid("resend API key is empty"));
  net::HttpClientOptions copts;
  copts.timeout = kClientTimeout;
  auto client = net::NewHttpClient(copts);
  if (!client) return Fail(SendFailed("failed to create http client", client.error()));
  // The constructor is private and open to this friend function only, which rules out
  // std::make_shared.
  std::shared_ptr<ResendMailer> m(new ResendMailer());
  m->apiKey_ = std::move(apiKey);
  m->defaultFrom_ = std::move(defaultFrom);
  m->baseURL_ = std::move(baseURL);
  m->client_ = std::move(*client);
  // Options run last so that they override the base URL and client set above. An empty
  // std::function is skipped, because calling it would throw.
  for (const auto& opt : options) {
    if (opt) opt(*m);
  }
  return m;
}

Status ResendMailer::Send(const Context& ctx, const Message& msg) {
  BRIMOTH_RETURN_IF_ERROR(msg.Validate());
  const std::string& from = Blank(msg.From) ? defaultFrom_ : msg.From;
  // Checked after the fallback, so this fails only when the message and the configured default are
  // both blank.
  if (Blank(from)) return Fail(Invalid("missing sender 'From' address"));

  boost::json::object body;
  body["from"] = from;
  // The recipient is sent as a list of one; `To` is not split, so it should hold a single address.
  body["to"] = boost::json::array{boost::json::string(msg.To)};
  body["subject"] = msg.Subject;
  // An empty body is left out of the request instead of being sent as an empty string. Validate
  // has made sure that at least one of the two has content.
  if (!msg.Text.empty()) body["text"] = msg.Text;
  if (!msg.HTML.empty()) body["html"] = msg.HTML;

  net::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/emails";
  req.headers.Set("Authorization", "Bearer " + apiKey_.Reveal());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "brimoth-central");
  req.body = boost::json::serialize(body);
  req.max_body_bytes = kMaxErrorBody;
  // The status alone decides: an accepted mail is delivered, and the answer's body is not
  // awaited (an API that stalls after the header block holds the attempt no longer).
  req.success_needs_body = false;

  auto res = client_->Do(ctx, req);
  if (!res) {
    // Both branches return ErrSendFailed; only the wording separates a request that could not be
    // built from one that failed on its way.
    if (res.error().Is(net::ErrUnsupportedURL) || res.error().Is(net::ErrInvalidRequest)) {
      return Fail(SendFailed("failed to create request", res.error()));
    }
    return Fail(SendFailed("http request failed", res.error()));
  }
  if (res->status >= 200 && res->status <= 299) return Ok();

  // A cut body is the first 4096 bytes, which then rarely decode: the status alone is reported.
  auto message = ErrorMessage(res->body);
  // An undecodable body and an empty message end the same way. With status 422 and {"message":"bad
  // to"} the text instead ends in "resend API error (status 422): bad to".
  if (!message || message->empty()) {
    return Fail(SendFailed(fmt::format("resend API returned status {}", res->status)));
  }
  return Fail(SendFailed(fmt::format("resend API error (status {}): {}", res->status, *message)));
}

}  // namespace brimoth::mail
