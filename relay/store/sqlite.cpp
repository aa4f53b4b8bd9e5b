/*
 * Wraps one SQLite connection and its prepared statements. Db opens a connection, either a writer
 * that may create the file or a query-only reader, and keeps every prepared statement in a map
 * keyed by SQL text until the Db is destroyed. Prepare hands out a Statement that borrows the
 * cached handle: binds go in, and Step or Run reports the first bind failure before stepping. When
 * the Statement is destroyed, the handle is reset for its next use. Transaction uses Exec to begin
 * and commit, and rolls back from its destructor if Commit never succeeded.
 */
#include "relay/store/sqlite.h"

#include <mutex>

namespace parvelin::relay::sqlite {

// Resetting and clearing the bindings returns the shared cached handle to a fresh state, so the
// next Prepare of the same text starts with no leftover values.
Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Only the first failing code is kept. A later bind cannot hide it, and a later successful bind
// cannot clear it.
void Statement::Check(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

Statement& Statement::Bind(int index, int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
  Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(int index, std::span<const uint8_t> blob) {
  Check(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::BindNull(int index) {
  Check(sqlite3_bind_null(stmt_, index));
  return *this;
}

// A failed bind stops the step. It is reported with the saved code's generic text, while step
// errors use the connection's own message.
Result<bool> Statement::Step() {
  if (bind_error_ != SQLITE_OK) {
    return Error(std::string("database: binding a value: ") + sqlite3_errstr(bind_error_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(std::string("database: ") + sqlite3_errmsg(db_));
}

// Any rows are stepped past and discarded.
Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

// The text is fetched before its byte count so that the length matches the converted text. A NULL
// column comes back as "", the same as an empty string, so use IsNull to tell them apart.
std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// The span points into SQLite's memory and lasts only until the next Step or the reset in the
// destructor.
std::span<const uint8_t> Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

namespace {

// Global memory statistics take one process-wide mutex on every SQLite allocation, which makes
// connections on different threads wait for each other; the relay never reads them.
void TurnOffMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Db>> Db::OpenWith(const std::string& path, int flags) {
  TurnOffMemoryStatistics();
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection lock, so every caller must keep to one
  // thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // On failure the handle may still be set and carry a message; closing a null handle does
    // nothing.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Error("open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<Db>(new Db(raw));
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<std::unique_ptr<Db>> Db::OpenReader(const std::string& path) {
  // Without SQLITE_OPEN_CREATE the file must already exist. A reader refuses writes and waits up
  // to 5000 ms on a lock instead of failing at once.
  auto db = OpenWith(path, SQLITE_OPEN_READWRITE);
  if (!db) return db.error();
  PV_TRY((*db)->Exec("PRAGMA query_only=ON"));
  PV_TRY((*db)->Exec("PRAGMA busy_timeout=5000"));
  return db;
}

Db::~Db() {
  // Cached statements are finalized before the close, since SQLite will not fully close a
  // connection that still has live statements.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Result<std::unique_ptr<Statement>> Db::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the length including the terminator tells SQLite that the text is nul-terminated.
    // PERSISTENT marks the statement as long-lived, which matches the cache.
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // Nothing is cached on failure, so the next call with the same text tries again.
    if (rc != SQLITE_OK) return Fail("preparing a statement");
    it = cache_.emplace(sql, stmt).first;
  }
  return std::make_unique<Statement>(db_, it->second);
}

Status Db::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error("database: " + text);
  }
  return Ok();
}

Error Db::Fail(const std::string& what) const {
  return Error("database: " + what + ": " + sqlite3_errmsg(db_));
}

Transaction::~Transaction() {
  // This runs when Begin succeeded but Commit never did, including early returns on error.
  if (open_) (void)db_.Exec("ROLLBACK");
}

Status Transaction::Begin() {
  // IMMEDIATE takes the write lock at the start, so a later statement cannot fail on lock upgrade
  // midway.
  PV_TRY(db_.Exec("BEGIN IMMEDIATE"));
  open_ = true;
  return Ok();
}

Status Transaction::Commit() {
  PV_TRY(db_.Exec("COMMIT"));
  // open_ is cleared only after COMMIT succeeds, so a failed commit is still rolled back by the
  // destructor.
  open_ = false;
  return Ok();
}

}  // namespace parvelin::relay::sqlite
