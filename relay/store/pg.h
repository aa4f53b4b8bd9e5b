// Pg is a thin RAII layer over libpq for the relay's records in PostgreSQL: a pool of
// connections, each operation one transaction on one leased connection, every value sent as a
// bound parameter ($1, $2 ...), so no outside text ever becomes SQL.
//
// Transactions run SERIALIZABLE: their outcome is that of some serial order, so a rule checked
// inside one (a quota, a single-use code) holds across every relay instance that shares the
// database. A transaction that the server aborts for a serialization failure or a deadlock is
// run again from the start; so is one whose connection broke before COMMIT was sent (nothing
// of it was kept), on a fresh connection. When the database stays unreachable, or the
// connection broke during COMMIT (the outcome is unknown), the error carries StoreUnavailable:
// never a wrong answer.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::relay::pg {

// Param is one bound value in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
inline Param P(const std::string& s) { return s; }
inline Param P(int64_t v) { return std::to_string(v); }

// PgFailure is the detail of a failed statement: the server's SQLSTATE ("" when none came)
// and whether the connection is gone.
struct PgFailure {
  std::string sqlstate;
  bool connection_lost = false;
};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Rows is the answer of one statement (text values).
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  int size() const { return PQntuples(r_.get()); }
  bool empty() const { return size() == 0; }
  std::string Text(int row, int col) const;
  int64_t Int(int row, int col) const;
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // Affected is the number of rows an INSERT, UPDATE or DELETE changed.
  int64_t Affected() const;

 private:
  std::unique_ptr<PGresult, ResultFree> r_;
};

// Tx runs statements inside the current transaction.
class Tx {
 public:
  explicit Tx(PGconn* conn) : conn_(conn) {}
  Result<Rows> Exec(const std::string& sql, std::initializer_list<Param> params = {});
  Result<Rows> Exec(const std::string& sql, const std::vector<Param>& params);
  // ExecScript runs fixed SQL text of several statements (the schema), which holds no
  // outside input.
  Status ExecScript(const char* sql);

 private:
  PGconn* conn_;
};

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;

// Connect opens one connection to url ("postgresql://..." or "key=value ..."); failures carry
// StoreUnavailable. application_name is "parvelin-relay"; a connection attempt gives up after
// 5 seconds unless url says otherwise.
Result<Conn> Connect(const std::string& url);

class Pool {
 public:
  // Open connects once to check the URL, and keeps up to `size` connections.
  static Result<std::unique_ptr<Pool>> Open(const std::string& url, int size);

  // Run runs fn in one transaction (see above). fn may run more than once: it must not act
  // outside the transaction except through its result.
  template <class T>
  Result<T> Run(const std::function<Result<T>(Tx&)>& fn) {
    std::optional<Result<T>> out;
    Status st = runTx([&](Tx& tx) -> Status {
      out.emplace(fn(tx));
      if (!*out) return out->error();
      return Ok();
    });
    if (!st) return st.error();
    return std::move(*out);
  }
  Status RunStatus(const std::function<Status(Tx&)>& fn) { return runTx(fn); }

  // Query runs one reading statement on its own (no explicit transaction), retried like a
  // transaction.
  Result<Rows> Query(const std::string& sql, std::initializer_list<Param> params = {});

 private:
  Pool(std::string url, int size) : url_(std::move(url)), size_(size) {}
  Status runTx(const std::function<Status(Tx&)>& fn);
  Result<Conn> lease();
  void giveBack(Conn conn);

  std::string url_;
  int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  int out_ = 0;  // connections leased or being made
};

}  // namespace parvelin::relay::pg
