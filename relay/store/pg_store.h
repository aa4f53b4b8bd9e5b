// PgStore keeps the relay's records in PostgreSQL, so that several relay instances can share
// them: every rule (friends only, quotas, per-friend limits, single-use codes) is decided in
// the database, inside one SERIALIZABLE transaction per operation (pg.h), never in an
// instance's memory. The relay creates and upgrades its schema itself (table
// "parvelin_schema"), under an advisory lock so that instances starting together do not race.
// A redeemed pairing code is announced with NOTIFY on the channel kPairingChannel when its
// transaction commits (see PairingListener). Errors that mean "the database cannot be reached
// now" carry StoreUnavailable (unavailable.h).
#pragma once

#include <memory>
#include <string>

#include "relay/presence.h"
#include "relay/reservations.h"
#include "relay/store/pg.h"
#include "relay/store/store.h"

namespace parvelin::relay {

class PgStore final : public Store, public SharedPresence, public SharedReservations {
 public:
  static constexpr const char* kPairingChannel = "parvelin_pairing";

  // Open connects to url ("postgresql://USER@HOST:PORT/DB" or key=value words), keeping up to
  // `connections` connections, and brings the schema up to date.
  static Result<std::unique_ptr<PgStore>> Open(const std::string& url, int connections = 8);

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

  // Sightings of accounts, shared by every instance (see Presence).
  Status MarkSeen(const std::string& user_id, int64_t now) override;
  Result<int64_t> LastSeen(const std::string& user_id) override;

  // Uploads in flight, shared by every instance (see Reservations).
  Result<bool> ReserveUpload(
      const std::string& id, const std::string& sender, const std::vector<std::string>& recipients,
      int64_t now, int64_t lease_until,
      const std::function<bool(int64_t uploads, const std::map<std::string, int64_t>& files_to)>&
          accept) override;
  Status ReleaseUpload(const std::string& id) override;
  Status RenewUploads(const std::vector<std::string>& ids, int64_t lease_until) override;

 private:
  PgStore(std::string url, std::unique_ptr<pg::Pool> pool)
      : url_(std::move(url)), pool_(std::move(pool)) {}
  Status migrate();

  std::string url_;
  std::unique_ptr<pg::Pool> pool_;
};

}  // namespace parvelin::relay
