// Store is the relay's record keeping behind a small interface: accounts, pairing codes,
// friendships with each side's tags, alias and limits, and deliveries (one stored ciphertext,
// a "blob", handed to one recipient). The ciphertext bytes themselves live in BlobFiles; the
// Store only names them. Every operation is one short transaction and may be called from any
// thread. Times are Unix milliseconds.
//
// A delivery's status is "waiting" (recipient has not started), "downloading", "delivered",
// "expired", "canceled" or "failed" (its stored bytes were lost). A waiting or downloading
// delivery is live until its deadline; past it, it reads as "expired" even before the sweep
// records that.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "relay/multipart_ledger.h"
#include "relay/secrets.h"

namespace parvelin::relay {

struct User {
  std::string id;
  std::string name;
  std::string pubkey;
};

// FriendView is a friend as one user (the owner) sees them: the friend's own name and key,
// and the owner's tags, alias and limits for that friend.
struct FriendView {
  std::string id;
  std::string name;
  std::string pubkey;
  std::string alias;
  std::vector<std::string> tags;  // sorted
  int64_t max_files = 0;
  int64_t max_bytes = 0;
};

struct Delivery {
  std::string id;
  std::string blob_id;
  std::string sender_id;
  std::string sender_name;
  std::string recipient_id;
  std::string recipient_name;
  std::string name_enc;
  int64_t size = 0;
  std::string status;  // as it reads now (see above)
  int64_t attempts = 0;
  int64_t created_at = 0;
  int64_t delivered_at = 0;  // 0: not delivered
  int64_t deadline = 0;
};

// PolledInbox is what one poll reads: the account signed in by a token and its inbox.
struct PolledInbox {
  User user;
  std::vector<Delivery> files;
};

struct PairingState {
  std::string owner;
  int64_t expires_at = 0;
  std::string redeemed_by;  // empty: not redeemed
};

// kBlocked: the redeemer's account or address has used up its allowance of wrong codes.
enum class RedeemOutcome { kOk, kUnknown, kExpired, kUsed, kOwnCode, kBlocked };

// Allowance lets one key (an account, a client address) do something at most `count` times
// since `since`; an empty key is not limited. Counting and checking happen in one transaction,
// so parallel requests cannot slip past the limit.
struct Allowance {
  std::string key;
  int64_t since = 0;
  int count = 0;
};

struct RedeemResult {
  RedeemOutcome outcome = RedeemOutcome::kUnknown;
  std::string owner;   // the code's creator (kOk)
  FriendView inviter;  // the creator as the redeemer sees them (kOk)
};

enum class FriendEdit { kOk, kNotFriend, kTooManyTags };

// RecipientLoad is what an upload must know about one recipient: whether the sender is their
// friend, the recipient's limits for the sender and how many files from the sender are live.
struct RecipientLoad {
  std::string id;
  std::string name;
  bool is_friend = false;
  int64_t max_files = 0;
  int64_t max_bytes = 0;
  int64_t live_files = 0;
};

// UploadPlan is one stored ciphertext and its copies, one per recipient.
struct UploadPlan {
  std::string sender_id;
  std::string blob_id;
  std::string name_enc;
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t deadline = 0;
  struct Copy {
    std::string delivery_id;
    std::string recipient_id;
  };
  std::vector<Copy> copies;
};

enum class DownloadRefusal { kNone, kNotFound, kDelivered, kCanceled, kExpired, kFailed };

struct CancelResult {
  enum Outcome { kOk, kNotFound, kNotWaiting } outcome = kNotFound;
  std::string status;              // the delivery's status when kNotWaiting
  std::vector<std::string> freed;  // blobs no longer needed (kOk)
};

// A Store also keeps the ledger of multipart uploads begun in an object store (see
// MultipartLedger), beside the other records of uploads.
class Store : public MultipartLedger {
 public:
  virtual ~Store() = default;

  // Accounts. CreateUser records the account unless `per_address` is used up (false then).
  // UserByToken finds the account whose token hashes to `token`.
  virtual Result<bool> CreateUser(const User& user, const TokenHash& token, int64_t now,
                                  const Allowance& per_address) = 0;
  virtual Result<std::optional<User>> UserByToken(const TokenHash& token) = 0;
  virtual Status RenameUser(const std::string& id, const std::string& name) = 0;

  // Pairing. CreatePairing fails with a "duplicate" error when the code is taken, and keeps at
  // most keep_live unredeemed codes per owner (dropping the oldest).
  virtual Result<bool> CreatePairing(const std::string& code, const std::string& owner, int64_t now,
                                     int64_t expires_at, int keep_live) = 0;
  virtual Result<std::optional<PairingState>> GetPairing(const std::string& code) = 0;
  // RedeemPairing uses the code once, before its expiry, and makes the two accounts friends on
  // both sides with the given limits (a friendship that exists already keeps its settings). A
  // code that is unknown, used or expired counts as a wrong code against both allowances;
  // while either is used up the answer is kBlocked and nothing is looked at.
  virtual Result<RedeemResult> RedeemPairing(const std::string& code, const std::string& redeemer,
                                             int64_t now, int64_t max_files, int64_t max_bytes,
                                             const Allowance& per_account,
                                             const Allowance& per_address) = 0;

  // Friends, in the order they became friends.
  virtual Result<std::vector<FriendView>> Friends(const std::string& owner) = 0;
  virtual Result<std::optional<FriendView>> Friend(const std::string& owner,
                                                   const std::string& friend_id) = 0;
  virtual Result<FriendEdit> AddTag(const std::string& owner, const std::string& friend_id,
                                    const std::string& tag, int max_tags) = 0;
  virtual Result<FriendEdit> RemoveTag(const std::string& owner, const std::string& friend_id,
                                       const std::string& tag) = 0;
  virtual Result<FriendEdit> SetAlias(const std::string& owner, const std::string& friend_id,
                                      const std::string& alias) = 0;
  virtual Result<FriendEdit> SetLimits(const std::string& owner, const std::string& friend_id,
                                       int64_t max_files, int64_t max_bytes) = 0;
  // Unfriend ends the friendship on both sides and cancels every live delivery between the
  // two; nothing when they were not friends, else the blobs no longer needed.
  virtual Result<std::optional<std::vector<std::string>>> Unfriend(const std::string& owner,
                                                                   const std::string& friend_id,
                                                                   int64_t now) = 0;

  // Uploads. CommitUpload re-reads the loads and the sender's stored bytes inside its
  // transaction and stores the plan only when accept(loads, stored_bytes) says so.
  virtual Result<std::vector<RecipientLoad>> RecipientLoads(
      const std::string& sender, const std::vector<std::string>& recipients, int64_t now) = 0;
  virtual Result<int64_t> StoredBytes(const std::string& sender, int64_t now) = 0;
  using UploadCheck =
      std::function<bool(const std::vector<RecipientLoad>& loads, int64_t stored_bytes)>;
  virtual Result<bool> CommitUpload(const UploadPlan& plan, const UploadCheck& accept) = 0;

  // Files in transit, in upload order. Outbox lists live deliveries and those finished at or
  // after finished_since, at most `limit` (the newest).
  virtual Result<std::vector<Delivery>> Inbox(const std::string& recipient, int64_t now) = 0;
  // PollInbox is UserByToken and then that account's Inbox (nothing when the token is
  // unknown); an engine may read both at once.
  virtual Result<std::optional<PolledInbox>> PollInbox(const TokenHash& token, int64_t now) {
    auto user = UserByToken(token);
    if (!user) return user.error();
    if (!*user) return std::optional<PolledInbox>();
    auto files = Inbox((*user)->id, now);
    if (!files) return files.error();
    return std::optional<PolledInbox>(PolledInbox{std::move(**user), std::move(*files)});
  }
  virtual Result<std::vector<Delivery>> Outbox(const std::string& sender, int64_t now,
                                               int64_t finished_since, int limit) = 0;
  // FindDownload returns the delivery when `recipient` may download it, else why not. A
  // delivered file may still be downloaded until its grace period ends.
  virtual Result<std::pair<DownloadRefusal, Delivery>> FindDownload(const std::string& id,
                                                                    const std::string& recipient,
                                                                    int64_t now) = 0;
  // StartDownload counts an attempt and turns "waiting" into "downloading" with the new
  // deadline; false when the delivery is neither live nor delivered within its grace period.
  virtual Result<bool> StartDownload(const std::string& id, int64_t now,
                                     int64_t download_deadline) = 0;
  // FinishDownload marks a downloading delivery "delivered" and keeps its stored bytes until
  // kept_until (a served response is not yet a received file); returns blobs no longer needed.
  virtual Result<std::vector<std::string>> FinishDownload(const std::string& id, int64_t now,
                                                          int64_t kept_until) = 0;
  // Cancel withdraws a waiting delivery for its sender.
  virtual Result<CancelResult> Cancel(const std::string& id, const std::string& sender,
                                      int64_t now) = 0;

  // Sweep records expiries, forgets finished deliveries older than finished_before, pairing
  // codes that expired before pairings_before and counted attempts older than
  // attempts_before; returns blobs no longer needed.
  virtual Result<std::vector<std::string>> Sweep(int64_t now, int64_t finished_before,
                                                 int64_t pairings_before,
                                                 int64_t attempts_before) = 0;
  // AllBlobs lists every blob the records still name (start-up checks).
  virtual Result<std::vector<std::string>> AllBlobs() = 0;
  // FailBlob marks the live deliveries of a blob whose bytes are lost as "failed" and ends the
  // grace period of its delivered ones.
  virtual Status FailBlob(const std::string& blob_id, int64_t now) = 0;
};

}  // namespace parvelin::relay
