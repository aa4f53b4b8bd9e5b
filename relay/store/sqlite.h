// Sqlite is a thin RAII layer over one SQLite connection: statements are prepared once, cached
// by their text and always used with bound parameters, so no outside text ever becomes SQL.
// A Db is not thread-safe by itself; its owner serialises access.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parvelin::relay::sqlite {

// Statement is a cached prepared statement in use; its destructor resets it and clears its
// bindings. Bind errors are kept and reported by the next Step.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::span<const uint8_t> blob);
  Statement& BindNull(int index);

  // Step advances: true with a row, false when done.
  Result<bool> Step();
  // Run steps until done.
  Status Run();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::span<const uint8_t> Blob(int col) const;

 private:
  void Check(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

class Db {
 public:
  // Open opens (creating) the database file.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  // OpenReader opens an existing database file for reading only (PRAGMA query_only).
  static Result<std::unique_ptr<Db>> OpenReader(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Prepare returns the cached statement for this SQL text, preparing it the first time.
  Result<std::unique_ptr<Statement>> Prepare(const std::string& sql);
  // Exec runs fixed SQL text (schema, pragmas, transactions) that holds no outside input.
  Status Exec(const char* sql);
  // Changes is the number of rows the last statement changed.
  int64_t Changes() const { return sqlite3_changes64(db_); }

  Error Fail(const std::string& what) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Db>> OpenWith(const std::string& path, int flags);
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// Transaction begins an immediate transaction and rolls it back unless Commit succeeded.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) {}
  ~Transaction();
  Status Begin();
  Status Commit();

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace parvelin::relay::sqlite
