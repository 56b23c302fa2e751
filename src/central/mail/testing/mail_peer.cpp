/*
 * Runs two Python programs for the mail tests and turns their JSON into C++ values.
 * MailPeer::Start launches an HTTP server and learns its port; after that a test scripts answers,
 * lets a mailer talk to the server, and reads back what arrived, all over HTTP to the same
 * process. CheckHTML is independent of that server: it writes the documents to a temporary file,
 * runs a parser script once over them and reads the reports from its output.
 */
#include "src/central/mail/testing/mail_peer.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/text.hpp"

namespace brimoth::mail::testing {
namespace {

// The interpreter scripts/setup installs python3-html5lib for.
constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath(std::string_view name) {
  return std::string(BRIMOTH_MAIL_TESTDATA) + "/" + std::string(name);
}

}  // namespace

// Names match in any letter case and the first match wins, so a repeated header has to be looked
// up in the list itself. A missing header and an empty one both give "".
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Result<std::unique_ptr<MailPeer>> MailPeer::Start() {
  auto process = PeerProcess::Start({kPython, ScriptPath("mail_api_peer.py")});
  if (!process) return Fail(Error::Wrap("mail peer", process.error()));
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<MailPeer> peer(new MailPeer());
  // The peer takes over the process before anything else can fail, so each early return below
  // destroys it and thereby ends the process.
  peer->process_ = std::move(*process);
  // Its first line names the port it listens on.
  Result<std::string> line = peer->process_.ReadLine(std::chrono::seconds(30));
  int port = 0;
  if (!line || std::sscanf(line->c_str(), "PORT %d", &port) != 1 || port <= 0) {
    return Fail(Error::New("mail peer: did not start (is python3 installed?)"));
  }
  peer->base_ = "http://127.0.0.1:" + std::to_string(port);
  auto client = net::NewHttpClient();
  if (!client) return Fail(client.error());
  peer->client_ = std::move(*client);
  return peer;
}

Status MailPeer::Script(const std::vector<Step>& steps) {
  boost::json::array a;
  for (const Step& s : steps) {
    // Each step is sent with all its fields, defaults included, in the order the answers are
    // wanted.
    a.push_back(boost::json::object{{"status", s.status},
                                    {"body", s.body},
                                    {"stall", s.stall},
                                    {"drop", s.drop},
                                    {"hold", s.hold},
                                    {"cut", s.cut}});
  }
  net::ClientRequest req;
  req.method = "PUT";
  req.url = base_ + "/_script";
  req.body = boost::json::serialize(a);
  auto res = client_->Do(Context::Background(), req);
  if (!res) return Fail(res.error());
  if (res->status != 204) return Fail(Error::New("mail peer: script refused"));
  return Ok();
}

Result<std::vector<Recorded>> MailPeer::Requests() {
  net::ClientRequest req;
  req.url = base_ + "/_requests";
  // The list carries the full body of each recorded request, so the response limit is set to 64
  // MiB.
  req.max_body_bytes = 64u << 20;
  auto res = client_->Do(Context::Background(), req);
  if (!res) return Fail(res.error());
  boost::system::error_code ec;
  auto v = boost::json::parse(res->body, ec);
  if (ec || !v.is_array()) return Fail(Error::New("mail peer: bad record list"));
  std::vector<Recorded> out;
  // Each record must carry all five members, since `at` throws on a missing one.
  for (const auto& r : v.as_array()) {
    const auto& o = r.as_object();
    Recorded rec;
    rec.method = std::string(o.at("method").as_string());
    rec.path = std::string(o.at("path").as_string());
    rec.body = std::string(o.at("body").as_string());
    rec.peer = std::string(o.at("peer").as_string());
    // Headers come as [name, value] pairs and stay a list, which keeps their order and any
    // repeats.
    for (const auto& h : o.at("headers").as_array()) {
      rec.headers.emplace_back(std::string(h.as_array()[0].as_string()),
                               std::string(h.as_array()[1].as_string()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Status MailPeer::Post(std::string_view path) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  auto res = client_->Do(Context::Background(), req);
  if (!res) return Fail(res.error());
  return Ok();
}

Status MailPeer::Reset() { return Post("/_reset"); }

Status MailPeer::Release() { return Post("/_release"); }

Result<std::vector<HTMLReport>> CheckHTML(const std::vector<std::string>& docs) {
  boost::json::array a;
  for (const auto& d : docs) a.emplace_back(d);
  // Eight random bytes give sixteen hex digits, so test programs running side by side do not share
  // a file.
  std::string path = "/tmp/brimoth_html_check_" + enc::Hex(crypto::RandomBytes(8)) + ".json";
  {
    // The inner block closes the stream, and so flushes it, before the script opens the file.
    std::ofstream f(path, std::ios::binary);
    f << boost::json::serialize(a);
  }
  std::string cmd = std::string(kPython) + " " + ScriptPath("html_check.py") + " " + path;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::remove(path.c_str());
    return Fail(Error::New("html check: cannot start python3"));
  }
  // The output is read to its end before pclose waits for the child; a child blocked on a full
  // pipe would otherwise never exit.
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int rc = pclose(p);
  // Removed before the exit code is looked at, so a failed run leaves no file behind either.
  std::remove(path.c_str());
  if (rc != 0)
    return Fail(Error::New("html check: python3 html5lib failed (is python3-html5lib installed?)"));
  boost::system::error_code ec;
  auto v = boost::json::parse(output, ec);
  if (ec || !v.is_array()) return Fail(Error::New("html check: bad output"));
  std::vector<HTMLReport> out;
  for (const auto& r : v.as_array()) {
    const auto& o = r.as_object();
    HTMLReport rep;
    // A document that parsed without error may carry something other than a string here, and its
    // report then keeps the empty error that stands for success.
    if (o.at("error").is_string()) rep.error = std::string(o.at("error").as_string());
    for (const auto& e : o.at("elements").as_array()) rep.elements.emplace_back(e.as_string());
    for (const auto& h : o.at("hrefs").as_array()) rep.hrefs.emplace_back(h.as_string());
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace brimoth::mail::testing
