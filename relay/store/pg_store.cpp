/*
 * Stores the relay's accounts, friendships, pairing codes, files in transit and leases in
 * PostgreSQL through pg::Pool. Open first runs migrate on a connection of its own. After that,
 * each public method is either one pooled Query (single reads and the presence upsert) or a Run or
 * RunStatus lambda that may run more than once. Those lambdas are built from local helpers such as
 * UsedUp, Count, Loads, Stored and Release. A delivery moves from waiting through downloading to
 * delivered, or ends canceled, expired or failed. Methods that can drop a blob return the ids of
 * the blob rows they deleted.
 */
#include "relay/store/pg_store.h"

#include <algorithm>
#include <map>
#include <set>

namespace parvelin::relay {

namespace {

using pg::P;
using pg::Rows;
using pg::Tx;

// Two levels, so that __LINE__ is expanded before pasting and each ASSIGN gets its own res_
// variable named after its line; two ASSIGNs on one line would collide.
#define PV_CAT2(a, b) a##b
#define PV_CAT(a, b) PV_CAT2(a, b)
// ASSIGN(decl, expr): decl = the value of a Result, or return its error.
#define ASSIGN(decl, expr)                                            \
  auto PV_CAT(res_, __LINE__) = (expr);                               \
  if (!PV_CAT(res_, __LINE__)) return PV_CAT(res_, __LINE__).error(); \
  decl = std::move(*PV_CAT(res_, __LINE__))

// migrate brings a database at any lower version up to this one, and must apply every kSchemaV
// step up to it.
constexpr int64_t kSchemaVersion = 4;
// Any constant shared by every relay instance: the key of the advisory lock taken while the
// schema is checked and upgraded.
constexpr const char* kSchemaLockKey = "7290531046217";

// Times are plain BIGINT numbers supplied by callers, and each seq BIGSERIAL breaks ties in ORDER
// BY between rows with equal created_at. deliveries.blob_id has no foreign key to blobs: Release,
// Sweep and FailBlob decide in code when a blob row goes.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL
);
CREATE TABLE friends(
  owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  alias TEXT NOT NULL DEFAULT '',
  max_files BIGINT NOT NULL,
  max_bytes BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  seq BIGSERIAL NOT NULL,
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
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  redeemed_by TEXT,
  redeemed_at BIGINT,
  seq BIGSERIAL NOT NULL
);
CREATE INDEX pairings_owner ON pairings(owner, created_at);
CREATE TABLE blobs(
  id TEXT PRIMARY KEY,
  sender TEXT NOT NULL,
  size BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX blobs_sender ON blobs(sender);
CREATE TABLE deliveries(
  id TEXT PRIMARY KEY,
  blob_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  name_enc TEXT NOT NULL,
  size BIGINT NOT NULL,
  status TEXT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  started_at BIGINT,
  delivered_at BIGINT,
  finished_at BIGINT,
  deadline BIGINT NOT NULL,
  seq BIGSERIAL NOT NULL
);
CREATE INDEX deliveries_recipient ON deliveries(recipient, status, sender);
CREATE INDEX deliveries_sender ON deliveries(sender, created_at);
CREATE INDEX deliveries_blob ON deliveries(blob_id, status);
CREATE INDEX deliveries_live ON deliveries(status, deadline);
CREATE INDEX deliveries_finished ON deliveries(finished_at);
)sql";

// Version 2: a delivered file's bytes are kept for a grace period (kept_until), and attempts
// counted against an allowance (registrations, wrong pairing codes) are recorded, and so is
// when each account was last seen by any instance.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE deliveries ADD COLUMN kept_until BIGINT;
CREATE TABLE attempts(
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX attempts_key ON attempts(kind, key, at);
CREATE INDEX attempts_at ON attempts(at);
CREATE TABLE uploads_in_flight(
  id TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL,
  lease_until BIGINT NOT NULL,
  PRIMARY KEY(id, recipient)
);
CREATE INDEX uploads_in_flight_sender ON uploads_in_flight(sender, lease_until);
CREATE TABLE presence(
  user_id TEXT PRIMARY KEY,
  seen_at BIGINT NOT NULL
);
)sql";

// Version 3: multipart uploads begun in an object store, each under a lease (MultipartLedger).
constexpr const char* kSchemaV3 = R"sql(
CREATE TABLE multipart_uploads(
  upload_id TEXT PRIMARY KEY,
  object_key TEXT NOT NULL,
  lease_until BIGINT NOT NULL
);
CREATE INDEX multipart_uploads_lease ON multipart_uploads(lease_until);
)sql";

// Version 4: an account's live deliveries in upload order, so that a poll reads its inbox
// without scanning other accounts' files or sorting.
constexpr const char* kSchemaV4 = R"sql(
CREATE INDEX deliveries_inbox ON deliveries(recipient, created_at, seq)
  WHERE status IN ('waiting','downloading');
)sql";

// Pasted into SQL as text, matching the WHERE of the deliveries_inbox partial index. A live row
// may already be past its deadline: queries add deadline > now, and EffectiveStatus reports such a
// row as expired.
const std::string kLive = "status IN ('waiting','downloading')";
// InGrace is a delivered file whose bytes are still kept at the time in parameter `now`.
std::string InGrace(const char* now) {
  // `now` is placeholder text such as "$2", so the time itself stays a bound parameter.
  return std::string("(status = 'delivered' AND kept_until > ") + now + ")";
}

// Values of attempts.kind. The two wrong-code kinds are separate rows, so the per-account and
// per-address allowances are counted independently.
constexpr const char* kRegister = "register";
constexpr const char* kWrongCodeAccount = "wrong_code_account";
constexpr const char* kWrongCodeAddress = "wrong_code_address";

// UsedUp says whether the allowance is used up; an empty key is never limited.
Result<bool> UsedUp(Tx& tx, const char* kind, const Allowance& a) {
  // Counts rows of this kind and key at or after a.since. With a.count 3 and rows at 10, 20 and
  // 30, since 15 counts 2 (not used up) and since 5 counts 3 (used up).
  if (a.key.empty()) return false;
  ASSIGN(Rows r, tx.Exec("SELECT COUNT(*) FROM attempts WHERE kind = $1 AND key = $2 AND at >= $3",
                         {P(std::string(kind)), P(a.key), P(a.since)}));
  return r.Int(0, 0) >= a.count;
}

Status Count(Tx& tx, const char* kind, const Allowance& a, int64_t now) {
  // Skips an empty key as UsedUp does, so an unlimited allowance leaves no rows behind.
  if (a.key.empty()) return Ok();
  PV_TRY(tx.Exec("INSERT INTO attempts(kind, key, at) VALUES($1, $2, $3)",
                 {P(std::string(kind)), P(a.key), P(now)}));
  return Ok();
}

std::string EffectiveStatus(const std::string& status, int64_t deadline, int64_t now) {
  // A deadline equal to now already counts: deadline 100 at now 100 reads as expired. Final
  // statuses pass through unchanged.
  if ((status == "waiting" || status == "downloading") && deadline <= now) return "expired";
  return status;
}

// Lower-case hex, high nibble first: byte 0x3f becomes "3f". The 32-byte hash therefore becomes 64
// characters, the form kept in users.token_hash.
std::string Hex(const TokenHash& h) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::optional<FriendView>> FriendIn(Tx& tx, const std::string& owner,
                                           const std::string& friend_id) {
  // Reads the edge from owner's side, so the alias and limits are the ones owner set for
  // friend_id. The braces leave tags empty until the second query fills them in alphabetical
  // order.
  ASSIGN(Rows r, tx.Exec("SELECT u.id, u.name, u.pubkey, f.alias, f.max_files, f.max_bytes "
                         "FROM friends f JOIN users u ON u.id = f.friend "
                         "WHERE f.owner = $1 AND f.friend = $2",
                         {P(owner), P(friend_id)}));
  if (r.empty()) return std::optional<FriendView>();
  FriendView v{r.Text(0, 0), r.Text(0, 1), r.Text(0, 2), r.Text(0, 3),
               {},           r.Int(0, 4),  r.Int(0, 5)};
  ASSIGN(Rows t, tx.Exec("SELECT tag FROM tags WHERE owner = $1 AND friend = $2 ORDER BY tag",
                         {P(owner), P(friend_id)}));
  for (int i = 0; i < t.size(); ++i) v.tags.push_back(t.Text(i, 0));
  return std::optional<FriendView>(std::move(v));
}

// Checks only the owner → friend_id row; the reverse row is not consulted.
Result<bool> AreFriends(Tx& tx, const std::string& owner, const std::string& friend_id) {
  ASSIGN(Rows r, tx.Exec("SELECT 1 FROM friends WHERE owner = $1 AND friend = $2",
                         {P(owner), P(friend_id)}));
  return !r.empty();
}

// For each recipient, reads the recipient → sender edge, that is, the limits the recipient grants
// this sender, and counts the sender's unexpired live files to that recipient. A recipient who is
// not a friend keeps a load with is_friend false and default values, in the same position as in
// recipients.
Result<std::vector<RecipientLoad>> Loads(Tx& tx, const std::string& sender,
                                         const std::vector<std::string>& recipients, int64_t now) {
  std::vector<RecipientLoad> loads;
  for (const auto& id : recipients) {
    RecipientLoad load;
    load.id = id;
    ASSIGN(Rows r, tx.Exec("SELECT u.name, f.max_files, f.max_bytes FROM friends f JOIN users u "
                           "ON u.id = f.owner WHERE f.owner = $1 AND f.friend = $2",
                           {P(id), P(sender)}));
    if (!r.empty()) {
      load.is_friend = true;
      load.name = r.Text(0, 0);
      load.max_files = r.Int(0, 1);
      load.max_bytes = r.Int(0, 2);
      ASSIGN(Rows c, tx.Exec("SELECT COUNT(*) FROM deliveries WHERE recipient = $1 AND " + kLive +
                                 " AND sender = $2 AND deadline > $3",
                             {P(id), P(sender), P(now)}));
      load.live_files = c.Int(0, 0);
    }
    loads.push_back(std::move(load));
  }
  return loads;
}

Result<int64_t> Stored(Tx& tx, const std::string& sender, int64_t now) {
  // EXISTS counts each blob once however many deliveries share it, so a 10-byte blob sent to three
  // recipients adds 10, not 30. Blobs kept only for a grace period do not count.
  ASSIGN(Rows r, tx.Exec("SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.sender = $1 AND "
                         "EXISTS (SELECT 1 FROM deliveries d WHERE d.blob_id = b.id AND d." +
                             kLive + " AND d.deadline > $2)",
                         {P(sender), P(now)}));
  return r.Int(0, 0);
}

// Release forgets a blob that no live delivery and no delivered one in its grace period needs
// any more, and adds it to freed.
Status Release(Tx& tx, const std::string& blob_id, int64_t now, std::vector<std::string>& freed) {
  // Another path may already have deleted the blob row. Affected is then 0 and freed is left
  // alone, so freed lists only rows this transaction removed.
  ASSIGN(Rows live, tx.Exec("SELECT 1 FROM deliveries WHERE blob_id = $1 AND (" + kLive + " OR " +
                                InGrace("$2") + ") LIMIT 1",
                            {P(blob_id), P(now)}));
  if (!live.empty()) return Ok();
  ASSIGN(Rows del, tx.Exec("DELETE FROM blobs WHERE id = $1", {P(blob_id)}));
  if (del.Affected() > 0) freed.push_back(blob_id);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<PgStore>> PgStore::Open(const std::string& url, int connections) {
  ASSIGN(auto pool, pg::Pool::Open(url, connections));
  // migrate runs before the store is handed out, so no method runs against an older schema.
  std::unique_ptr<PgStore> store(new PgStore(url, std::move(pool)));
  PV_TRY(store->migrate());
  return store;
}

Status PgStore::migrate() {
  // A session-level advisory lock, taken before the transaction starts (and so before its
  // snapshot), serialises instances that start together: the second sees the first's schema.
  ASSIGN(pg::Conn conn, pg::Connect(url_));
  // Not taken from the pool, so no pooled session is left holding the advisory lock.
  Tx tx(conn.get());
  PV_TRY(tx.Exec(std::string("SELECT pg_advisory_lock(") + kSchemaLockKey + ")"));
  Status st = [&]() -> Status {
    PV_TRY(tx.Exec("BEGIN"));
    PV_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS parvelin_schema(version BIGINT NOT NULL)"));
    ASSIGN(Rows r, tx.Exec("SELECT version FROM parvelin_schema"));
    // A fresh database has an empty table and so version 0, and every step runs. A database at
    // version 2 runs only V3 and V4 and then records 4.
    int64_t version = r.empty() ? 0 : r.Int(0, 0);
    // Returning before COMMIT leaves the open transaction to roll back when the connection closes.
    if (version > kSchemaVersion) {
      return Error("the database was written by a newer relay (schema " + std::to_string(version) +
                   ", this relay knows up to " + std::to_string(kSchemaVersion) + ")");
    }
    if (version < 1) PV_TRY(tx.ExecScript(kSchemaV1));
    if (version < 2) PV_TRY(tx.ExecScript(kSchemaV2));
    if (version < 3) PV_TRY(tx.ExecScript(kSchemaV3));
    if (version < 4) PV_TRY(tx.ExecScript(kSchemaV4));
    // Later versions add their steps here, each guarded by `version < N`.
    if (version < kSchemaVersion) {
      // Deleting before inserting keeps exactly one version row.
      PV_TRY(tx.Exec("DELETE FROM parvelin_schema"));
      PV_TRY(tx.Exec("INSERT INTO parvelin_schema(version) VALUES($1)", {P(kSchemaVersion)}));
    }
    PV_TRY(tx.Exec("COMMIT"));
    return Ok();
  }();
  // Closing the connection ends the session: the lock goes, and an open transaction rolls back.
  return st;
}

// ---- accounts ----

Result<bool> PgStore::CreateUser(const User& user, const TokenHash& token, int64_t now,
                                 const Allowance& per_address) {
  return pool_->Run<bool>([&](Tx& tx) -> Result<bool> {
    // A refused registration returns false without being counted. The count and the INSERT share
    // one transaction, so a failed INSERT, such as a duplicate id or token hash, rolls the count
    // back too.
    ASSIGN(bool used_up, UsedUp(tx, kRegister, per_address));
    if (used_up) return false;
    PV_TRY(Count(tx, kRegister, per_address, now));
    PV_TRY(
        tx.Exec("INSERT INTO users(id, name, pubkey, token_hash, created_at) "
                "VALUES($1, $2, $3, $4, $5)",
                {P(user.id), P(user.name), P(user.pubkey), P(Hex(token)), P(now)}));
    return true;
  });
}

Result<std::optional<User>> PgStore::UserByToken(const TokenHash& token) {
  ASSIGN(Rows r, pool_->Query("SELECT id, name, pubkey, token_hash FROM users "
                              "WHERE token_hash = $1",
                              {P(Hex(token))}));
  if (r.empty()) return std::optional<User>();
  std::string want = Hex(token), got = r.Text(0, 3);
  // Compared again in constant time, as the SQLite store does with the raw hash.
  if (got.size() != want.size()) return std::optional<User>();
  // The OR of all XORs stays zero only if every character matches, and the loop walks the full
  // length whichever character differs first.
  uint8_t diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<uint8_t>(got[i] ^ want[i]);
  if (diff != 0) return std::optional<User>();
  return std::optional<User>(User{r.Text(0, 0), r.Text(0, 1), r.Text(0, 2)});
}

Status PgStore::RenameUser(const std::string& id, const std::string& name) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    // An unknown id updates no row and still returns Ok.
    PV_TRY(tx.Exec("UPDATE users SET name = $2 WHERE id = $1", {P(id), P(name)}));
    return Ok();
  });
}

// ---- pairing ----

Result<bool> PgStore::CreatePairing(const std::string& code, const std::string& owner, int64_t now,
                                    int64_t expires_at, int keep_live) {
  return pool_->Run<bool>([&](Tx& tx) -> Result<bool> {
    // A code already held by any owner inserts nothing, and false tells the caller to draw another
    // code.
    ASSIGN(Rows ins, tx.Exec("INSERT INTO pairings(code, owner, created_at, expires_at) "
                             "VALUES($1, $2, $3, $4) ON CONFLICT (code) DO NOTHING",
                             {P(code), P(owner), P(now), P(expires_at)}));
    if (ins.Affected() == 0) return false;
    // Then keeps only the owner's keep_live newest unredeemed codes, the new one among them. With
    // keep_live 3 and four unredeemed codes, the oldest is deleted. seq orders codes made in the
    // same instant, and expired codes still count until Sweep removes them.
    PV_TRY(
        tx.Exec("DELETE FROM pairings WHERE owner = $1 AND redeemed_by IS NULL AND code NOT IN ("
                "SELECT code FROM pairings WHERE owner = $1 AND redeemed_by IS NULL "
                "ORDER BY created_at DESC, seq DESC LIMIT $2)",
                {P(owner), P(static_cast<int64_t>(keep_live))}));
    return true;
  });
}

Result<std::optional<PairingState>> PgStore::GetPairing(const std::string& code) {
  ASSIGN(Rows r, pool_->Query("SELECT owner, expires_at, redeemed_by FROM pairings "
                              "WHERE code = $1",
                              {P(code)}));
  if (r.empty()) return std::optional<PairingState>();
  // An unredeemed code reports an empty redeemed_by.
  return std::optional<PairingState>(
      PairingState{r.Text(0, 0), r.Int(0, 1), r.IsNull(0, 2) ? "" : r.Text(0, 2)});
}

Result<RedeemResult> PgStore::RedeemPairing(const std::string& code, const std::string& redeemer,
                                            int64_t now, int64_t max_files, int64_t max_bytes,
                                            const Allowance& per_account,
                                            const Allowance& per_address) {
  return pool_->Run<RedeemResult>([&](Tx& tx) -> Result<RedeemResult> {
    RedeemResult result;
    // If either allowance is used up, the try is refused at once, before the code is looked at and
    // without being counted.
    for (const auto& [kind, a] :
         {std::pair{kWrongCodeAccount, &per_account}, std::pair{kWrongCodeAddress, &per_address}}) {
      ASSIGN(bool used_up, UsedUp(tx, kind, *a));
      if (used_up) {
        result.outcome = RedeemOutcome::kBlocked;
        return result;
      }
    }
    // wrong counts a wrong code against both allowances; the transaction keeps that count.
    auto wrong = [&](RedeemOutcome outcome) -> Result<RedeemResult> {
      PV_TRY(Count(tx, kWrongCodeAccount, per_account, now));
      PV_TRY(Count(tx, kWrongCodeAddress, per_address, now));
      result.outcome = outcome;
      return result;
    };
    ASSIGN(Rows r, tx.Exec("SELECT owner, expires_at, redeemed_by FROM pairings WHERE code = $1",
                           {P(code)}));
    // An unknown, used or expired code returns a result rather than an error, so Run commits and
    // the counted wrong attempt is kept.
    if (r.empty()) return wrong(RedeemOutcome::kUnknown);
    result.owner = r.Text(0, 0);
    int64_t expires_at = r.Int(0, 1);
    bool redeemed = !r.IsNull(0, 2);
    // A code works once: a later redemption, even by the same account after an unfriend, and
    // any redemption after the expiry are refused.
    if (result.owner == redeemer) {
      // Redeeming one's own code is neither counted nor carried out, and the code stays usable.
      result.outcome = RedeemOutcome::kOwnCode;
      return result;
    }
    // Used is checked before expiry, so a redeemed code that has also expired reports kUsed.
    if (redeemed) return wrong(RedeemOutcome::kUsed);
    if (expires_at <= now) return wrong(RedeemOutcome::kExpired);
    PV_TRY(tx.Exec("UPDATE pairings SET redeemed_by = $2, redeemed_at = $3 WHERE code = $1",
                   {P(code), P(redeemer), P(now)}));
    // Inserts both directions with DO NOTHING: an edge that already exists keeps its alias and
    // limits, and a new one gets max_files and max_bytes.
    for (auto [a, b] : {std::pair{result.owner, redeemer}, std::pair{redeemer, result.owner}}) {
      PV_TRY(
          tx.Exec("INSERT INTO friends(owner, friend, max_files, max_bytes, created_at) "
                  "VALUES($1, $2, $3, $4, $5) ON CONFLICT (owner, friend) DO NOTHING",
                  {P(a), P(b), P(max_files), P(max_bytes), P(now)}));
    }
    // The inviter is read from the redeemer's side, so it carries the limits the redeemer grants
    // the code's owner.
    ASSIGN(auto inviter, FriendIn(tx, redeemer, result.owner));
    if (!inviter) return Error("database: the new friendship is missing");
    // Delivered to every instance's listener when the transaction commits.
    PV_TRY(tx.Exec("SELECT pg_notify($1, $2)", {P(kPairingChannel), P(code)}));
    result.outcome = RedeemOutcome::kOk;
    result.inviter = std::move(*inviter);
    return result;
  });
}

// ---- friends ----

Result<std::vector<FriendView>> PgStore::Friends(const std::string& owner) {
  return pool_->Run<std::vector<FriendView>>([&](Tx& tx) -> Result<std::vector<FriendView>> {
    std::vector<FriendView> out;
    // index maps a friend id to its position in out, so the second query's tags reach the right
    // entry without a nested loop.
    std::map<std::string, size_t> index;
    // Friends come in the order the friendships were made, with seq breaking ties.
    ASSIGN(Rows r, tx.Exec("SELECT u.id, u.name, u.pubkey, f.alias, f.max_files, f.max_bytes "
                           "FROM friends f JOIN users u ON u.id = f.friend WHERE f.owner = $1 "
                           "ORDER BY f.created_at, f.seq",
                           {P(owner)}));
    for (int i = 0; i < r.size(); ++i) {
      index[r.Text(i, 0)] = out.size();
      out.push_back(FriendView{
          r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), r.Text(i, 3), {}, r.Int(i, 4), r.Int(i, 5)});
    }
    ASSIGN(Rows t, tx.Exec("SELECT friend, tag FROM tags WHERE owner = $1 ORDER BY friend, tag",
                           {P(owner)}));
    for (int i = 0; i < t.size(); ++i) {
      // Tag rows whose friend is not in the list are skipped.
      if (auto it = index.find(t.Text(i, 0)); it != index.end()) {
        out[it->second].tags.push_back(t.Text(i, 1));
      }
    }
    return out;
  });
}

Result<std::optional<FriendView>> PgStore::Friend(const std::string& owner,
                                                  const std::string& friend_id) {
  // Run gives FriendIn a transaction, so its two queries read one snapshot.
  return pool_->Run<std::optional<FriendView>>(
      [&](Tx& tx) { return FriendIn(tx, owner, friend_id); });
}

Result<FriendEdit> PgStore::AddTag(const std::string& owner, const std::string& friend_id,
                                   const std::string& tag, int max_tags) {
  return pool_->Run<FriendEdit>([&](Tx& tx) -> Result<FriendEdit> {
    ASSIGN(bool is_friend, AreFriends(tx, owner, friend_id));
    if (!is_friend) return FriendEdit::kNotFriend;
    // The second count is 0 or 1, telling whether this tag is already there.
    ASSIGN(Rows r, tx.Exec("SELECT COUNT(*), COUNT(*) FILTER (WHERE tag = $3) FROM tags "
                           "WHERE owner = $1 AND friend = $2",
                           {P(owner), P(friend_id), P(tag)}));
    // Re-adding an existing tag passes the limit. With max_tags 5 and five tags including "x",
    // adding "x" returns kOk and inserts nothing, while adding "y" returns kTooManyTags.
    if (r.Int(0, 1) == 0 && r.Int(0, 0) >= max_tags) return FriendEdit::kTooManyTags;
    PV_TRY(
        tx.Exec("INSERT INTO tags(owner, friend, tag) VALUES($1, $2, $3) "
                "ON CONFLICT DO NOTHING",
                {P(owner), P(friend_id), P(tag)}));
    return FriendEdit::kOk;
  });
}

Result<FriendEdit> PgStore::RemoveTag(const std::string& owner, const std::string& friend_id,
                                      const std::string& tag) {
  return pool_->Run<FriendEdit>([&](Tx& tx) -> Result<FriendEdit> {
    ASSIGN(bool is_friend, AreFriends(tx, owner, friend_id));
    if (!is_friend) return FriendEdit::kNotFriend;
    // Removing a tag the friend does not have still returns kOk.
    PV_TRY(tx.Exec("DELETE FROM tags WHERE owner = $1 AND friend = $2 AND tag = $3",
                   {P(owner), P(friend_id), P(tag)}));
    return FriendEdit::kOk;
  });
}

Result<FriendEdit> PgStore::SetAlias(const std::string& owner, const std::string& friend_id,
                                     const std::string& alias) {
  return pool_->Run<FriendEdit>([&](Tx& tx) -> Result<FriendEdit> {
    // No separate friendship check: an UPDATE matching no row means there is no friendship. A row
    // whose alias is set to its current value still counts as matched.
    ASSIGN(Rows r, tx.Exec("UPDATE friends SET alias = $3 WHERE owner = $1 AND friend = $2",
                           {P(owner), P(friend_id), P(alias)}));
    return r.Affected() > 0 ? FriendEdit::kOk : FriendEdit::kNotFriend;
  });
}

Result<FriendEdit> PgStore::SetLimits(const std::string& owner, const std::string& friend_id,
                                      int64_t max_files, int64_t max_bytes) {
  return pool_->Run<FriendEdit>([&](Tx& tx) -> Result<FriendEdit> {
    ASSIGN(Rows r, tx.Exec("UPDATE friends SET max_files = $3, max_bytes = $4 "
                           "WHERE owner = $1 AND friend = $2",
                           {P(owner), P(friend_id), P(max_files), P(max_bytes)}));
    // As in SetAlias, zero matched rows means kNotFriend.
    return r.Affected() > 0 ? FriendEdit::kOk : FriendEdit::kNotFriend;
  });
}

Result<std::optional<std::vector<std::string>>> PgStore::Unfriend(const std::string& owner,
                                                                  const std::string& friend_id,
                                                                  int64_t now) {
  using Out = std::optional<std::vector<std::string>>;
  return pool_->Run<Out>([&](Tx& tx) -> Result<Out> {
    ASSIGN(bool is_friend, AreFriends(tx, owner, friend_id));
    // Only owner's edge is checked. An empty optional means there was nothing to undo; an engaged
    // one, possibly an empty list, lists the blobs freed.
    if (!is_friend) return Out();
    // Deletes both directions; their tags rows go with them through ON DELETE CASCADE.
    PV_TRY(
        tx.Exec("DELETE FROM friends WHERE (owner = $1 AND friend = $2) OR "
                "(owner = $2 AND friend = $1)",
                {P(owner), P(friend_id)}));
    const std::string between =
        " AND ((sender = $1 AND recipient = $2) OR (sender = $2 AND recipient = $1))";
    // Delivered files between the two are no longer served either.
    PV_TRY(
        tx.Exec("UPDATE deliveries SET kept_until = $3 WHERE status = 'delivered' AND "
                "kept_until > $3" +
                    between,
                {P(owner), P(friend_id), P(now)}));
    // Blob ids are collected before the statuses change below. They include delivered rows, whose
    // bytes may still be kept for their grace period.
    ASSIGN(Rows b, tx.Exec("SELECT DISTINCT blob_id FROM deliveries WHERE (" + kLive +
                               " OR status = 'delivered')" + between,
                           {P(owner), P(friend_id)}));
    std::set<std::string> blobs;
    for (int i = 0; i < b.size(); ++i) blobs.insert(b.Text(i, 0));
    // Live rows past their deadline become expired and the rest canceled: at now 60, deadline 50
    // gives expired and deadline 80 gives canceled.
    PV_TRY(
        tx.Exec("UPDATE deliveries SET status = CASE WHEN deadline <= $3 THEN 'expired' "
                "ELSE 'canceled' END, finished_at = $3 WHERE " +
                    kLive + between,
                {P(owner), P(friend_id), P(now)}));
    std::vector<std::string> freed;
    // Release keeps any blob still needed by deliveries to or from other accounts.
    for (const auto& blob : blobs) PV_TRY(Release(tx, blob, now, freed));
    return Out(std::move(freed));
  });
}

// ---- uploads ----

Result<std::vector<RecipientLoad>> PgStore::RecipientLoads(
    const std::string& sender, const std::vector<std::string>& recipients, int64_t now) {
  // Run rather than Query, so the per-recipient queries read one snapshot.
  return pool_->Run<std::vector<RecipientLoad>>(
      [&](Tx& tx) { return Loads(tx, sender, recipients, now); });
}

Result<int64_t> PgStore::StoredBytes(const std::string& sender, int64_t now) {
  return pool_->Run<int64_t>([&](Tx& tx) { return Stored(tx, sender, now); });
}

Result<bool> PgStore::CommitUpload(const UploadPlan& plan, const UploadCheck& accept) {
  return pool_->Run<bool>([&](Tx& tx) -> Result<bool> {
    std::vector<std::string> ids;
    for (const auto& c : plan.copies) ids.push_back(c.recipient_id);
    // Loads and the stored total are read again inside the same SERIALIZABLE transaction as the
    // inserts. Two uploads racing on the same counts therefore cannot both pass accept: one
    // conflicts and reruns, calling accept again with fresh numbers.
    ASSIGN(auto loads, Loads(tx, plan.sender_id, ids, plan.created_at));
    ASSIGN(int64_t stored, Stored(tx, plan.sender_id, plan.created_at));
    // A refusal returns false and inserts nothing.
    if (!accept(loads, stored)) return false;
    // One blob row per upload; each copy below gets its own waiting delivery that shares it.
    PV_TRY(tx.Exec("INSERT INTO blobs(id, sender, size, created_at) VALUES($1, $2, $3, $4)",
                   {P(plan.blob_id), P(plan.sender_id), P(plan.size), P(plan.created_at)}));
    for (const auto& c : plan.copies) {
      PV_TRY(
          tx.Exec("INSERT INTO deliveries(id, blob_id, sender, recipient, name_enc, size, "
                  "status, created_at, deadline) "
                  "VALUES($1, $2, $3, $4, $5, $6, 'waiting', $7, $8)",
                  {P(c.delivery_id), P(plan.blob_id), P(plan.sender_id), P(c.recipient_id),
                   P(plan.name_enc), P(plan.size), P(plan.created_at), P(plan.deadline)}));
    }
    return true;
  });
}

// ---- files in transit ----

Result<std::vector<Delivery>> PgStore::Inbox(const std::string& recipient, int64_t now) {
  // A single Query without a transaction. Rows past their deadline are left out even before Sweep
  // marks them expired, and recipient_id comes from the argument, not from the row.
  ASSIGN(Rows r, pool_->Query("SELECT d.id, d.sender, u.name, d.name_enc, d.size, d.created_at, "
                              "d.deadline, d.status FROM deliveries d JOIN users u "
                              "ON u.id = d.sender WHERE d.recipient = $1 AND d." +
                                  kLive + " AND d.deadline > $2 ORDER BY d.created_at, d.seq",
                              {P(recipient), P(now)}));
  std::vector<Delivery> out;
  for (int i = 0; i < r.size(); ++i) {
    Delivery d;
    d.id = r.Text(i, 0);
    d.sender_id = r.Text(i, 1);
    d.sender_name = r.Text(i, 2);
    d.recipient_id = recipient;
    d.name_enc = r.Text(i, 3);
    d.size = r.Int(i, 4);
    d.created_at = r.Int(i, 5);
    d.deadline = r.Int(i, 6);
    d.status = r.Text(i, 7);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Delivery>> PgStore::Outbox(const std::string& sender, int64_t now,
                                              int64_t finished_since, int limit) {
  // Reads newest first, so LIMIT keeps the most recent rows: with limit 2 and rows made at 1, 2
  // and 3 it reads 3, 2, and the reverse below returns 2, 3. Finished rows appear only when
  // finished_at >= finished_since.
  ASSIGN(Rows r,
         pool_->Query("SELECT d.id, d.recipient, u.name, d.name_enc, d.size, d.status, "
                      "d.attempts, d.created_at, d.delivered_at, d.deadline FROM deliveries d "
                      "JOIN users u ON u.id = d.recipient WHERE d.sender = $1 AND (d." +
                          kLive +
                          " OR d.finished_at >= $2) ORDER BY d.created_at DESC, d.seq DESC "
                          "LIMIT $3",
                      {P(sender), P(finished_since), P(static_cast<int64_t>(limit))}));
  std::vector<Delivery> out;
  for (int i = 0; i < r.size(); ++i) {
    Delivery d;
    d.id = r.Text(i, 0);
    d.sender_id = sender;
    d.recipient_id = r.Text(i, 1);
    d.recipient_name = r.Text(i, 2);
    d.name_enc = r.Text(i, 3);
    d.size = r.Int(i, 4);
    d.deadline = r.Int(i, 9);
    d.status = EffectiveStatus(r.Text(i, 5), d.deadline, now);
    d.attempts = r.Int(i, 6);
    d.created_at = r.Int(i, 7);
    // A delivery never delivered reports 0.
    d.delivered_at = r.IsNull(i, 8) ? 0 : r.Int(i, 8);
    out.push_back(std::move(d));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::pair<DownloadRefusal, Delivery>> PgStore::FindDownload(const std::string& id,
                                                                   const std::string& recipient,
                                                                   int64_t now) {
  ASSIGN(Rows r, pool_->Query("SELECT blob_id, sender, recipient, size, status, deadline, "
                              "created_at, COALESCE(kept_until, 0) FROM deliveries WHERE id = $1",
                              {P(id)}));
  Delivery d;
  // Another account's delivery is answered exactly like a missing id, with an empty Delivery.
  if (r.empty() || r.Text(0, 2) != recipient) return std::pair{DownloadRefusal::kNotFound, d};
  d.id = id;
  d.blob_id = r.Text(0, 0);
  d.sender_id = r.Text(0, 1);
  d.recipient_id = recipient;
  d.size = r.Int(0, 3);
  d.deadline = r.Int(0, 5);
  d.status = EffectiveStatus(r.Text(0, 4), d.deadline, now);
  d.created_at = r.Int(0, 6);
  static const std::map<std::string, DownloadRefusal> kRefusals = {
      {"waiting", DownloadRefusal::kNone},        {"downloading", DownloadRefusal::kNone},
      {"delivered", DownloadRefusal::kDelivered}, {"canceled", DownloadRefusal::kCanceled},
      {"expired", DownloadRefusal::kExpired},     {"failed", DownloadRefusal::kFailed}};
  // A delivered file may be fetched again while kept_until is later than now; after that it maps
  // to kDelivered. Any status missing from the table reads as kFailed.
  if (d.status == "delivered" && r.Int(0, 7) > now) return std::pair{DownloadRefusal::kNone, d};
  auto it = kRefusals.find(d.status);
  return std::pair{it == kRefusals.end() ? DownloadRefusal::kFailed : it->second, d};
}

Result<bool> PgStore::StartDownload(const std::string& id, int64_t now, int64_t download_deadline) {
  return pool_->Run<bool>([&](Tx& tx) -> Result<bool> {
    // One UPDATE starts or restarts a download. attempts rises each time and started_at keeps the
    // first start. The deadline becomes download_deadline only when the row leaves waiting, and a
    // delivered row stays delivered, as a re-fetch in its grace period. No matching row (expired,
    // finished, past grace or unknown) gives false.
    ASSIGN(Rows r, tx.Exec("UPDATE deliveries SET attempts = attempts + 1, "
                           "started_at = COALESCE(started_at, $2), "
                           "deadline = CASE WHEN status = 'waiting' THEN $3 ELSE deadline END, "
                           "status = CASE WHEN status = 'delivered' THEN status "
                           "ELSE 'downloading' END WHERE id = $1 AND ((" +
                               kLive + " AND deadline > $2) OR " + InGrace("$2") + ")",
                           {P(id), P(now), P(download_deadline)}));
    return r.Affected() > 0;
  });
}

Result<std::vector<std::string>> PgStore::FinishDownload(const std::string& id, int64_t now,
                                                         int64_t kept_until) {
  using Out = std::vector<std::string>;
  return pool_->Run<Out>([&](Tx& tx) -> Result<Out> {
    // Only a downloading row finishes. A second finish, or one after a cancel or expiry, returns
    // an empty list and changes nothing.
    ASSIGN(Rows r, tx.Exec("SELECT blob_id FROM deliveries WHERE id = $1 AND "
                           "status = 'downloading'",
                           {P(id)}));
    if (r.empty()) return Out();
    std::string blob_id = r.Text(0, 0);
    PV_TRY(
        tx.Exec("UPDATE deliveries SET status = 'delivered', delivered_at = $2, "
                "finished_at = $2, kept_until = $3 WHERE id = $1",
                {P(id), P(now), P(kept_until)}));
    Out freed;
    // With kept_until later than now the blob stays for the grace period; with kept_until equal to
    // now, Release may delete it at once.
    PV_TRY(Release(tx, blob_id, now, freed));
    return freed;
  });
}

Result<CancelResult> PgStore::Cancel(const std::string& id, const std::string& sender,
                                     int64_t now) {
  return pool_->Run<CancelResult>([&](Tx& tx) -> Result<CancelResult> {
    CancelResult result;
    ASSIGN(Rows r, tx.Exec("SELECT sender, status, deadline, blob_id FROM deliveries "
                           "WHERE id = $1",
                           {P(id)}));
    // A missing id or another sender's delivery returns the default result untouched.
    if (r.empty() || r.Text(0, 0) != sender) return result;
    result.status = EffectiveStatus(r.Text(0, 1), r.Int(0, 2), now);
    std::string blob_id = r.Text(0, 3);
    // Only a waiting file can be canceled. Downloading files, and waiting ones past their deadline
    // (reported as expired), are refused along with their status.
    if (result.status != "waiting") {
      result.outcome = CancelResult::kNotWaiting;
      return result;
    }
    PV_TRY(tx.Exec("UPDATE deliveries SET status = 'canceled', finished_at = $2 WHERE id = $1",
                   {P(id), P(now)}));
    PV_TRY(Release(tx, blob_id, now, result.freed));
    result.outcome = CancelResult::kOk;
    result.status = "canceled";
    return result;
  });
}

// ---- housekeeping ----

Result<std::vector<std::string>> PgStore::Sweep(int64_t now, int64_t finished_before,
                                                int64_t pairings_before, int64_t attempts_before) {
  using Out = std::vector<std::string>;
  return pool_->Run<Out>([&](Tx& tx) -> Result<Out> {
    // finished_at is set to the deadline, not now, so the row ages from the moment it expired.
    PV_TRY(tx.Exec("UPDATE deliveries SET status = 'expired', finished_at = deadline WHERE " +
                       kLive + " AND deadline <= $1",
                   {P(now)}));
    // Selects blobs needed by neither a live delivery nor one in grace, after the expiry above;
    // Release checks each again and records each deletion in freed.
    ASSIGN(Rows orphans, tx.Exec("SELECT id FROM blobs b WHERE NOT EXISTS (SELECT 1 FROM "
                                 "deliveries d WHERE d.blob_id = b.id AND (d." +
                                     kLive + " OR (d.status = 'delivered' AND d.kept_until > $1)))",
                                 {P(now)}));
    Out freed;
    for (int i = 0; i < orphans.size(); ++i) PV_TRY(Release(tx, orphans.Text(i, 0), now, freed));
    // Finished rows older than finished_before go once their grace has ended; a live row is never
    // deleted here.
    PV_TRY(tx.Exec("DELETE FROM deliveries WHERE NOT " + kLive +
                       " AND finished_at < $1 AND COALESCE(kept_until, 0) <= $2",
                   {P(finished_before), P(now)}));
    PV_TRY(tx.Exec("DELETE FROM attempts WHERE at < $1", {P(attempts_before)}));
    PV_TRY(tx.Exec("DELETE FROM uploads_in_flight WHERE lease_until <= $1", {P(now)}));
    // Pairings go by expiry, whether redeemed or not.
    PV_TRY(tx.Exec("DELETE FROM pairings WHERE expires_at < $1", {P(pairings_before)}));
    return freed;
  });
}

Result<std::vector<std::string>> PgStore::AllBlobs() {
  // Every blob id, unfiltered and in no particular order.
  ASSIGN(Rows r, pool_->Query("SELECT id FROM blobs"));
  std::vector<std::string> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(r.Text(i, 0));
  return out;
}

Status PgStore::FailBlob(const std::string& blob_id, int64_t now) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    // Live deliveries of the blob fail, delivered ones lose their grace, and the blob row is
    // deleted whatever else refers to it. Nothing is returned as freed, since the caller passed
    // the id in.
    PV_TRY(
        tx.Exec("UPDATE deliveries SET status = 'failed', finished_at = $2 WHERE "
                "blob_id = $1 AND " +
                    kLive,
                {P(blob_id), P(now)}));
    PV_TRY(
        tx.Exec("UPDATE deliveries SET kept_until = $2 WHERE blob_id = $1 AND "
                "status = 'delivered' AND kept_until > $2",
                {P(blob_id), P(now)}));
    PV_TRY(tx.Exec("DELETE FROM blobs WHERE id = $1", {P(blob_id)}));
    return Ok();
  });
}

// ---- presence ----

Status PgStore::MarkSeen(const std::string& user_id, int64_t now) {
  // One statement on its own: a repeated run (after a lost connection) does no harm.
  auto r = pool_->Query(
      "INSERT INTO presence(user_id, seen_at) VALUES($1, $2) ON CONFLICT (user_id) "
      "DO UPDATE SET seen_at = GREATEST(presence.seen_at, EXCLUDED.seen_at)",
      {P(user_id), P(now)});
  // The upsert's GREATEST keeps a late, older time from moving seen_at back: a stored 100 with a
  // new 90 stays 100.
  if (!r) return r.error();
  return Ok();
}

Result<int64_t> PgStore::LastSeen(const std::string& user_id) {
  ASSIGN(Rows r, pool_->Query("SELECT seen_at FROM presence WHERE user_id = $1", {P(user_id)}));
  // An account never seen reads as 0.
  return r.empty() ? 0 : r.Int(0, 0);
}

// ---- uploads in flight ----

Result<bool> PgStore::ReserveUpload(
    const std::string& id, const std::string& sender, const std::vector<std::string>& recipients,
    int64_t now, int64_t lease_until,
    const std::function<bool(int64_t uploads, const std::map<std::string, int64_t>& files_to)>&
        accept) {
  return pool_->Run<bool>([&](Tx& tx) -> Result<bool> {
    // The sender's expired leases are cleared first, so they do not count against the limits.
    PV_TRY(tx.Exec("DELETE FROM uploads_in_flight WHERE sender = $1 AND lease_until <= $2",
                   {P(sender), P(now)}));
    // Counts distinct ids: one upload to three recipients counts as one upload here, but as one
    // file for each recipient in files_to.
    ASSIGN(Rows n, tx.Exec("SELECT COUNT(DISTINCT id) FROM uploads_in_flight WHERE sender = $1",
                           {P(sender)}));
    std::map<std::string, int64_t> files_to;
    for (const auto& r : recipients) {
      ASSIGN(Rows c, tx.Exec("SELECT COUNT(*) FROM uploads_in_flight WHERE sender = $1 AND "
                             "recipient = $2",
                             {P(sender), P(r)}));
      files_to[r] = c.Int(0, 0);
    }
    // accept sees counts read inside the transaction. A concurrent reserve that would change them
    // makes one of the two conflict and rerun.
    if (!accept(n.Int(0, 0), files_to)) return false;
    for (const auto& r : recipients) {
      // DO NOTHING on (id, recipient): a recipient listed twice, or a repeated reserve with the
      // same id, adds no second row and keeps the first lease.
      PV_TRY(
          tx.Exec("INSERT INTO uploads_in_flight(id, sender, recipient, lease_until) "
                  "VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING",
                  {P(id), P(sender), P(r), P(lease_until)}));
    }
    return true;
  });
}

Status PgStore::ReleaseUpload(const std::string& id) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    // Removes the upload's rows for every recipient.
    PV_TRY(tx.Exec("DELETE FROM uploads_in_flight WHERE id = $1", {P(id)}));
    return Ok();
  });
}

Status PgStore::RenewUploads(const std::vector<std::string>& ids, int64_t lease_until) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    for (const auto& id : ids) {
      // Each id's rows for all its recipients get the new lease; ids with no rows change nothing.
      PV_TRY(tx.Exec("UPDATE uploads_in_flight SET lease_until = $2 WHERE id = $1",
                     {P(id), P(lease_until)}));
    }
    return Ok();
  });
}

// ---- multipart uploads ----

Status PgStore::RecordMultipart(const std::string& upload_id, const std::string& key,
                                int64_t lease_until) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    // An existing upload_id only has its lease renewed; object_key keeps its first value.
    PV_TRY(tx.Exec(
        "INSERT INTO multipart_uploads(upload_id, object_key, lease_until) VALUES($1, $2, $3) "
        "ON CONFLICT(upload_id) DO UPDATE SET lease_until = excluded.lease_until",
        {P(upload_id), P(key), P(lease_until)}));
    return Ok();
  });
}

Status PgStore::ForgetMultipart(const std::string& upload_id) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    PV_TRY(tx.Exec("DELETE FROM multipart_uploads WHERE upload_id = $1", {P(upload_id)}));
    return Ok();
  });
}

Status PgStore::RenewMultiparts(const std::vector<std::string>& upload_ids, int64_t lease_until) {
  return pool_->RunStatus([&](Tx& tx) -> Status {
    for (const auto& id : upload_ids) {
      PV_TRY(tx.Exec("UPDATE multipart_uploads SET lease_until = $2 WHERE upload_id = $1",
                     {P(id), P(lease_until)}));
    }
    return Ok();
  });
}

Result<std::vector<MultipartRecord>> PgStore::StaleMultiparts(int64_t now, int limit) {
  return pool_->Run<std::vector<MultipartRecord>>(
      [&](Tx& tx) -> Result<std::vector<MultipartRecord>> {
        // Oldest leases first, at most limit of them; the rows stay until ForgetMultipart removes
        // them.
        ASSIGN(Rows r, tx.Exec("SELECT upload_id, object_key FROM multipart_uploads "
                               "WHERE lease_until <= $1 ORDER BY lease_until LIMIT $2",
                               {P(now), P(static_cast<int64_t>(limit))}));
        std::vector<MultipartRecord> out;
        for (int i = 0; i < r.size(); ++i) out.push_back({r.Text(i, 0), r.Text(i, 1)});
        return out;
      });
}

}  // namespace parvelin::relay
