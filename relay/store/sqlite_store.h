// SqliteStore keeps the relay's records in one SQLite database file (WAL journal, foreign
// keys on). Its schema is versioned with PRAGMA user_version and upgraded at open. One
// connection serves every write (and the reads inside them) under a mutex; the token check and
// the inbox, asked for on nearly every request, read through a small pool of read-only
// connections instead, one per thread at a time, so threads read in parallel (WAL). Each such
// read is one statement, which sees every transaction committed before it started. Every
// statement is short and indexed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/store/sqlite.h"
#include "relay/store/store.h"

namespace parvelin::relay {

class SqliteStore final : public Store {
 public:
  // Open opens or creates the database at path and brings its schema up to date.
  static Result<std::unique_ptr<SqliteStore>> Open(const std::string& path);

  Result<bool> CreateUser(const User& user, const TokenHash& token, int64_t now,
                          const Allowance& per_address) override;
  Result<std::optional<User>> UserByToken(const TokenHash& token) override;
  Status RenameUser(const std::string& id, const std::string& name) override;

  Result<bool> CreatePairing(const std::string& code, const std::string& owner, int64_t now,
                             int64_t expires_at, int keep_live) override;
  Result<std::optional<PairingState>> GetPairing(const std::string& code) override;
  Result<RedeemResult> RedeemPairing(const std::string& code, const std::string& redeemer,
                                     int64_t now, int64_t max_files, int64_t max_bytes,
                                     const Allowance& per_account,
                                     const Allowance& per_address) override;

  Result<std::vector<FriendView>> Friends(const std::string& owner) override;
  Result<std::optional<FriendView>> Friend(const std::string& owner,
                                           const std::string& friend_id) override;
  Result<FriendEdit> AddTag(const std::string& owner, const std::string& friend_id,
                            const std::string& tag, int max_tags) override;
  Result<FriendEdit> RemoveTag(const std::string& owner, const std::string& friend_id,
                               const std::string& tag) override;
  Result<FriendEdit> SetAlias(const std::string& owner, const std::string& friend_id,
                              const std::string& alias) override;
  Result<FriendEdit> SetLimits(const std::string& owner, const std::string& friend_id,
                               int64_t max_files, int64_t max_bytes) override;
  Result<std::optional<std::vector<std::string>>> Unfriend(const std::string& owner,
                                                           const std::string& friend_id,
                                                           int64_t now) override;

  Result<std::vector<RecipientLoad>> RecipientLoads(const std::string& sender,
                                                    const std::vector<std::string>& recipients,
                                                    int64_t now) override;
  Result<int64_t> StoredBytes(const std::string& sender, int64_t now) override;
  Result<bool> CommitUpload(const UploadPlan& plan, const UploadCheck& accept) override;

  Result<std::vector<Delivery>> Inbox(const std::string& recipient, int64_t now) override;
  Result<std::optional<PolledInbox>> PollInbox(const TokenHash& token, int64_t now) override;
  Result<std::vector<Delivery>> Outbox(const std::string& sender, int64_t now,
                                       int64_t finished_since, int limit) override;
  Result<std::pair<DownloadRefusal, Delivery>> FindDownload(const std::string& id,
                                                            const std::string& recipient,
                                                            int64_t now) override;
  Result<bool> StartDownload(const std::string& id, int64_t now,
                             int64_t download_deadline) override;
  Result<std::vector<std::string>> FinishDownload(const std::string& id, int64_t now,
                                                  int64_t kept_until) override;
  Result<CancelResult> Cancel(const std::string& id, const std::string& sender,
                              int64_t now) override;

  Result<std::vector<std::string>> Sweep(int64_t now, int64_t finished_before,
                                         int64_t pairings_before, int64_t attempts_before) override;
  Result<std::vector<std::string>> AllBlobs() override;
  Status FailBlob(const std::string& blob_id, int64_t now) override;

  // Multipart uploads begun in an object store (see MultipartLedger).
  Status RecordMultipart(const std::string& upload_id, const std::string& key,
                         int64_t lease_until) override;
  Status ForgetMultipart(const std::string& upload_id) override;
  Status RenewMultiparts(const std::vector<std::string>& upload_ids, int64_t lease_until) override;
  Result<std::vector<MultipartRecord>> StaleMultiparts(int64_t now, int limit) override;

 private:
  SqliteStore(std::unique_ptr<sqlite::Db> db, std::string path)
      : db_(std::move(db)), path_(std::move(path)) {}
  // Reader lends a read-only connection from readers_ (opening one when none is free) and
  // gives it back when it goes out of scope.
  class Reader {
   public:
    explicit Reader(SqliteStore& store) : store_(store) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();
    Result<sqlite::Db*> Get();

   private:
    SqliteStore& store_;
    std::unique_ptr<sqlite::Db> db_;
  };
  Status Migrate();
  // The helpers below expect mu_ held (and a transaction where they write).
  Result<std::optional<FriendView>> friendLocked(const std::string& owner,
                                                 const std::string& friend_id);
  Result<bool> areFriendsLocked(const std::string& owner, const std::string& friend_id);
  Result<std::vector<RecipientLoad>> loadsLocked(const std::string& sender,
                                                 const std::vector<std::string>& recipients,
                                                 int64_t now);
  Result<int64_t> storedBytesLocked(const std::string& sender, int64_t now);
  Status releaseBlobLocked(const std::string& blob_id, int64_t now,
                           std::vector<std::string>& freed);
  // usedUpLocked is true when `a` allows no more `kind`; countLocked counts one.
  Result<bool> usedUpLocked(const char* kind, const Allowance& a);
  Status countLocked(const char* kind, const Allowance& a, int64_t now);

  std::mutex mu_;
  std::unique_ptr<sqlite::Db> db_;
  std::string path_;
  std::mutex readers_mu_;  // guards readers_ only (never held while a statement runs)
  std::vector<std::unique_ptr<sqlite::Db>> readers_;
};

}  // namespace parvelin::relay
