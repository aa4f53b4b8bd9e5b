// PgCluster is a private PostgreSQL server for tests: a cluster made with initdb in a fresh
// temporary folder and run with pg_ctl on a free port of 127.0.0.1, its unix socket in the
// same folder, trusting local connections of its one role "pvtest". When the tests run as
// root the server runs as "nobody", since PostgreSQL refuses root. The server programs come
// from $PV_PG_BIN, else the newest /usr/lib/postgresql/N/bin (Debian's postgresql package).
// The destructor stops the server and removes the folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "testing/child.h"

namespace parvelin::testing {

class PgCluster {
 public:
  // Start makes the cluster and starts its server (waiting until it accepts connections).
  static Result<std::unique_ptr<PgCluster>> Start();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Url is the connection URL of a database of the cluster.
  std::string Url(const std::string& database = "postgres") const;
  int Port() const { return port_; }

  // CreateDatabase creates a fresh, empty database and returns its name.
  Result<std::string> CreateDatabase();
  // Exec runs fixed SQL in a database (for tests that reach behind the relay's back, such as
  // ending its connections with pg_terminate_backend).
  Status Exec(const std::string& database, const std::string& sql);

  // TerminateConnections ends every session connected to the database (the server stays up),
  // as a server restart or a network cut would.
  Status TerminateConnections(const std::string& database);

  // Stop stops the server ("fast": connections are cut); Resume starts it again on the same
  // folder and port.
  Status Stop();
  Status Resume();
  bool Running() const { return running_; }

  // Log is the server's log so far.
  std::string Log() const;

 private:
  PgCluster() = default;
  std::string Bin(const std::string& program) const { return bin_ + "/" + program; }

  std::string bin_;
  std::string root_;  // temporary folder: data/, the socket, server.log
  std::optional<Account> account_;
  int port_ = 0;
  int next_db_ = 1;
  bool running_ = false;
};

}  // namespace parvelin::testing
