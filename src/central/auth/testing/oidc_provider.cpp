#include "src/central/auth/testing/oidc_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace brimoth::auth::testing {
namespace {

constexpr const char* kDir = BRIMOTH_OIDC_PROVIDER_DIR;
constexpr int kWaitMillis = 30'000;

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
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
  std::error_code ec;
  if (!std::filesystem::exists(std::string(kDir) + "/node_modules/oauth2-mock-server/package.json",
                               ec)) {
    return std::string("package not installed in ") + kDir + " (npm ci)";
  }
  return "";
}

Result<std::unique_ptr<OIDCProvider>> OIDCProvider::Start(std::string_view client_id,
                                                          std::string_view client_secret) {
  // A provider that died must fail a write, not stop the test process.
  signal(SIGPIPE, SIG_IGN);
  std::string node = FindOnPath("node");
  if (node.empty()) return Fail(Error::New("oidc provider: no node on PATH"));
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(Error::New("oidc provider: pipe failed"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Fail(Error::New("oidc provider: pipe failed"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = std::string(kDir) + "/provider.mjs";
  std::string id(client_id), secret(client_secret);
  std::vector<char*> argv{node.data(), script.data(), id.data(), secret.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return Fail(Error::New("oidc provider: cannot start node"));
  }
  std::unique_ptr<OIDCProvider> p(new OIDCProvider());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  BRIMOTH_ASSIGN_OR_RETURN(std::string line, p->ReadLine());
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  const boost::json::value* issuer =
      !ec && v.is_object() ? v.as_object().if_contains("issuer") : nullptr;
  if (issuer == nullptr || !issuer->is_string()) {
    return Fail(Error::New("oidc provider: unexpected first line: " + line));
  }
  p->issuer_ = std::string(issuer->as_string());
  return p;
}

OIDCProvider::~OIDCProvider() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Status OIDCProvider::SetCase(std::string_view json) {
  std::string line(json);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("oidc provider: write failed"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  Result<std::string> answer = ReadLine();
  if (!answer) return Fail(answer.error());
  if (answer->compare("ok") != 0)
    return Fail(Error::New("oidc provider: case refused: " + *answer));
  return Ok();
}

Result<std::string> OIDCProvider::ReadLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
  while (true) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::New("oidc provider: no answer within 30 s"));
    pollfd pfd{out_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("oidc provider: the process ended"));
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace brimoth::auth::testing
