// The outbound HTTP client: one request, one answer, under a Context and a total time limit.
// Sign-in providers and the mail API are reached through it.
//
// Promises of every client made here:
// - only http and https URLs are fetched; redirects are never followed (a 3xx comes back as it
//   is, its Location header included);
// - certificates and host names are checked for https;
// - a User-Agent is always sent (the request's own, else the client's);
// - the body read is capped: bytes past the cap are not kept and the answer says it was cut;
// - the transfer ends at the earliest of the client's time limit, the context's deadline and
//   the context's cancellation, which aborts it at once;
// - a request whose method is not idempotent (any but GET, HEAD, OPTIONS, TRACE, PUT and
//   DELETE; POST among them) is sent once, on a connection of its own that closes after the
//   answer: a connection that closes without an answer is ErrTransport, and trying again is the
//   caller's decision. An idempotent request that went out on a kept connection which then
//   closed without an answer is sent once more on a new one;
// - one client is safe to use from many threads at once, and reuses its connections between
//   idempotent requests (a caller that makes them one after another stays on one connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/net/http.hpp"

namespace brimoth::net {

// The URL is not an absolute http or https URL; nothing was sent.
inline const Error ErrUnsupportedURL = Error::New("http client: unsupported URL");
// The method or a header field would not make a well-formed request; nothing was sent.
inline const Error ErrInvalidRequest = Error::New("http client: invalid request");
// The client's own time limit passed before the answer was read.
inline const Error ErrRequestTimeout = Error::New("http client: request timed out");
// The request could not be carried out (resolve, connect, TLS, a dropped connection, a malformed
// answer). The wrapping error's text says what; it never holds a header or body value.
inline const Error ErrTransport = Error::New("http client: transport failure");

inline constexpr std::size_t kDefaultMaxResponseBody = 1u << 20;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // At most this many body bytes are kept; see ClientResponse::body_cut.
  std::size_t max_body_bytes = kDefaultMaxResponseBody;
  // False: the exchange ends, as a success, once the header block of a 2xx answer is in whole;
  // its body is not awaited (`body` stays empty) and the connection is closed. For a caller
  // that the status alone tells what it needs to know.
  bool success_needs_body = true;
};

struct ClientResponse {
  int status = 0;
  // The final answer's header fields, in order, names as sent.
  Headers headers;
  std::string body;
  // The server sent more than the request's `max_body_bytes`: `body` holds the first bytes only,
  // and the rest was not read (the connection is then dropped, not reused).
  bool body_cut = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `req` and reads the answer. Any status is a success here; the caller judges it.
  // Failures: ErrUnsupportedURL; the context's own error (ErrCanceled, ErrDeadlineExceeded) when
  // it ended the transfer; ErrRequestTimeout; ErrTransport.
  virtual Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) = 0;
};

struct HttpClientOptions {
  // The whole exchange, connect to last body byte.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // Sent when the request has no User-Agent of its own.
  std::string user_agent = "brimoth-central";
  // A PEM bundle of trusted certificate authorities instead of the system's; for tests.
  std::string ca_file;
};

// The libcurl client. Fails only when libcurl cannot be set up.
Result<std::shared_ptr<HttpClient>> NewHttpClient(HttpClientOptions options = {});

}  // namespace brimoth::net
