/*
 * Persists the relay's state in SQLite: accounts, friendships with aliases, tags and per-friend
 * limits, pairing codes, stored blobs with one delivery row per recipient, counted attempts, and
 * multipart upload leases. Most calls take mu_ and use the single writer connection; multi-step
 * changes run in an immediate transaction, and the *Locked helpers expect to be called that way.
 * UserByToken, Inbox and PollInbox instead borrow a query-only connection from a pool through
 * Reader, so they do not wait on mu_. A delivery moves from waiting to downloading to delivered,
 * or ends canceled, expired or failed. A blob row is deleted once no delivery of it is live or in
 * grace, and its id is returned so the caller can remove the bytes.
 */
#include "relay/store/sqlite_store.h"

#include <algorithm>
#include <map>
#include <set>

namespace parvelin::relay {

namespace {

// The two-level paste lets __LINE__ expand before it is joined. This gives each ASSIGN its own
// variable name, so several ASSIGNs can sit in one scope.
#define PV_CAT2(a, b) a##b
#define PV_CAT(a, b) PV_CAT2(a, b)
// ASSIGN(decl, expr): decl = the value of a Result, or return its error.
#define ASSIGN(decl, expr)                                            \
  auto PV_CAT(res_, __LINE__) = (expr);                               \
  if (!PV_CAT(res_, __LINE__)) return PV_CAT(res_, __LINE__).error(); \
  decl = std::move(*PV_CAT(res_, __LINE__))
// PREPARE(name, sql): a statement named name, or return the error.
#define PREPARE(name, sql)                    \
  ASSIGN(auto name##_ptr, db_->Prepare(sql)); \
  auto& name = *name##_ptr

constexpr int kSchemaVersion = 4;

// The ON DELETE CASCADE clauses work only because Open turns foreign_keys on for this connection.
// Deleting a friends row also removes its tags. blobs and deliveries have no foreign keys, so this
// code keeps them consistent itself.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE friends(
  owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  alias TEXT NOT NULL DEFAULT '',
  max_files INTEGER NOT NULL,
  max_bytes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(owner, friend)
);
CREATE TABLE tags(
  owner TEXT NOT NULL,
  friend TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY(owner, friend, tag),
  FOREIGN KEY(owner, friend) REFERENCES friends(owner, friend) ON DELETE CASCADE
);
CREATE TABLE pairings(
  code TEXT PRIMARY KEY,
  owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  redeemed_by TEXT,
  redeemed_at INTEGER
);
CREATE INDEX pairings_owner ON pairings(owner, created_at);
CREATE TABLE blobs(
  id TEXT PRIMARY KEY,
  sender TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX blobs_sender ON blobs(sender);
CREATE TABLE deliveries(
  id TEXT PRIMARY KEY,
  blob_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  name_enc TEXT NOT NULL,
  size INTEGER NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  delivered_at INTEGER,
  finished_at INTEGER,
  deadline INTEGER NOT NULL
);
CREATE INDEX deliveries_recipient ON deliveries(recipient, status, sender);
CREATE INDEX deliveries_sender ON deliveries(sender, created_at);
CREATE INDEX deliveries_blob ON deliveries(blob_id, status);
CREATE INDEX deliveries_live ON deliveries(status, deadline);
CREATE INDEX deliveries_finished ON deliveries(finished_at);
)sql";

// Version 2: a delivered file's bytes are kept for a grace period (kept_until), and attempts
// counted against an allowance (registrations, wrong pairing codes) are recorded.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE deliveries ADD COLUMN kept_until INTEGER;
CREATE TABLE attempts(
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX attempts_key ON attempts(kind, key, at);
CREATE INDEX attempts_at ON attempts(at);
)sql";

// Version 3: multipart uploads begun in an object store, each under a lease (MultipartLedger).
constexpr const char* kSchemaV3 = R"sql(
CREATE TABLE multipart_uploads(
  upload_id TEXT PRIMARY KEY,
  object_key TEXT NOT NULL,
  lease_until INTEGER NOT NULL
);
CREATE INDEX multipart_uploads_lease ON multipart_uploads(lease_until);
)sql";

// Version 4: an account's live deliveries in upload order, so that a poll reads its inbox
// without scanning other accounts' files or sorting.
constexpr const char* kSchemaV4 = R"sql(
CREATE INDEX deliveries_inbox ON deliveries(recipient, created_at)
  WHERE status IN ('waiting','downloading');
)sql";

// This text is pasted into SQL, and only fixed constants are pasted this way. It does not look at
// the deadline, so statements that need unexpired rows add `deadline > now` themselves.
constexpr const char* kLive = "status IN ('waiting','downloading')";
// kInGrace is a delivered file whose bytes are still kept (?2 is now in the statements using it).
constexpr const char* kInGrace = "(status = 'delivered' AND kept_until > ?2)";

// These values go into attempts.kind, so each allowance is counted apart from the others even
// under the same key.
constexpr const char* kRegister = "register";
constexpr const char* kWrongCodeAccount = "wrong_code_account";
constexpr const char* kWrongCodeAddress = "wrong_code_address";

// The stored status changes only when Sweep runs, so reads apply the deadline here. For example,
// waiting with deadline 100 at now 100 reads as "expired".
std::string EffectiveStatus(const std::string& status, int64_t deadline, int64_t now) {
  if ((status == "waiting" || status == "downloading") && deadline <= now) return "expired";
  return status;
}

std::span<const uint8_t> Bytes(const TokenHash& h) { return {h.data(), h.size()}; }

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path) {
  ASSIGN(auto db, sqlite::Db::Open(path));
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(db), path));
  PV_TRY(store->db_->Exec("PRAGMA journal_mode=WAL"));
  PV_TRY(store->db_->Exec("PRAGMA synchronous=NORMAL"));
  PV_TRY(store->db_->Exec("PRAGMA foreign_keys=ON"));
  PV_TRY(store->db_->Exec("PRAGMA busy_timeout=5000"));
  PV_TRY(store->Migrate());
  return store;
}

// A fresh file reports user_version 0, so every step runs.
Status SqliteStore::Migrate() {
  std::lock_guard lock(mu_);
  int64_t version = 0;
  {
    PREPARE(st, "PRAGMA user_version");
    ASSIGN(bool row, st.Step());
    if (row) version = st.Int(0);
  }
  // A file from a newer schema is refused rather than used with unknown columns.
  if (version > kSchemaVersion) {
    return Error("the database was written by a newer relay (schema " + std::to_string(version) +
                 ", this relay knows up to " + std::to_string(kSchemaVersion) + ")");
  }
  if (version == kSchemaVersion) return Ok();
  // Every step and the version bump share one transaction, and SQLite rolls back DDL too. A failed
  // step therefore leaves the file at its old version to retry. For example, version 2 runs the V3
  // and V4 steps, then sets 4.
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  if (version < 1) PV_TRY(db_->Exec(kSchemaV1));
  if (version < 2) PV_TRY(db_->Exec(kSchemaV2));
  if (version < 3) PV_TRY(db_->Exec(kSchemaV3));
  if (version < 4) PV_TRY(db_->Exec(kSchemaV4));
  // Later versions add their steps here, each guarded by `version < N`.
  PV_TRY(db_->Exec("PRAGMA user_version = 4"));
  return txn.Commit();
}

// ---- accounts ----

Result<bool> SqliteStore::usedUpLocked(const char* kind, const Allowance& a) {
  // An empty key turns the allowance off: it is never used up and never counted.
  if (a.key.empty()) return false;
  // Attempts count only when made at or after a.since. For example, with count 3, three attempts
  // since then already block the next one.
  PREPARE(st, "SELECT COUNT(*) FROM attempts WHERE kind = ?1 AND key = ?2 AND at >= ?3");
  st.Bind(1, std::string_view(kind)).Bind(2, a.key).Bind(3, a.since);
  ASSIGN(bool row, st.Step());
  return row && st.Int(0) >= a.count;
}

// This records one attempt at now for the same kind and key that usedUpLocked counts.
Status SqliteStore::countLocked(const char* kind, const Allowance& a, int64_t now) {
  if (a.key.empty()) return Ok();
  PREPARE(st, "INSERT INTO attempts(kind, key, at) VALUES(?1, ?2, ?3)");
  st.Bind(1, std::string_view(kind)).Bind(2, a.key).Bind(3, now);
  return st.Run();
}

Result<bool> SqliteStore::CreateUser(const User& user, const TokenHash& token, int64_t now,
                                     const Allowance& per_address) {
  // Checking, counting and inserting share one transaction. If the insert fails, for example on a
  // duplicate id or token_hash, the counted attempt is rolled back with it. A used-up allowance
  // returns false with nothing written.
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  ASSIGN(bool used_up, usedUpLocked(kRegister, per_address));
  if (used_up) return false;
  PV_TRY(countLocked(kRegister, per_address, now));
  {
    PREPARE(st,
            "INSERT INTO users(id, name, pubkey, token_hash, created_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5)");
    st.Bind(1, user.id).Bind(2, user.name).Bind(3, user.pubkey).Bind(4, Bytes(token)).Bind(5, now);
    PV_TRY(st.Run());
  }
  PV_TRY(txn.Commit());
  return true;
}

// A Reader whose Get never ran or failed holds nothing to return. Otherwise the connection goes
// back to the pool for the next reader.
SqliteStore::Reader::~Reader() {
  if (!db_) return;
  std::lock_guard lock(store_.readers_mu_);
  store_.readers_.push_back(std::move(db_));
}

// The connection is taken from the pool under readers_mu_, or else a new one is opened.
// Connections are only ever pushed back, never closed here, so the pool ends up as large as the
// most Readers ever in use at once.
Result<sqlite::Db*> SqliteStore::Reader::Get() {
  if (!db_) {
    {
      std::lock_guard lock(store_.readers_mu_);
      if (!store_.readers_.empty()) {
        db_ = std::move(store_.readers_.back());
        store_.readers_.pop_back();
      }
    }
    if (!db_) {
      // Opening happens outside readers_mu_, so other readers are not held up by file access.
      ASSIGN(db_, sqlite::Db::OpenReader(store_.path_));
    }
  }
  return db_.get();
}

Result<std::optional<User>> SqliteStore::UserByToken(const TokenHash& token) {
  Reader reader(*this);
  ASSIGN(sqlite::Db * db, reader.Get());
  // The text is built once and used to key each reader connection's own statement cache.
  static const std::string kSql =
      "SELECT id, name, pubkey, token_hash FROM users WHERE token_hash = ?1";
  ASSIGN(auto st_ptr, db->Prepare(kSql));
  auto& st = *st_ptr;
  st.Bind(1, Bytes(token));
  ASSIGN(bool row, st.Step());
  if (!row) return std::optional<User>();
  // The stored hash must have the exact length and pass SameHash. Anything else is answered as no
  // such user.
  TokenHash stored{};
  auto blob = st.Blob(3);
  if (blob.size() != stored.size()) return std::optional<User>();
  std::copy(blob.begin(), blob.end(), stored.begin());
  if (!SameHash(stored, token)) return std::optional<User>();
  return std::optional<User>(User{st.Text(0), st.Text(1), st.Text(2)});
}

Status SqliteStore::RenameUser(const std::string& id, const std::string& name) {
  // An unknown id updates no row and still returns Ok.
  std::lock_guard lock(mu_);
  PREPARE(st, "UPDATE users SET name = ?2 WHERE id = ?1");
  st.Bind(1, id).Bind(2, name);
  return st.Run();
}

// ---- pairing ----

Result<bool> SqliteStore::CreatePairing(const std::string& code, const std::string& owner,
                                        int64_t now, int64_t expires_at, int keep_live) {
  // The code check, insert and pruning are atomic. A code already in use, redeemed or not, returns
  // false and writes nothing.
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  {
    PREPARE(st, "SELECT 1 FROM pairings WHERE code = ?1");
    st.Bind(1, code);
    ASSIGN(bool taken, st.Step());
    if (taken) return false;
  }
  {
    PREPARE(st, "INSERT INTO pairings(code, owner, created_at, expires_at) VALUES(?1, ?2, ?3, ?4)");
    st.Bind(1, code).Bind(2, owner).Bind(3, now).Bind(4, expires_at);
    PV_TRY(st.Run());
  }
  {
    // This keeps only the keep_live newest unredeemed codes of the owner, counting the one just
    // added, with rowid breaking equal times. For example, with keep_live 3 and four unredeemed
    // codes, the oldest is deleted. With keep_live 0 the new code itself is deleted, yet true is
    // returned.
    PREPARE(st,
            "DELETE FROM pairings WHERE owner = ?1 AND redeemed_by IS NULL AND code NOT IN ("
            "SELECT code FROM pairings WHERE owner = ?1 AND redeemed_by IS NULL "
            "ORDER BY created_at DESC, rowid DESC LIMIT ?2)");
    st.Bind(1, owner).Bind(2, static_cast<int64_t>(keep_live));
    PV_TRY(st.Run());
  }
  PV_TRY(txn.Commit());
  return true;
}

Result<std::optional<PairingState>> SqliteStore::GetPairing(const std::string& code) {
  std::lock_guard lock(mu_);
  PREPARE(st, "SELECT owner, expires_at, redeemed_by FROM pairings WHERE code = ?1");
  st.Bind(1, code);
  ASSIGN(bool row, st.Step());
  if (!row) return std::optional<PairingState>();
  // An unredeemed code reads redeemed_by as "".
  return std::optional<PairingState>(PairingState{st.Text(0), st.Int(1), st.Text(2)});
}

Result<RedeemResult> SqliteStore::RedeemPairing(const std::string& code,
                                                const std::string& redeemer, int64_t now,
                                                int64_t max_files, int64_t max_bytes,
                                                const Allowance& per_account,
                                                const Allowance& per_address) {
  // The allowance checks, the counts, the redemption and both friendship rows commit together or
  // not at all.
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  RedeemResult result;
  // A blocked caller is stopped before the code is looked up and is not counted again, so it
  // learns nothing about the code.
  for (const auto& [kind, a] :
       {std::pair{kWrongCodeAccount, &per_account}, std::pair{kWrongCodeAddress, &per_address}}) {
    ASSIGN(bool used_up, usedUpLocked(kind, *a));
    if (used_up) {
      result.outcome = RedeemOutcome::kBlocked;
      return result;
    }
  }
  // wrong counts a wrong code against both allowances and keeps that count.
  auto wrong = [&](RedeemOutcome outcome) -> Result<RedeemResult> {
    PV_TRY(countLocked(kWrongCodeAccount, per_account, now));
    PV_TRY(countLocked(kWrongCodeAddress, per_address, now));
    PV_TRY(txn.Commit());
    result.outcome = outcome;
    return result;
  };
  {
    PREPARE(st, "SELECT owner, expires_at, redeemed_by FROM pairings WHERE code = ?1");
    st.Bind(1, code);
    ASSIGN(bool row, st.Step());
    // An unknown code counts as a wrong attempt.
    if (!row) return wrong(RedeemOutcome::kUnknown);
    result.owner = st.Text(0);
    int64_t expires_at = st.Int(1);
    bool redeemed = !st.IsNull(2);
    // A code works once: a later redemption, even by the same account after an unfriend, and
    // any redemption after the expiry are refused.
    if (result.owner == redeemer) {
      result.outcome = RedeemOutcome::kOwnCode;
      return result;
    }
    if (redeemed) return wrong(RedeemOutcome::kUsed);
    if (expires_at <= now) return wrong(RedeemOutcome::kExpired);
  }
  {
    PREPARE(st, "UPDATE pairings SET redeemed_by = ?2, redeemed_at = ?3 WHERE code = ?1");
    st.Bind(1, code).Bind(2, redeemer).Bind(3, now);
    PV_TRY(st.Run());
  }
  // Both directions are inserted. INSERT OR IGNORE leaves an existing row's alias and limits
  // unchanged, so an existing friendship keeps its settings.
  for (auto [a, b] : {std::pair{result.owner, redeemer}, std::pair{redeemer, result.owner}}) {
    PREPARE(st,
            "INSERT OR IGNORE INTO friends(owner, friend, max_files, max_bytes, created_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5)");
    st.Bind(1, a).Bind(2, b).Bind(3, max_files).Bind(4, max_bytes).Bind(5, now);
    PV_TRY(st.Run());
  }
  // This reads the owner as the redeemer sees them, and it is returned as the inviter.
  ASSIGN(auto inviter, friendLocked(redeemer, result.owner));
  if (!inviter) return Error("database: the new friendship is missing");
  PV_TRY(txn.Commit());
  result.outcome = RedeemOutcome::kOk;
  result.inviter = std::move(*inviter);
  return result;
}

// ---- friends ----

Result<std::vector<FriendView>> SqliteStore::Friends(const std::string& owner) {
  // Friends come in friendship order, rowid breaking ties. A second query then attaches tags
  // through index, which maps each friend id to its place in out.
  std::lock_guard lock(mu_);
  std::vector<FriendView> out;
  std::map<std::string, size_t> index;
  {
    PREPARE(st,
            "SELECT u.id, u.name, u.pubkey, f.alias, f.max_files, f.max_bytes "
            "FROM friends f JOIN users u ON u.id = f.friend WHERE f.owner = ?1 "
            "ORDER BY f.created_at, f.rowid");
    st.Bind(1, owner);
    for (;;) {
      ASSIGN(bool row, st.Step());
      if (!row) break;
      index[st.Text(0)] = out.size();
      out.push_back(
          FriendView{st.Text(0), st.Text(1), st.Text(2), st.Text(3), {}, st.Int(4), st.Int(5)});
    }
  }
  PREPARE(st, "SELECT friend, tag FROM tags WHERE owner = ?1 ORDER BY friend, tag");
  st.Bind(1, owner);
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    // A tag row for a friend not in out is skipped.
    if (auto it = index.find(st.Text(0)); it != index.end()) {
      out[it->second].tags.push_back(st.Text(1));
    }
  }
  return out;
}

Result<std::optional<FriendView>> SqliteStore::Friend(const std::string& owner,
                                                      const std::string& friend_id) {
  std::lock_guard lock(mu_);
  return friendLocked(owner, friend_id);
}

// The caller holds mu_. RedeemPairing also calls it inside its transaction, so it sees the rows
// just inserted.
Result<std::optional<FriendView>> SqliteStore::friendLocked(const std::string& owner,
                                                            const std::string& friend_id) {
  FriendView v;
  {
    PREPARE(st,
            "SELECT u.id, u.name, u.pubkey, f.alias, f.max_files, f.max_bytes "
            "FROM friends f JOIN users u ON u.id = f.friend WHERE f.owner = ?1 AND f.friend = ?2");
    st.Bind(1, owner).Bind(2, friend_id);
    ASSIGN(bool row, st.Step());
    if (!row) return std::optional<FriendView>();
    v = FriendView{st.Text(0), st.Text(1), st.Text(2), st.Text(3), {}, st.Int(4), st.Int(5)};
  }
  PREPARE(st, "SELECT tag FROM tags WHERE owner = ?1 AND friend = ?2 ORDER BY tag");
  st.Bind(1, owner).Bind(2, friend_id);
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    v.tags.push_back(st.Text(0));
  }
  return std::optional<FriendView>(std::move(v));
}

// Only the owner-to-friend direction is checked.
Result<bool> SqliteStore::areFriendsLocked(const std::string& owner, const std::string& friend_id) {
  PREPARE(st, "SELECT 1 FROM friends WHERE owner = ?1 AND friend = ?2");
  st.Bind(1, owner).Bind(2, friend_id);
  return st.Step();
}

Result<FriendEdit> SqliteStore::AddTag(const std::string& owner, const std::string& friend_id,
                                       const std::string& tag, int max_tags) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  // The friendship check, the count and the insert see one consistent state.
  PV_TRY(txn.Begin());
  ASSIGN(bool is_friend, areFriendsLocked(owner, friend_id));
  if (!is_friend) return FriendEdit::kNotFriend;
  {
    // The SUM counts rows equal to the new tag. On no rows it is NULL, which Int reads as 0.
    PREPARE(st, "SELECT COUNT(*), SUM(tag = ?3) FROM tags WHERE owner = ?1 AND friend = ?2");
    st.Bind(1, owner).Bind(2, friend_id).Bind(3, tag);
    ASSIGN(bool row, st.Step());
    // Re-adding a tag already present passes even at the limit and the INSERT OR IGNORE makes it a
    // no-op. For example, with max_tags 5 and five tags, a new tag gives kTooManyTags and an
    // existing one gives kOk.
    if (row && st.Int(1) == 0 && st.Int(0) >= max_tags) return FriendEdit::kTooManyTags;
  }
  PREPARE(st, "INSERT OR IGNORE INTO tags(owner, friend, tag) VALUES(?1, ?2, ?3)");
  st.Bind(1, owner).Bind(2, friend_id).Bind(3, tag);
  PV_TRY(st.Run());
  PV_TRY(txn.Commit());
  return FriendEdit::kOk;
}

Result<FriendEdit> SqliteStore::RemoveTag(const std::string& owner, const std::string& friend_id,
                                          const std::string& tag) {
  std::lock_guard lock(mu_);
  ASSIGN(bool is_friend, areFriendsLocked(owner, friend_id));
  if (!is_friend) return FriendEdit::kNotFriend;
  // Removing a tag that is not there still gives kOk.
  PREPARE(st, "DELETE FROM tags WHERE owner = ?1 AND friend = ?2 AND tag = ?3");
  st.Bind(1, owner).Bind(2, friend_id).Bind(3, tag);
  PV_TRY(st.Run());
  return FriendEdit::kOk;
}

Result<FriendEdit> SqliteStore::SetAlias(const std::string& owner, const std::string& friend_id,
                                         const std::string& alias) {
  std::lock_guard lock(mu_);
  PREPARE(st, "UPDATE friends SET alias = ?3 WHERE owner = ?1 AND friend = ?2");
  st.Bind(1, owner).Bind(2, friend_id).Bind(3, alias);
  PV_TRY(st.Run());
  // SQLite counts a matched row as changed even when the value is the same. Setting the same alias
  // again therefore still gives kOk, and only a missing friendship gives kNotFriend.
  return db_->Changes() > 0 ? FriendEdit::kOk : FriendEdit::kNotFriend;
}

Result<FriendEdit> SqliteStore::SetLimits(const std::string& owner, const std::string& friend_id,
                                          int64_t max_files, int64_t max_bytes) {
  std::lock_guard lock(mu_);
  PREPARE(st, "UPDATE friends SET max_files = ?3, max_bytes = ?4 WHERE owner = ?1 AND friend = ?2");
  st.Bind(1, owner).Bind(2, friend_id).Bind(3, max_files).Bind(4, max_bytes);
  PV_TRY(st.Run());
  return db_->Changes() > 0 ? FriendEdit::kOk : FriendEdit::kNotFriend;
}

Result<std::optional<std::vector<std::string>>> SqliteStore::Unfriend(const std::string& owner,
                                                                      const std::string& friend_id,
                                                                      int64_t now) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  // Only owner to friend_id is checked, but both directions are deleted next. Deleting them
  // cascades to their tags.
  ASSIGN(bool is_friend, areFriendsLocked(owner, friend_id));
  if (!is_friend) return std::optional<std::vector<std::string>>();
  {
    PREPARE(
        st,
        "DELETE FROM friends WHERE (owner = ?1 AND friend = ?2) OR (owner = ?2 AND friend = ?1)");
    st.Bind(1, owner).Bind(2, friend_id);
    PV_TRY(st.Run());
  }
  {
    // Delivered files between the two are no longer served either.
    PREPARE(st,
            "UPDATE deliveries SET kept_until = ?3 WHERE status = 'delivered' AND "
            "kept_until > ?3 AND ((sender = ?1 AND recipient = ?2) OR "
            "(sender = ?2 AND recipient = ?1))");
    st.Bind(1, owner).Bind(2, friend_id).Bind(3, now);
    PV_TRY(st.Run());
  }
  std::set<std::string> blobs;
  {
    // Blob ids are gathered before the live rows are updated below, because afterwards those rows
    // are no longer live and this query would miss them. Delivered rows are included because their
    // grace has just ended.
    PREPARE(st, std::string("SELECT DISTINCT blob_id FROM deliveries WHERE (") + kLive +
                    " OR status = 'delivered') AND "
                    "((sender = ?1 AND recipient = ?2) OR (sender = ?2 AND recipient = ?1))");
    st.Bind(1, owner).Bind(2, friend_id);
    for (;;) {
      ASSIGN(bool row, st.Step());
      if (!row) break;
      blobs.insert(st.Text(0));
    }
  }
  {
    // Live rows already past their deadline become expired rather than canceled, matching what
    // EffectiveStatus would report.
    PREPARE(st, std::string("UPDATE deliveries SET status = CASE WHEN deadline <= ?3 THEN "
                            "'expired' ELSE 'canceled' END, finished_at = ?3 WHERE ") +
                    kLive +
                    " AND ((sender = ?1 AND recipient = ?2) OR (sender = ?2 AND recipient = ?1))");
    st.Bind(1, owner).Bind(2, friend_id).Bind(3, now);
    PV_TRY(st.Run());
  }
  std::vector<std::string> freed;
  // A blob still live or in grace for a third account is kept and not listed in freed.
  for (const auto& b : blobs) PV_TRY(releaseBlobLocked(b, now, freed));
  PV_TRY(txn.Commit());
  return std::optional<std::vector<std::string>>(std::move(freed));
}

// ---- uploads ----

Result<std::vector<RecipientLoad>> SqliteStore::loadsLocked(
    const std::string& sender, const std::vector<std::string>& recipients, int64_t now) {
  // The friendship is read from the recipient's side (owner = recipient), so the limits and name
  // come from the recipient. A non-friend gets no counts.
  std::vector<RecipientLoad> loads;
  for (const auto& r : recipients) {
    RecipientLoad load;
    load.id = r;
    {
      PREPARE(st,
              "SELECT u.name, f.max_files, f.max_bytes FROM friends f JOIN users u "
              "ON u.id = f.owner WHERE f.owner = ?1 AND f.friend = ?2");
      st.Bind(1, r).Bind(2, sender);
      ASSIGN(bool row, st.Step());
      if (row) {
        load.is_friend = true;
        load.name = st.Text(0);
        load.max_files = st.Int(1);
        load.max_bytes = st.Int(2);
      }
    }
    if (load.is_friend) {
      // Only this sender's live, unexpired files to this recipient count against the recipient's
      // file limit.
      PREPARE(st, std::string("SELECT COUNT(*) FROM deliveries WHERE recipient = ?1 AND ") + kLive +
                      " AND sender = ?2 AND deadline > ?3");
      st.Bind(1, r).Bind(2, sender).Bind(3, now);
      ASSIGN(bool row, st.Step());
      if (row) load.live_files = st.Int(0);
    }
    loads.push_back(std::move(load));
  }
  return loads;
}

Result<std::vector<RecipientLoad>> SqliteStore::RecipientLoads(
    const std::string& sender, const std::vector<std::string>& recipients, int64_t now) {
  std::lock_guard lock(mu_);
  return loadsLocked(sender, recipients, now);
}

Result<int64_t> SqliteStore::storedBytesLocked(const std::string& sender, int64_t now) {
  // EXISTS counts each blob once however many deliveries share it. For example, one 10-byte file
  // sent to three friends adds 10.
  PREPARE(st, std::string("SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.sender = ?1 "
                          "AND EXISTS (SELECT 1 FROM deliveries d WHERE d.blob_id = b.id AND d.") +
                  kLive + " AND d.deadline > ?2)");
  st.Bind(1, sender).Bind(2, now);
  ASSIGN(bool row, st.Step());
  return row ? st.Int(0) : 0;
}

Result<int64_t> SqliteStore::StoredBytes(const std::string& sender, int64_t now) {
  std::lock_guard lock(mu_);
  return storedBytesLocked(sender, now);
}

Result<bool> SqliteStore::CommitUpload(const UploadPlan& plan, const UploadCheck& accept) {
  std::lock_guard lock(mu_);
  // The upload is answered once this returns, and its stored bytes are already on disk: its
  // record must survive a power cut too, or the start-up would remove the bytes as a stray.
  // Only this commit waits for the disk; everything else keeps the cheaper NORMAL level.
  PV_TRY(db_->Exec("PRAGMA synchronous=FULL"));
  struct Normal {
    sqlite::Db& db;
    ~Normal() { (void)db.Exec("PRAGMA synchronous=NORMAL"); }
  } normal{*db_};
  // txn is declared after normal, so it is destroyed first. A rollback therefore happens before
  // synchronous returns to NORMAL.
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  std::vector<std::string> ids;
  for (const auto& c : plan.copies) ids.push_back(c.recipient_id);
  // The loads and stored bytes are read inside the transaction and under mu_. accept sees exactly
  // the state that the inserts add to, and no other upload can come between the check and the
  // write.
  ASSIGN(auto loads, loadsLocked(plan.sender_id, ids, plan.created_at));
  ASSIGN(int64_t stored, storedBytesLocked(plan.sender_id, plan.created_at));
  // A refusal returns false, and the destructor rolls back the empty transaction.
  if (!accept(loads, stored)) return false;
  {
    PREPARE(st, "INSERT INTO blobs(id, sender, size, created_at) VALUES(?1, ?2, ?3, ?4)");
    st.Bind(1, plan.blob_id).Bind(2, plan.sender_id).Bind(3, plan.size).Bind(4, plan.created_at);
    PV_TRY(st.Run());
  }
  // Every copy shares the blob, the encrypted name, the size and the deadline, and differs only in
  // its id and recipient.
  for (const auto& c : plan.copies) {
    PREPARE(st,
            "INSERT INTO deliveries(id, blob_id, sender, recipient, name_enc, size, status, "
            "created_at, deadline) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'waiting', ?7, ?8)");
    st.Bind(1, c.delivery_id)
        .Bind(2, plan.blob_id)
        .Bind(3, plan.sender_id)
        .Bind(4, c.recipient_id)
        .Bind(5, plan.name_enc)
        .Bind(6, plan.size)
        .Bind(7, plan.created_at)
        .Bind(8, plan.deadline);
    PV_TRY(st.Run());
  }
  PV_TRY(txn.Commit());
  return true;
}

// ---- files in transit ----

namespace {

// kInboxColumns are a delivery's columns as an inbox lists it (d: the delivery, s: its
// sender); ReadDelivery reads them from column `first` on.
constexpr const char* kInboxColumns =
    "d.id, d.sender, s.name, d.name_enc, d.size, d.created_at, d.deadline, d.status";

// The offsets follow kInboxColumns in order, so the two must change together. Inbox reads from 0
// and PollInbox from 4.
Delivery ReadDelivery(const sqlite::Statement& st, int first, const std::string& recipient) {
  Delivery d;
  d.id = st.Text(first);
  d.sender_id = st.Text(first + 1);
  d.sender_name = st.Text(first + 2);
  d.recipient_id = recipient;
  d.name_enc = st.Text(first + 3);
  d.size = st.Int(first + 4);
  d.created_at = st.Int(first + 5);
  d.deadline = st.Int(first + 6);
  d.status = st.Text(first + 7);
  return d;
}

}  // namespace

Result<std::vector<Delivery>> SqliteStore::Inbox(const std::string& recipient, int64_t now) {
  Reader reader(*this);
  ASSIGN(sqlite::Db * db, reader.Get());
  // Rows past their deadline are left out even before Sweep marks them, and equal times keep
  // insertion order through rowid.
  static const std::string kSql = std::string("SELECT ") + kInboxColumns +
                                  " FROM deliveries d JOIN users s ON s.id = d.sender "
                                  "WHERE d.recipient = ?1 AND d." +
                                  kLive + " AND d.deadline > ?2 ORDER BY d.created_at, d.rowid";
  ASSIGN(auto st_ptr, db->Prepare(kSql));
  auto& st = *st_ptr;
  st.Bind(1, recipient).Bind(2, now);
  std::vector<Delivery> out;
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    out.push_back(ReadDelivery(st, 0, recipient));
  }
  return out;
}

// PollInbox reads the account and its inbox in one statement, and so in one read transaction:
// the account's row joined with each of its live deliveries and their senders. An account with
// none comes as one row without a delivery; a row whose sender is gone is left out, as the
// inner join in Inbox leaves it out.
Result<std::optional<PolledInbox>> SqliteStore::PollInbox(const TokenHash& token, int64_t now) {
  Reader reader(*this);
  ASSIGN(sqlite::Db * db, reader.Get());
  // The columns are the 4 account columns, then 8 inbox columns at 4 to 11, then the flag at 12.
  static const std::string kSql =
      std::string("SELECT u.id, u.name, u.pubkey, u.token_hash, ") + kInboxColumns +
      ", s.id IS NOT NULL FROM users u LEFT JOIN deliveries d ON d.recipient = u.id AND d." +
      kLive +
      " AND d.deadline > ?2 LEFT JOIN users s ON s.id = d.sender "
      "WHERE u.token_hash = ?1 ORDER BY d.created_at, d.rowid";
  ASSIGN(auto st_ptr, db->Prepare(kSql));
  auto& st = *st_ptr;
  st.Bind(1, Bytes(token)).Bind(2, now);
  // token_hash is UNIQUE, so every row belongs to the one account found.
  ASSIGN(bool row, st.Step());
  if (!row) return std::optional<PolledInbox>();
  TokenHash stored{};
  auto blob = st.Blob(3);
  if (blob.size() != stored.size()) return std::optional<PolledInbox>();
  std::copy(blob.begin(), blob.end(), stored.begin());
  if (!SameHash(stored, token)) return std::optional<PolledInbox>();
  PolledInbox polled{User{st.Text(0), st.Text(1), st.Text(2)}, {}};
  // The first row was already stepped for the hash check. The loop reads it before stepping on,
  // and a row with flag 0 carries no delivery.
  while (row) {
    if (st.Int(12) != 0) polled.files.push_back(ReadDelivery(st, 4, polled.user.id));
    ASSIGN(row, st.Step());
  }
  return std::optional<PolledInbox>(std::move(polled));
}

Result<std::vector<Delivery>> SqliteStore::Outbox(const std::string& sender, int64_t now,
                                                  int64_t finished_since, int limit) {
  std::lock_guard lock(mu_);
  // This takes the newest rows up to limit, then reverses them, so the result is the most recent
  // files in oldest-first order. For example, with A, B, C and limit 2, the query yields C, B and
  // the result is B, C. The inner join drops rows whose recipient account is gone.
  PREPARE(st, std::string("SELECT d.id, d.recipient, u.name, d.name_enc, d.size, d.status, "
                          "d.attempts, d.created_at, d.delivered_at, d.deadline FROM deliveries d "
                          "JOIN users u ON u.id = d.recipient WHERE d.sender = ?1 AND (d.") +
                  kLive +
                  " OR d.finished_at >= ?2) ORDER BY d.created_at DESC, d.rowid DESC LIMIT ?3");
  st.Bind(1, sender).Bind(2, finished_since).Bind(3, static_cast<int64_t>(limit));
  std::vector<Delivery> out;
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    Delivery d;
    d.id = st.Text(0);
    d.sender_id = sender;
    d.recipient_id = st.Text(1);
    d.recipient_name = st.Text(2);
    d.name_enc = st.Text(3);
    d.size = st.Int(4);
    d.deadline = st.Int(9);
    d.status = EffectiveStatus(st.Text(5), d.deadline, now);
    d.attempts = st.Int(6);
    d.created_at = st.Int(7);
    // A delivery not yet delivered reads delivered_at as 0.
    d.delivered_at = st.IsNull(8) ? 0 : st.Int(8);
    out.push_back(std::move(d));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::pair<DownloadRefusal, Delivery>> SqliteStore::FindDownload(const std::string& id,
                                                                       const std::string& recipient,
                                                                       int64_t now) {
  std::lock_guard lock(mu_);
  PREPARE(st,
          "SELECT blob_id, sender, recipient, size, status, deadline, created_at, "
          "COALESCE(kept_until, 0) FROM deliveries WHERE id = ?1");
  st.Bind(1, id);
  ASSIGN(bool row, st.Step());
  Delivery d;
  // An id that belongs to another recipient gets the same answer as an unknown id.
  if (!row || st.Text(2) != recipient) return std::pair{DownloadRefusal::kNotFound, d};
  d.id = id;
  d.blob_id = st.Text(0);
  d.sender_id = st.Text(1);
  d.recipient_id = recipient;
  d.size = st.Int(3);
  d.deadline = st.Int(5);
  d.status = EffectiveStatus(st.Text(4), d.deadline, now);
  d.created_at = st.Int(6);
  static const std::map<std::string, DownloadRefusal> kRefusals = {
      {"waiting", DownloadRefusal::kNone},        {"downloading", DownloadRefusal::kNone},
      {"delivered", DownloadRefusal::kDelivered}, {"canceled", DownloadRefusal::kCanceled},
      {"expired", DownloadRefusal::kExpired},     {"failed", DownloadRefusal::kFailed}};
  // A delivered file whose kept_until is still ahead may be fetched again; a NULL kept_until was
  // read as 0 and so never qualifies.
  if (d.status == "delivered" && st.Int(7) > now) return std::pair{DownloadRefusal::kNone, d};
  auto it = kRefusals.find(d.status);
  // Any status missing from the table is answered as kFailed.
  return std::pair{it == kRefusals.end() ? DownloadRefusal::kFailed : it->second, d};
}

Result<bool> SqliteStore::StartDownload(const std::string& id, int64_t now,
                                        int64_t download_deadline) {
  std::lock_guard lock(mu_);
  // SQLite evaluates each SET expression on the old row. So the deadline CASE sees the status
  // before it becomes downloading, and the new deadline applies only when the row leaves waiting.
  // Every call adds an attempt, and started_at keeps its first value.
  PREPARE(st, std::string("UPDATE deliveries SET attempts = attempts + 1, "
                          "started_at = COALESCE(started_at, ?2), "
                          "deadline = CASE WHEN status = 'waiting' THEN ?3 ELSE deadline END, "
                          "status = CASE WHEN status = 'delivered' THEN status "
                          "ELSE 'downloading' END WHERE id = ?1 AND ((") +
                  kLive + " AND deadline > ?2) OR " + kInGrace + ")");
  st.Bind(1, id).Bind(2, now).Bind(3, download_deadline);
  PV_TRY(st.Run());
  // False means no row qualified: the id is unknown, the file is past its deadline, or its grace
  // has ended.
  return db_->Changes() > 0;
}

Status SqliteStore::releaseBlobLocked(const std::string& blob_id, int64_t now,
                                      std::vector<std::string>& freed) {
  {
    // Live here ignores the deadline, so an expired row that has not yet been swept still holds
    // the blob until Sweep marks it.
    PREPARE(st, std::string("SELECT 1 FROM deliveries WHERE blob_id = ?1 AND (") + kLive + " OR " +
                    kInGrace + ") LIMIT 1");
    st.Bind(1, blob_id).Bind(2, now);
    ASSIGN(bool live, st.Step());
    if (live) return Ok();
  }
  PREPARE(st, "DELETE FROM blobs WHERE id = ?1");
  st.Bind(1, blob_id);
  PV_TRY(st.Run());
  // Only a row that actually existed is reported, so a blob already deleted is never listed twice.
  if (db_->Changes() > 0) freed.push_back(blob_id);
  return Ok();
}

Result<std::vector<std::string>> SqliteStore::FinishDownload(const std::string& id, int64_t now,
                                                             int64_t kept_until) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  std::string blob_id;
  {
    // Only a download in progress can finish. Any other state returns an empty list and changes
    // nothing.
    PREPARE(st, "SELECT blob_id FROM deliveries WHERE id = ?1 AND status = 'downloading'");
    st.Bind(1, id);
    ASSIGN(bool row, st.Step());
    if (!row) return std::vector<std::string>();
    blob_id = st.Text(0);
  }
  {
    PREPARE(st,
            "UPDATE deliveries SET status = 'delivered', delivered_at = ?2, finished_at = ?2, "
            "kept_until = ?3 WHERE id = ?1");
    st.Bind(1, id).Bind(2, now).Bind(3, kept_until);
    PV_TRY(st.Run());
  }
  std::vector<std::string> freed;
  // With kept_until ahead of now the blob stays for its grace; otherwise it is freed here unless
  // another delivery still needs it.
  PV_TRY(releaseBlobLocked(blob_id, now, freed));
  PV_TRY(txn.Commit());
  return freed;
}

Result<CancelResult> SqliteStore::Cancel(const std::string& id, const std::string& sender,
                                         int64_t now) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  CancelResult result;
  std::string blob_id;
  {
    PREPARE(st, "SELECT sender, status, deadline, blob_id FROM deliveries WHERE id = ?1");
    st.Bind(1, id);
    ASSIGN(bool row, st.Step());
    // A missing row and another sender's row give the same default result.
    if (!row || st.Text(0) != sender) return result;
    result.status = EffectiveStatus(st.Text(1), st.Int(2), now);
    blob_id = st.Text(3);
  }
  // Using the effective status means a downloading file or one past its deadline cannot be
  // canceled, and status tells the caller which state it was in.
  if (result.status != "waiting") {
    result.outcome = CancelResult::kNotWaiting;
    return result;
  }
  {
    PREPARE(st, "UPDATE deliveries SET status = 'canceled', finished_at = ?2 WHERE id = ?1");
    st.Bind(1, id).Bind(2, now);
    PV_TRY(st.Run());
  }
  PV_TRY(releaseBlobLocked(blob_id, now, result.freed));
  PV_TRY(txn.Commit());
  result.outcome = CancelResult::kOk;
  result.status = "canceled";
  return result;
}

// ---- housekeeping ----

Result<std::vector<std::string>> SqliteStore::Sweep(int64_t now, int64_t finished_before,
                                                    int64_t pairings_before,
                                                    int64_t attempts_before) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  {
    // finished_at is set to the deadline rather than now, so later pruning by finished_before
    // counts from when the delivery actually ended.
    PREPARE(st, std::string("UPDATE deliveries SET status = 'expired', finished_at = deadline "
                            "WHERE ") +
                    kLive + " AND deadline <= ?1");
    st.Bind(1, now);
    PV_TRY(st.Run());
  }
  std::vector<std::string> orphans;
  {
    // This gathers blobs with no live or in-grace delivery, including ones freed by the expiry
    // just above. releaseBlobLocked checks each again before deleting it.
    PREPARE(st, std::string("SELECT id FROM blobs b WHERE NOT EXISTS (SELECT 1 FROM deliveries "
                            "d WHERE d.blob_id = b.id AND (d.") +
                    kLive + " OR (d.status = 'delivered' AND d.kept_until > ?1)))");
    st.Bind(1, now);
    for (;;) {
      ASSIGN(bool row, st.Step());
      if (!row) break;
      orphans.push_back(st.Text(0));
    }
  }
  std::vector<std::string> freed;
  for (const auto& b : orphans) PV_TRY(releaseBlobLocked(b, now, freed));
  {
    // A NULL kept_until counts as 0, so records without grace are removed once old enough, while
    // delivered ones still in grace stay.
    PREPARE(st, std::string("DELETE FROM deliveries WHERE NOT ") + kLive +
                    " AND finished_at < ?1 AND COALESCE(kept_until, 0) <= ?2");
    st.Bind(1, finished_before).Bind(2, now);
    PV_TRY(st.Run());
  }
  {
    PREPARE(st, "DELETE FROM attempts WHERE at < ?1");
    st.Bind(1, attempts_before);
    PV_TRY(st.Run());
  }
  {
    // This removes codes by expiry alone, whether redeemed or not.
    PREPARE(st, "DELETE FROM pairings WHERE expires_at < ?1");
    st.Bind(1, pairings_before);
    PV_TRY(st.Run());
  }
  PV_TRY(txn.Commit());
  return freed;
}

Result<std::vector<std::string>> SqliteStore::AllBlobs() {
  std::lock_guard lock(mu_);
  // This lists every blob row whatever its deliveries' state.
  PREPARE(st, "SELECT id FROM blobs");
  std::vector<std::string> out;
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    out.push_back(st.Text(0));
  }
  return out;
}

Status SqliteStore::FailBlob(const std::string& blob_id, int64_t now) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  PV_TRY(txn.Begin());
  {
    // Every live delivery of the blob fails, and every delivered one loses its grace. The row is
    // then deleted without the check in releaseBlobLocked, and no freed ids are returned.
    PREPARE(st, std::string("UPDATE deliveries SET status = 'failed', finished_at = ?2 WHERE "
                            "blob_id = ?1 AND ") +
                    kLive);
    st.Bind(1, blob_id).Bind(2, now);
    PV_TRY(st.Run());
  }
  {
    PREPARE(st,
            "UPDATE deliveries SET kept_until = ?2 WHERE blob_id = ?1 AND "
            "status = 'delivered' AND kept_until > ?2");
    st.Bind(1, blob_id).Bind(2, now);
    PV_TRY(st.Run());
  }
  {
    PREPARE(st, "DELETE FROM blobs WHERE id = ?1");
    st.Bind(1, blob_id);
    PV_TRY(st.Run());
  }
  return txn.Commit();
}

// ---- multipart uploads ----

Status SqliteStore::RecordMultipart(const std::string& upload_id, const std::string& key,
                                    int64_t lease_until) {
  std::lock_guard lock(mu_);
  // Recording the same upload_id again renews only its lease and keeps the first object_key.
  PREPARE(st,
          "INSERT INTO multipart_uploads(upload_id, object_key, lease_until) VALUES(?1, ?2, ?3) "
          "ON CONFLICT(upload_id) DO UPDATE SET lease_until = excluded.lease_until");
  st.Bind(1, upload_id).Bind(2, key).Bind(3, lease_until);
  return st.Run();
}

Status SqliteStore::ForgetMultipart(const std::string& upload_id) {
  std::lock_guard lock(mu_);
  // An unknown id deletes nothing and still returns Ok.
  PREPARE(st, "DELETE FROM multipart_uploads WHERE upload_id = ?1");
  st.Bind(1, upload_id);
  return st.Run();
}

Status SqliteStore::RenewMultiparts(const std::vector<std::string>& upload_ids,
                                    int64_t lease_until) {
  std::lock_guard lock(mu_);
  sqlite::Transaction txn(*db_);
  // All renewals commit together. Ids with no row are skipped without an error.
  PV_TRY(txn.Begin());
  for (const auto& id : upload_ids) {
    PREPARE(st, "UPDATE multipart_uploads SET lease_until = ?2 WHERE upload_id = ?1");
    st.Bind(1, id).Bind(2, lease_until);
    PV_TRY(st.Run());
  }
  return txn.Commit();
}

Result<std::vector<MultipartRecord>> SqliteStore::StaleMultiparts(int64_t now, int limit) {
  std::lock_guard lock(mu_);
  // The leases that ran out earliest come first, up to limit. The rows stay until ForgetMultipart
  // removes them.
  PREPARE(st,
          "SELECT upload_id, object_key FROM multipart_uploads WHERE lease_until <= ?1 "
          "ORDER BY lease_until LIMIT ?2");
  st.Bind(1, now).Bind(2, static_cast<int64_t>(limit));
  std::vector<MultipartRecord> out;
  for (;;) {
    ASSIGN(bool row, st.Step());
    if (!row) break;
    out.push_back({st.Text(0), st.Text(1)});
  }
  return out;
}

}  // namespace parvelin::relay
