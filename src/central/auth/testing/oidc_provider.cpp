/*
 * Runs the provider as a child process and talks to it in lines. Its first line is a JSON object
 * naming the issuer; after that, each case written to its input is answered by one line. Start
 * hands out the object only once the issuer is known, since the URL accessors build on it.
 */
#include "src/central/auth/testing/oidc_provider.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace brimoth::auth::testing {
namespace {

constexpr const char* kDir = BRIMOTH_OIDC_PROVIDER_DIR;
constexpr std::chrono::seconds kWait{30};

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Empty segments, as in "/bin::/usr/bin", are skipped rather than read as the current
    // directory.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest = rest.substr(colon + 1);
  }
}

}  // namespace

std::string OIDCProvider::Unavailable() {
  if (FindOnPath("node").empty()) return "no node on PATH";
  // With an error code `exists` does not throw; a failed lookup counts as not installed.
  std::error_code ec;
  if (!std::filesystem::exists(std::string(kDir) + "/node_modules/oauth2-mock-server/package.json",
                               ec)) {
    return std::string("package not installed in ") + kDir + " (npm ci)";
  }
  return "";
}

Result<std::unique_ptr<OIDCProvider>> OIDCProvider::Start(std::string_view client_id,
                                                          std::string_view client_secret) {
  std::string node = FindOnPath("node");
  if (node.empty()) return Fail(Error::New("oidc provider: no node on PATH"));
  auto process = PeerProcess::Start({node, std::string(kDir) + "/provider.mjs",
                                     std::string(client_id), std::string(client_secret)});
  if (!process) return Fail(Error::Wrap("oidc provider", process.error()));
  std::unique_ptr<OIDCProvider> p(new OIDCProvider());
  p->process_ = std::move(*process);
  // p already owns the process, so the failed returns below release it with p.
  Result<std::string> line = p->process_.ReadLine(kWait);
  if (!line) return Fail(Error::Wrap("oidc provider", line.error()));
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(*line, ec);
  const boost::json::value* issuer =
      !ec && v.is_object() ? v.as_object().if_contains("issuer") : nullptr;
  if (issuer == nullptr || !issuer->is_string()) {
    return Fail(Error::New("oidc provider: unexpected first line: " + *line));
  }
  p->issuer_ = std::string(issuer->as_string());
  return p;
}

// Reads one line for each line written, so calls must not overlap or an answer could reach the
// wrong caller. Any answer other than exactly "ok" becomes the error text.
Status OIDCProvider::SetCase(std::string_view json) {
  Status written = process_.WriteLine(json);
  if (!written) return Fail(Error::Wrap("oidc provider", written.error()));
  Result<std::string> answer = process_.ReadLine(kWait);
  if (!answer) return Fail(Error::Wrap("oidc provider", answer.error()));
  if (answer->compare("ok") != 0)
    return Fail(Error::New("oidc provider: case refused: " + *answer));
  return Ok();
}

}  // namespace brimoth::auth::testing
