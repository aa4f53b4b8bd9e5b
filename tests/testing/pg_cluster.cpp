/*
 * Builds and runs a throwaway PostgreSQL server through its command-line tools and libpq. Start
 * finds the server programs, picks the account, makes a temporary folder, runs initdb and then
 * Resume. Every pg_ctl call goes through RunToEnd with setup.log and the same account. running_
 * records whether the last pg_ctl start succeeded, so Stop, Resume and the destructor skip what is
 * already done. port_ stays set after the first start, so a later Resume reuses it.
 */
#include "testing/pg_cluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace parvelin::testing {

namespace {

// The one role initdb creates (-U); every URL connects as it.
constexpr const char* kRole = "pvtest";

Result<std::string> FindBin() {
  // A non-empty PV_PG_BIN wins without any check that it holds initdb.
  if (const char* env = std::getenv("PV_PG_BIN"); env && *env) return std::string(env);
  std::error_code ec;
  std::string best;
  int best_version = -1;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    // atoi turns a folder name such as "16" into 16, so with folders 15 and 16 both holding
    // initdb, 16 is chosen; a name with no leading digits counts as 0. A missing
    // /usr/lib/postgresql sets ec and the loop runs zero times.
    int v = std::atoi(e.path().filename().c_str());
    if (v > best_version && std::filesystem::exists(e.path() / "bin" / "initdb")) {
      best_version = v;
      best = (e.path() / "bin").string();
    }
  }
  if (best.empty()) {
    return Error(
        "PostgreSQL's server programs are missing (no /usr/lib/postgresql/N/bin/initdb): "
        "run scripts/setup");
  }
  return best;
}

}  // namespace

Result<std::unique_ptr<PgCluster>> PgCluster::Start() {
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<PgCluster> c(new PgCluster());
  auto bin = FindBin();
  if (!bin) return bin.error();
  c->bin_ = *bin;
  auto account = UnprivilegedAccount();
  if (!account) return account.error();
  c->account_ = *account;

  // Under /tmp rather than $TMPDIR: the server's account must be able to reach the folder.
  std::string tmpl = "/tmp/pv-pg-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp: " + std::string(strerror(errno)));
  c->root_ = tmpl;
  // Only when running as root: hands the folder to the server's account so initdb can create data/
  // inside it.
  if (c->account_ && chown(c->root_.c_str(), c->account_->uid, c->account_->gid) != 0) {
    return Error("chown " + c->root_ + ": " + strerror(errno));
  }
  std::string log = c->root_ + "/setup.log";
  PV_TRY(RunToEnd({c->Bin("initdb"), "-D", c->root_ + "/data", "-U", kRole, "--auth=trust", "-E",
                   "UTF8", "--no-locale", "--no-sync"},
                  log, c->account_));
  PV_TRY(c->Resume());
  return c;
}

PgCluster::~PgCluster() {
  // An immediate stop skips a clean shutdown because the folder is removed next; the result is
  // ignored since a destructor cannot report it.
  if (running_) {
    (void)RunToEnd({Bin("pg_ctl"), "-D", root_ + "/data", "-m", "immediate", "-w", "stop"},
                   root_ + "/setup.log", account_);
  }
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

Status PgCluster::Resume() {
  if (running_) return Ok();
  // The first start picks a free port; a port found free can be taken by someone else before
  // the server binds it, so it tries a few. A later start keeps the port.
  bool first = port_ == 0;
  Error last("no attempt");
  // Five tries on the first start, one on any later start.
  for (int attempt = 0; attempt < (first ? 5 : 1); ++attempt) {
    if (first) {
      auto port = FreeLoopbackPort();
      if (!port) return port.error();
      port_ = *port;
    }
    // -k puts the unix socket in root_; fsync and synchronous_commit are off to trade durability
    // for speed.
    std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                          root_ + " -c fsync=off -c synchronous_commit=off -c max_connections=200";
    // With -w -t 60, pg_ctl waits up to 60 s for the server to accept connections, so success
    // means the server is usable.
    Status st = RunToEnd({Bin("pg_ctl"), "-D", root_ + "/data", "-l", root_ + "/server.log", "-w",
                          "-t", "60", "-o", options, "start"},
                         root_ + "/setup.log", account_);
    if (st) {
      running_ = true;
      return Ok();
    }
    last = st.error();
  }
  return Error::Wrap("start PostgreSQL: ", last);
}

Status PgCluster::Stop() {
  if (!running_) return Ok();
  PV_TRY(RunToEnd({Bin("pg_ctl"), "-D", root_ + "/data", "-m", "fast", "-w", "stop"},
                  root_ + "/setup.log", account_));
  // running_ is cleared only after a successful stop; if the stop fails it stays true, so the
  // destructor still tries its own stop.
  running_ = false;
  return Ok();
}

std::string PgCluster::Url(const std::string& database) const {
  return std::string("postgresql://") + kRole + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

Status PgCluster::Exec(const std::string& database, const std::string& sql) {
  PGconn* conn = PQconnectdb(Url(database).c_str());
  // The guard frees the connection on every return, including the failed-connection path below.
  std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
  if (PQstatus(conn) != CONNECTION_OK) {
    return Error("connect to " + Url(database) + ": " + PQerrorMessage(conn));
  }
  PGresult* res = PQexec(conn, sql.c_str());
  std::unique_ptr<PGresult, void (*)(PGresult*)> res_guard(res, PQclear);
  ExecStatusType st = PQresultStatus(res);
  // Statements that return rows and statements that return none both count as success.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return Error(sql + ": " + PQresultErrorMessage(res));
  }
  return Ok();
}

Result<std::string> PgCluster::CreateDatabase() {
  // The per-cluster counter gives pv_test_1, pv_test_2 and so on, so names never repeat within one
  // cluster.
  std::string name = "pv_test_" + std::to_string(next_db_++);
  PV_TRY(Exec("postgres", "CREATE DATABASE " + name));
  return name;
}

Status PgCluster::TerminateConnections(const std::string& database) {
  PGconn* conn = PQconnectdb(Url("postgres").c_str());
  std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
  if (PQstatus(conn) != CONNECTION_OK) return Error(PQerrorMessage(conn));
  // The name goes in as a query parameter, not into the SQL text; pid <> pg_backend_pid() spares
  // this session.
  const char* values[] = {database.c_str()};
  PGresult* res = PQexecParams(conn,
                               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE datname = $1 AND pid <> pg_backend_pid()",
                               1, nullptr, values, nullptr, nullptr, 0);
  std::unique_ptr<PGresult, void (*)(PGresult*)> res_guard(res, PQclear);
  // One row comes back per session ended, so a tuples result is success even when no session was
  // connected.
  if (PQresultStatus(res) != PGRES_TUPLES_OK) return Error(PQresultErrorMessage(res));
  return Ok();
}

// The last 8000 bytes of server.log.
std::string PgCluster::Log() const { return Tail(root_ + "/server.log", 8000); }

}  // namespace parvelin::testing
