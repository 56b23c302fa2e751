// Serves the CLI sign-in service on 127.0.0.1:<port> over a database of its own until SIGINT or
// SIGTERM, for run.sh to load with wrk. It creates the database <dbname> on the server of <url>
// (dropping an old one), migrates it, and seeds one user with one workspace of 100 nodes and
// <tokens> live bearer tokens, whose texts it writes to <tokens_file>, one a line.
//
// Besides the service it answers GET /bench/tx5 with five empty ReadOnly transactions: the
// storage floor of a bearer read (token, stamp, user, membership, node list), measured in the
// same run.
//
// Usage: brimoth_cliauth_bench_server <port> <url> <dbname> <tokens> <tokens_file>
#include <libpq-fe.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/common/serve.hpp"
#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/central/cliauth/service.hpp"
#include "src/central/cliauth/store_repository.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/central/usercode/usercode.hpp"
#include "src/net/server.hpp"

namespace {

using namespace brimoth;

bool Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    PQfinish(c);
    return false;
  }
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "exec: %s", PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return ok;
}

// `url` with its database replaced (URL form with a path, as the test clusters give).
std::string WithDatabase(const std::string& url, const std::string& db) {
  std::string::size_type scheme = url.find("://");
  std::string::size_type slash = url.find('/', scheme + 3);
  std::string::size_type query = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

std::string WithPool(const std::string& url, int n) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "pool_max_conns=" + std::to_string(n);
}

class refusingAuth final : public cliauth::WebAuthenticator {
 public:
  explicit refusingAuth(store::Store st) : repo_(std::move(st)) {}
  Result<auth::User> Authenticate(net::Request&, net::ResponseWriter&) override {
    return Fail(Error::New("no web sessions here"));
  }
  auth::Repository& Repo() override { return repo_; }

 private:
  store::AuthRepository repo_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s port url dbname tokens tokens_file\n", argv[0]);
    return 2;
  }
  const sigset_t set = bench::BlockStopSignals();

  const std::string server_url = argv[2], dbname = argv[3];
  const int ntokens = std::atoi(argv[4]);
  if (!Exec(server_url, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)") ||
      !Exec(server_url, "CREATE DATABASE " + dbname)) {
    return 1;
  }
  const std::string url = WithDatabase(server_url, dbname);
  auto st = store::Store::Open(Context::Background(), WithPool(url, 8));
  if (!st) {
    std::fprintf(stderr, "open: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto m = st->Migrate(Context::Background()); !m) {
    std::fprintf(stderr, "migrate: %s\n", m.error().Message().c_str());
    return 1;
  }

  std::string seed =
      "INSERT INTO users (id, email, email_verified) VALUES ('u_bench', 'b@example.com', true);"
      "INSERT INTO workspaces (id, name) VALUES ('w_bench', 'Personal');"
      "INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_bench', 'u_bench');"
      "INSERT INTO nodes (node_id, workspace_id, name, tags, machine_hash, info, version, "
      "last_seen_at) SELECT 'n_' || lpad(i::text, 26, '0'), 'w_bench', 'node-' || lpad(i::text, "
      "3, '0'), '{web,prod}', md5(i::text), jsonb_build_object('os', 'linux', 'arch', 'x86_64', "
      "'cpus', 4, 'mem_mb', 8192, 'kernel', '6.1.0-13-amd64'), '1.4.0', now() FROM "
      "generate_series(1, 100) AS i;";
  std::ofstream tokens(argv[5]);
  std::string values;
  for (int i = 0; i < ntokens; ++i) {
    usercode::IssuedSecret t = usercode::randomToken();
    tokens << t.text << "\n";
    if (!values.empty()) values += ',';
    values += "('tok_" + std::to_string(i) + "', 'u_bench', '\\x" + enc::Hex(t.hash) +
              "', 'read', now(), now() + interval '90 days')";
  }
  tokens.close();
  seed +=
      "INSERT INTO cli_tokens (id, user_id, token_hash, scope, created_at, expires_at) VALUES " +
      values + ";";
  if (!Exec(url, seed)) return 1;

  auto limits = ratelimit::NewManager(nullptr, {}, 0, ratelimit::CapacityStrategy::EvictOldest);
  if (!limits) return 1;
  auto svc = cliauth::Service::New({.Repository = cliauth::NewStoreRepository(*st),
                                    .Auth = std::make_shared<refusingAuth>(*st),
                                    .Outbox = nullptr,
                                    .Locator = nullptr,
                                    .RateLimiter = std::move(*limits),
                                    .PublicConsole = "https://console.example.com"});
  if (!svc) return 1;
  net::Handler cli = (*svc)->Handler();
  store::Store& store = *st;
  net::ServerOptions opts;
  opts.handler = [cli, &store](net::ResponseWriter& w, net::Request& r) {
    if (r.path != "/bench/tx5") return cli(w, r);
    for (int i = 0; i < 5; ++i) {
      if (!store.ReadOnly(r.ctx, [](db::Tx&) -> Status { return Ok(); })) {
        w.WriteHeader(500);
        return;
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write("{}\n");
  };
  auto server =
      bench::StartOnLoopback(std::move(opts), static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!server) return 1;
  std::fprintf(stderr, "listening on %s\n", server->LocalAddress().c_str());
  bench::AwaitStopThenShutdown(set, *server);
  store.Close();
  return 0;
}
