/*
 * Implements the libpq layer. Tx sends each statement through PQexecParams and turns any status
 * other than command-ok or tuples-ok into an Error whose PgFailure holds the SQLSTATE and whether
 * the session ended. Pool hands out connections through lease and giveBack under one mutex, opens
 * new ones lazily up to its size, and drops the whole idle set when a connection breaks. runTx and
 * Query loop over lease, run and giveBack, and sort failures into three kinds: lost connections
 * are retried with growing pauses up to three in a row, serialization conflicts up to 30 runs, and
 * anything else is returned as it is.
 */
#include "relay/store/pg.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "relay/store/unavailable.h"

namespace parvelin::relay::pg {

namespace {

// A transaction that keeps conflicting is given up after this many runs (each conflict means
// another transaction made progress).
constexpr int kMaxRuns = 30;
// Connection failures in a row after which the database counts as unavailable.
constexpr int kMaxConnectionFailures = 3;

bool Conflict(const std::string& sqlstate) {
  // 40001 and 40P01 mean the server aborted the whole transaction and kept nothing of it, so runTx
  // may run it again from BEGIN.
  return sqlstate == "40001" || sqlstate == "40P01";  // serialization failure, deadlock
}

// ConnectionState is true for SQLSTATEs that end the session: class 08 (connection
// exceptions) and the server shutting down or restarting.
bool ConnectionState(const std::string& sqlstate) {
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03";
}

// Removes the trailing newlines and spaces that libpq puts on its messages; a null text gives an
// empty string.
std::string Trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// With no result (out of memory or a lost connection) the SQLSTATE is empty and the message comes
// from the connection. A result with an empty message also falls back to the connection's message.
Error Failure(PGconn* conn, PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  PgFailure f{state ? state : "", false};
  f.connection_lost = PQstatus(conn) == CONNECTION_BAD || ConnectionState(f.sqlstate);
  std::string msg = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn));
  return Error::WithDetail(f, "database: " + msg);
}

Error Unavailable(const std::string& why) {
  return Error::WithDetail(StoreUnavailable{}, "the database is unavailable: " + why);
}

// Sleeps 20 ms per attempt plus up to 19 ms at random: attempt 1 waits 20–39 ms and attempt 3
// waits 60–79 ms. The random part spreads out retries that failed together.
void Backoff(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt + std::rand() % 20));
}

}  // namespace

std::string Rows::Text(int row, int col) const {
  const char* v = PQgetvalue(r_.get(), row, col);
  // Uses the stored length rather than the terminating NUL, so a value holding zero bytes is kept
  // whole.
  return std::string(v, static_cast<size_t>(PQgetlength(r_.get(), row, col)));
}

int64_t Rows::Int(int row, int col) const {
  // libpq gives an empty string for SQL NULL, so a NULL reads as 0 here; callers check IsNull
  // first where that matters.
  return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
}

int64_t Rows::Affected() const { return std::strtoll(PQcmdTuples(r_.get()), nullptr, 10); }

Result<Rows> Tx::Exec(const std::string& sql, std::initializer_list<Param> params) {
  return Exec(sql, std::vector<Param>(params));
}

Result<Rows> Tx::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Null parameter types let the server infer them from the SQL. The final 0 asks for results in
  // text form, which Text and Int expect.
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  // Wrapped before the status check, so the result is freed on every return path, the error one
  // included.
  Rows rows(res);  // owns res
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Failure(conn_, res);
  return rows;
}

Status Tx::ExecScript(const char* sql) {
  PGresult* res = PQexec(conn_, sql);
  Rows rows(res);  // owns res
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Failure(conn_, res);
  return Ok();
}

Result<Conn> Connect(const std::string& url) {
  // Later key words win: the URL may override the defaults before it.
  const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname",
                        nullptr};
  const char* values[] = {"5", "parvelin-relay", "UTF8", url.c_str(), nullptr};
  // The final 1 lets the dbname value be a whole connection string or URL. PQconnectdbParams
  // returns an object even on failure, and Conn then frees it.
  Conn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return Unavailable("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Unavailable("cannot connect: " + Trimmed(PQerrorMessage(conn.get())));
  }
  // The server's notices ("relation ... already exists, skipping") are not the relay's to log.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& url, int size) {
  if (size < 1) return Error("database: the pool needs at least one connection");
  auto conn = Connect(url);
  if (!conn) return conn.error();
  std::unique_ptr<Pool> pool(new Pool(url, size));
  // The connection made to check the URL becomes the first idle one, so the first lease does not
  // connect again.
  pool->idle_.push_back(std::move(*conn));
  return pool;
}

Result<Conn> Pool::lease() {
  std::unique_lock lock(mu_);
  // out_ counts a slot as taken before Connect runs, so leases running in parallel never open more
  // than size_ connections.
  cv_.wait(lock, [&] { return !idle_.empty() || out_ < size_; });
  ++out_;
  if (!idle_.empty()) {
    Conn c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  lock.unlock();
  auto c = Connect(url_);
  if (!c) {
    lock.lock();
    // A failed connect frees its slot and wakes one waiter, which may then try in its turn.
    --out_;
    cv_.notify_one();
  }
  return c;
}

// A null conn, one already discarded, only frees its slot. A live connection in a bad state or
// left inside a transaction is closed when conn goes out of scope.
void Pool::giveBack(Conn conn) {
  std::lock_guard lock(mu_);
  --out_;
  if (conn && PQstatus(conn.get()) == CONNECTION_OK &&
      PQtransactionStatus(conn.get()) == PQTRANS_IDLE) {
    idle_.push_back(std::move(conn));
  } else if (conn) {
    // A connection that broke suggests the others did too (a server restart): drop them all,
    // so that the next attempts connect afresh.
    idle_.clear();
  }
  cv_.notify_one();
}

Status Pool::runTx(const std::function<Status(Tx&)>& fn) {
  int connection_failures = 0;
  // run counts transaction attempts against the conflict limit; connection_failures counts failed
  // connects and broken connections. Neither resets within one call.
  for (int run = 1;; ++run) {
    auto conn = lease();
    if (!conn) {
      if (++connection_failures >= kMaxConnectionFailures) return conn.error();
      Backoff(connection_failures);
      continue;
    }
    Tx tx(conn->get());
    bool committing = false;
    Status st = [&]() -> Status {
      PV_TRY(tx.Exec("BEGIN ISOLATION LEVEL SERIALIZABLE"));
      PV_TRY(fn(tx));
      // Set just before COMMIT is sent: from here on, a broken connection leaves it unknown
      // whether the server committed.
      committing = true;
      PV_TRY(tx.Exec("COMMIT"));
      return Ok();
    }();
    if (st) {
      giveBack(std::move(*conn));
      return Ok();
    }
    const PgFailure* f = st.error().Find<PgFailure>();
    bool lost = PQstatus(conn->get()) == CONNECTION_BAD || (f != nullptr && f->connection_lost);
    if (lost) {
      // Closes the broken connection first, then frees its slot by returning an empty Conn.
      conn->reset();
      giveBack(Conn());
      {
        std::lock_guard lock(mu_);
        idle_.clear();
      }
      if (committing) {
        return Unavailable("the connection broke while committing, so the outcome is unknown (" +
                           st.error().Text() + ")");
      }
      if (++connection_failures >= kMaxConnectionFailures) return Unavailable(st.error().Text());
      Backoff(connection_failures);
      continue;
    }
    // After a failed statement the server keeps the transaction aborted until ROLLBACK. Without
    // it, giveBack would see a connection that is not idle and would drop it together with every
    // idle one.
    if (PQtransactionStatus(conn->get()) != PQTRANS_IDLE) (void)tx.Exec("ROLLBACK");
    giveBack(std::move(*conn));
    // Only conflicts are retried, each after 20–39 ms. At run 30 the conflict error itself is
    // returned, and any other error, fn's own included, ends the call.
    if (f != nullptr && Conflict(f->sqlstate) && run < kMaxRuns) {
      Backoff(1);
      continue;
    }
    return st;
  }
}

Result<Rows> Pool::Query(const std::string& sql, std::initializer_list<Param> params) {
  // Copied once into a vector, because each retry calls the vector overload of Exec.
  std::vector<Param> copy(params);
  int connection_failures = 0;
  for (;;) {
    auto conn = lease();
    if (!conn) {
      if (++connection_failures >= kMaxConnectionFailures) return conn.error();
      Backoff(connection_failures);
      continue;
    }
    Tx tx(conn->get());
    auto rows = tx.Exec(sql, copy);
    if (rows) {
      giveBack(std::move(*conn));
      return rows;
    }
    const PgFailure* f = rows.error().Find<PgFailure>();
    bool lost = PQstatus(conn->get()) == CONNECTION_BAD || (f != nullptr && f->connection_lost);
    // A statement error on a working connection is the caller's answer and is not retried; only a
    // lost connection is.
    giveBack(lost ? Conn() : std::move(*conn));
    if (!lost) return rows.error();
    {
      std::lock_guard lock(mu_);
      idle_.clear();
    }
    if (++connection_failures >= kMaxConnectionFailures) {
      return Unavailable(rows.error().Text());
    }
    Backoff(connection_failures);
  }
}

}  // namespace parvelin::relay::pg
