// Hostile input against every route of the route table, through the whole server over sockets
// and against PostgreSQL: path and query values that storage cannot hold, and bodies that are
// cut, too deep, repeated or mistyped, must each get a refusal (4xx), never a server error.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmd/brimoth-central/testing/full_server.hpp"

namespace brimoth::central {
namespace {

// Every route start-up registers, as method and path; "{}" stands for each path value. Most are
// also served under "/api/v1".
struct Route {
  const char* method;
  const char* path;
  bool bare = true;  // also served without the "/api/v1" prefix
};
const Route kRoutes[] = {
    {"GET", "/healthz", false},
    {"POST", "/cli/authorize"},
    {"POST", "/cli/poll"},
    {"GET", "/cli/lookup"},
    {"POST", "/cli/{}/approve"},
    {"POST", "/cli/{}/deny"},
    {"POST", "/cli/logout"},
    {"GET", "/me/cli-tokens"},
    {"DELETE", "/me/cli-tokens/{}"},
    {"GET", "/version"},
    {"GET", "/nodes/{}"},
    {"PATCH", "/nodes/{}"},
    {"POST", "/enroll"},
    {"POST", "/enroll/poll"},
    {"GET", "/enroll/lookup"},
    {"POST", "/enroll/{}/approve"},
    {"POST", "/enroll/{}/deny"},
    {"POST", "/devices/pending"},
    {"GET", "/devices/pending/{}"},
    {"GET", "/devices/pending/{}/status"},
    {"POST", "/devices/pending/{}/deny"},
    {"GET", "/workspaces/{}/devices"},
    {"GET", "/me"},
    {"PATCH", "/me"},
    {"GET", "/workspaces/{}"},
    {"GET", "/workspaces/{}/nodes"},
    {"GET", "/workspaces/{}/trust"},
    {"POST", "/workspaces/{}/trust"},
    {"POST", "/workspaces/{}/genesis"},
    {"POST", "/relay/ticket"},
    {"GET", "/v1/node", false},
    {"GET", "/v1/session", false},
    {"GET", "/api/v1/auth/{}/start", false},
    {"GET", "/api/v1/auth/{}/callback", false},
    {"GET", "/api/v1/auth/github/callback", false},
    {"POST", "/api/v1/auth/recover", false},
    {"POST", "/api/v1/me/identities/{}/link", false},
    {"POST", "/api/v1/me/identities/{}/unlink", false},
    {"POST", "/api/v1/me/identities/{}/confirm", false},
    {"DELETE", "/api/v1/me/identities/{}", false},
    {"GET", "/api/v1/me/identities/{}/challenge", false},
    // Last, as a body they took would end the member's session or account.
    {"POST", "/me/delete"},
    {"POST", "/api/v1/auth/logout", false},
};

// Path and query values as sent (escaped): U+0000, bytes that are never UTF-8, overlong forms,
// a surrogate, and 64 KiB values.
std::vector<std::string> HostileValues() {
  std::string escaped_ff;
  while (escaped_ff.size() < 64 * 1024) escaped_ff += "%FF";
  return {"%00BCDEFGH",   "%FF%FE%FD%FC%FB%FA%F9%F8",
          "%C0%80",       "a%C0%AF",
          "%E0%80%AF",    "%ED%A0%80",
          "%F4%90%80%80", "x%00",
          escaped_ff,     std::string(64 * 1024, 'A')};
}

// Every member name a body reader of the services looks for.
const char* const kMembers[] = {
    "entry",   "ws",       "enroll_id", "poll_secret", "cli_req_id",  "node_rec", "info",
    "proto",   "version",  "hostname",  "os",          "cli_version", "name",     "tags",
    "ed25519", "platform", "node_id",   "locale",      "token",       "next",     "id",
};

// An object giving every member the JSON text `value`.
std::string EveryMember(const std::string& value) {
  std::string out = "{";
  for (const char* m : kMembers) {
    if (out.size() > 1) out += ',';
    out += "\"" + std::string(m) + "\":" + value;
  }
  return out + "}";
}

std::vector<std::string> HostileBodies() {
  std::vector<std::string> out = {
      "",
      "{",
      R"({"entry":{"v":1,)",
      R"({"enroll_id":"e)",
      std::string(10001, '['),
      "{\"entry\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
      "{\"info\":" + std::string(33, '[') + std::string(33, ']') + "}",
      "[]",
      "\"x\"",
      "1",
      "null",
      R"({"a":1} trailing)",
      "\xFF\xFE",
      R"({"enroll_id":"x","enroll_id":"\u0000","poll_secret":"x","poll_secret":"y"})",
      R"({"cli_req_id":"x","cli_req_id":"\u0000","poll_secret":"x"})",
      R"({"entry":{},"entry":null,"ENTRY":[]})",
  };
  for (const std::string& value : std::initializer_list<std::string>{
           "1", "-1e400", "[]", "{}", "true", R"("\u0000")", R"("a\u0000")", R"("\ud800")",
           "\"\xFF\xFE\"", "\"\xC0\x80\"", R"("\u202E\u0007host")",
           "\"" + std::string(300, 'h') + "\"", "\"" + std::string(64 * 1024, 'h') + "\""}) {
    out.push_back(EveryMember(value));
  }
  return out;
}

class HostileInputTest : public testing::FullServerTest {
 protected:
  // As the console sends it, signed in; from a loopback address of its own, so no per-address
  // limit answers in place of the route.
  int Send(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += "Cookie: " + cookie_ + "\r\nOrigin: " + testing::kConsole + "\r\n";
    req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    req += body;
    return RawStatus(req, ++source_);
  }

  std::uint32_t source_ = 1;
};

TEST_F(HostileInputTest, EveryRouteRefusesWhatStorageCannotHoldWithoutAServerError) {
  const std::vector<std::string> values = HostileValues();
  const std::vector<std::string> bodies = HostileBodies();
  int sent = 0;
  auto check = [&](const std::string& method, const std::string& target, const std::string& body) {
    const int status = Send(method, target, body);
    ++sent;
    EXPECT_TRUE(status >= 100 && status < 500)
        << status << " for " << method << " " << target.substr(0, 200) << " with body "
        << body.substr(0, 200);
  };
  for (const Route& route : kRoutes) {
    std::vector<std::string> paths = {route.path};
    if (route.bare) paths.push_back(std::string("/api/v1") + route.path);
    for (const std::string& pattern : paths) {
      auto fill = [&](const std::string& v) {
        std::string p = pattern;
        for (std::size_t at; (at = p.find("{}")) != std::string::npos;) p.replace(at, 2, v);
        return p;
      };
      // Each hostile value in the path and in every query parameter a route reads.
      for (const std::string& v : values) {
        const std::string query = "?code=" + v + "&state=" + v + "&next=" + v + "&nonce=" + v +
                                  "&from_seq=" + v + "&ticket=" + v + "&cli_req_id=" + v +
                                  "&enroll_id=" + v;
        check(route.method, fill(v), "");
        check(route.method, fill("x") + query, "");
      }
      // Each hostile body, on a path value that names nothing and on one that cannot be stored.
      if (std::string_view(route.method) == "GET") continue;
      for (const std::string& body : bodies) {
        check(route.method, fill("nothing"), body);
        check(route.method, fill("%FF"), body);
      }
    }
  }
  EXPECT_GT(sent, 1000);
}

// The answers a value that names nothing gets, route by route: the not-found of the route (or
// the 400 its body reader gives a malformed field), as for any other unknown value.
TEST_F(HostileInputTest, ValuesStorageCannotHoldNameNothing) {
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::string entry = R"({"entry":{"v":1}})";
  std::vector<Case> cases = {
      {"GET", "/cli/lookup?code=%00BCDEFGH", "", 404},
      {"GET", "/cli/lookup?code=%FF%FE%FD%FC%FB%FA%F9%F8", "", 404},
      {"POST", "/enroll/poll", R"({"enroll_id":"\u0000","poll_secret":"x"})", 400},
      {"POST", "/cli/poll", R"({"cli_req_id":"\u0000","poll_secret":"x"})", 400},
      {"GET", "/enroll/lookup?code=%00BCDEFGH", "", 404},
      {"POST", "/cli/%FF/approve", "", 404},
      {"POST", "/cli/%FF/deny", "", 404},
      {"POST", "/enroll/%00/approve", entry, 404},
      {"POST", "/enroll/%FF/deny", "", 404},
      {"DELETE", "/me/cli-tokens/%FF", "", 404},
      {"GET", "/nodes/%00", "", 404},
      {"PATCH", "/nodes/%FF", R"({"name":"x"})", 404},
      {"GET", "/devices/pending/%FF/status", "", 404},
      {"POST", "/devices/pending/%00/deny", "", 404},
      {"GET", "/workspaces/%FF/devices", "", 404},
  };
  for (const char* ws : {"%FF", "%00", "%C0%80"}) {
    cases.push_back({"GET", std::string("/workspaces/") + ws + "/trust", "", 404});
    cases.push_back({"POST", std::string("/workspaces/") + ws + "/trust", entry, 404});
    cases.push_back({"POST", std::string("/workspaces/") + ws + "/genesis", entry, 404});
  }
  for (const Case& c : cases) {
    for (const char* prefix : {"", "/api/v1"}) {
      // An enrollment poll is limited by the id it names on both routes, so each route names
      // an id of its own (still holding U+0000).
      std::string body = c.body;
      if (c.target == "/enroll/poll")
        body.replace(body.find("\\u0000"), 6, "\\u0000" + std::string(prefix));
      EXPECT_EQ(Send(c.method, std::string(prefix) + c.target, body), c.status)
          << c.method << " " << prefix << c.target;
    }
  }
}

// The texts a request carries for the person who approves it (a host name, the CLI's os and
// version) are shown to that person: no control characters, no direction marks, bidirectional
// controls, separators or invisible characters, at most 255 bytes.
TEST_F(HostileInputTest, TextsAnApproverReadsAreRefusedWhenTheyCouldMislead) {
  auto node_rec = [](const std::string& hostname_json) {
    return R"({"proto":1,"version":"1.0.0","node_rec":{"id":"n_x","ed25519":"e","x25519":"x",)"
           R"("machine_hash":"mh","hostname":)" +
           hostname_json + "}}";
  };
  struct Case {
    std::string text_json;
    int status;
  };
  const Case cases[] = {
      {R"("build-01")", 200},
      {R"("Jo\u00e3o's PC \u2014 \ud55c")", 200},
      {"\"" + std::string(255, 'h') + "\"", 200},
      {"\"" + std::string(256, 'h') + "\"", 400},
      {"\"" + std::string(64 * 1024, 'h') + "\"", 400},
      {"\"" + std::string(200000, 'h') + "\"", 400},
      {R"("evil\u202Etxt.exe")", 400},
      {R"("a\u202Ab")", 400},
      {R"("a\u2066b")", 400},
      {R"("a\u2069b")", 400},
      {R"("a\u200Eb")", 400},
      {R"("a\u200Fb")", 400},
      {R"("a\u061Cb")", 400},
      {R"("a\u2028b")", 400},
      {R"("a\u2029b")", 400},
      {R"("a\u200Bb")", 400},
      {R"("a\u200Cb")", 400},
      {R"("a\u200Db")", 400},
      {R"("a\u2060b")", 400},
      {R"("\uFEFFlinux")", 400},
      {R"("pay\u00ADpal")", 400},
      {R"("bell\u0007")", 400},
      {R"("a\u0085b")", 400},
      {R"("tab\there")", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_json.substr(0, 40));
    for (const char* member : {"hostname", "os", "cli_version"}) {
      SCOPED_TRACE(member);
      EXPECT_EQ(Send("POST", "/cli/authorize",
                     std::string(R"({")") + member + R"(":)" + c.text_json + "}"),
                c.status);
    }
    EXPECT_EQ(Send("POST", "/api/v1/enroll", node_rec(c.text_json)), c.status);
  }
}

}  // namespace
}  // namespace brimoth::central
