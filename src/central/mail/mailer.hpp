// One outgoing mail and the back-ends that deliver it. Nothing here queues, retries or renders:
// the outbox worker and the account purge render a template into a Message and call Send once
// per attempt. Both back-ends hold no mutable state and are safe to call from many tasks.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/net/http_client.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::mail {

inline const Error ErrInvalidMessage = Error::New("mail: invalid message");
inline const Error ErrSendFailed = Error::New("mail: send failed");

struct Message {
  std::string To;
  std::string From;  // may be empty: the back-end's default sender is used
  std::string Subject;
  std::string Text;
  std::string HTML;

  // ErrInvalidMessage when To or Subject is blank, or both bodies are.
  Status Validate() const;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // ErrInvalidMessage for a message that can never be sent, on any attempt; ErrSendFailed when
  // delivery failed.
  virtual Status Send(const Context& ctx, const Message& msg) = 0;
};

// Writes one Info line per mail ("to" and "subject" only); nothing leaves the process.
class LogMailer final : public Mailer {
 public:
  explicit LogMailer(Logger logger) : logger_(std::move(logger)) {}
  Status Send(const Context& ctx, const Message& msg) override;

 private:
  Logger logger_;
};

std::shared_ptr<LogMailer> NewLogMailer(Logger logger);

class ResendMailer;
using ResendOption = std::function<void(ResendMailer&)>;

// Hands each mail to the mail-delivery API: POST {baseURL}/emails with the key as a bearer
// token. The key never reaches a log line or an error text.
class ResendMailer final : public Mailer {
 public:
  Status Send(const Context& ctx, const Message& msg) override;

  // For options.
  void SetBaseURL(std::string url) { baseURL_ = std::move(url); }
  void SetClient(std::shared_ptr<net::HttpClient> client) { client_ = std::move(client); }

 private:
  friend Result<std::shared_ptr<ResendMailer>> NewResendMailer(
      secret::Secret apiKey, std::string defaultFrom, std::string baseURL,
      std::initializer_list<ResendOption> options);
  ResendMailer() = default;

  secret::Secret apiKey_;
  std::string defaultFrom_;
  std::string baseURL_;
  std::shared_ptr<net::HttpClient> client_;
};

// Aim the mailer at another base URL (a test peer), or give it another client.
ResendOption WithBaseURL(std::string url);
ResendOption WithHTTPClient(std::shared_ptr<net::HttpClient> client);

// An empty key is ErrInvalidMessage ("resend API key is empty"). `baseURL` is the API's base
// (the configured setting); "/emails" is appended as it stands. The client has a 10 s time-out.
Result<std::shared_ptr<ResendMailer>> NewResendMailer(
    secret::Secret apiKey, std::string defaultFrom, std::string baseURL,
    std::initializer_list<ResendOption> options = {});

}  // namespace brimoth::mail
