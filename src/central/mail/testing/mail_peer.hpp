// Test peers of the mail package, both real programs: the mail-delivery API stand-in (a python3
// HTTP server on 127.0.0.1 port 0 that records requests and answers from a per-test script),
// and a strict HTML5 parse of rendered mails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.hpp"
#include "src/base/testing/peer_process.hpp"
#include "src/net/http_client.hpp"

namespace brimoth::mail::testing {

// One scripted answer.
struct Step {
  int status = 200;
  std::string body{};
  bool stall = false;  // never answers (until the peer stops)
  bool drop = false;   // closes the connection without an answer
  bool hold = false;   // answers only after Release
  // The header block goes out whole and the body breaks: "length" (short of its
  // Content-Length), "chunked" (a chunk cut short) or "silence" (nothing after the headers).
  std::string cut{};
};

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // the client's "ip:port"

  std::string Header(std::string_view name) const;
};

class MailPeer {
 public:
  // Destruction closes the peer's input, which ends it.
  static Result<std::unique_ptr<MailPeer>> Start();

  // "http://127.0.0.1:<port>", the base URL a mailer is aimed at.
  const std::string& BaseURL() const { return base_; }
  Status Script(const std::vector<Step>& steps);
  Result<std::vector<Recorded>> Requests();
  Status Reset();
  // Lets every held answer go, and those of held steps still to come.
  Status Release();

 private:
  MailPeer() = default;
  Status Post(std::string_view path);
  PeerProcess process_;
  std::string base_;
  std::shared_ptr<net::HttpClient> client_;
};

struct HTMLReport {
  std::string error;                  // empty: parsed without a single error
  std::vector<std::string> elements;  // "tag attr1 attr2 ..." per element, attributes sorted
  std::vector<std::string> hrefs;
};

// Parses each document with html5lib in strict mode.
Result<std::vector<HTMLReport>> CheckHTML(const std::vector<std::string>& docs);

}  // namespace brimoth::mail::testing
