/*
 * Keeps this instance's tallies of uploads in progress under one mutex and, when a shared store is
 * given, also records each accepted upload there under a fresh id. Reserve builds a Usage
 * snapshot, lets the caller's accept decide, and only then adds the upload's size and counts.
 * Release subtracts them and frees the shared id outside the lock, and Renew pushes forward the
 * leases of the ids held here. Reserve and Release must get the same sender, recipients and size
 * for the tallies to return to zero.
 */
#include "relay/reservations.h"

#include "relay/clock.h"
#include "relay/log.h"
#include "relay/secrets.h"

namespace parvelin::relay {

Result<bool> Reservations::Reserve(const std::string& sender,
                                   const std::vector<std::string>& recipients, int64_t size,
                                   const std::function<bool(const Usage&)>& accept) {
  std::lock_guard lock(mu_);
  Usage u;
  u.total_bytes = total_;
  if (auto it = bytes_.find(sender); it != bytes_.end()) u.sender_bytes = it->second;
  if (auto it = uploads_.find(sender); it != uploads_.end()) u.sender_uploads = it->second;
  for (const auto& r : recipients) {
    auto it = files_.find({sender, r});
    // Every recipient gets an entry, zero when nothing is in flight, so accept can read files_to
    // for each of them.
    u.files_to[r] = it == files_.end() ? 0 : it->second;
  }
  if (shared_ != nullptr) {
    // The account's uploads and files in flight on every instance, decided in one transaction.
    // The lock is held meanwhile so that this instance's byte counts stay as accept saw them.
    std::string id = NewId();
    int64_t now = NowMs();
    auto ok = shared_->ReserveUpload(
        id, sender, recipients, now, now + kLeaseMs,
        [&](int64_t uploads, const std::map<std::string, int64_t>& files_to) {
          // Byte counts stay this instance's; only the upload and file counts are replaced by the
          // totals across instances.
          Usage all = u;
          all.sender_uploads = uploads;
          all.files_to = files_to;
          return accept(all);
        });
    // A store error or a refusal returns as is, and nothing was added to the local tallies, so
    // there is nothing to undo.
    if (!ok || !*ok) return ok;
    shared_ids_.emplace(sender, id);
  } else if (!accept(u)) {
    return false;
  }
  total_ += size;
  bytes_[sender] += size;
  uploads_[sender] += 1;
  for (const auto& r : recipients) files_[{sender, r}] += 1;
  return true;
}

void Reservations::Release(const std::string& sender, const std::vector<std::string>& recipients,
                           int64_t size) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    total_ -= size;
    // Entries that reach zero are erased, so the maps hold only senders and pairs with something
    // still in flight.
    if ((bytes_[sender] -= size) <= 0) bytes_.erase(sender);
    if ((uploads_[sender] -= 1) <= 0) uploads_.erase(sender);
    for (const auto& r : recipients) {
      if ((files_[{sender, r}] -= 1) <= 0) files_.erase({sender, r});
    }
    if (auto it = shared_ids_.find(sender); it != shared_ids_.end()) {
      id = it->second;
      shared_ids_.erase(it);
    }
  }
  // The id is copied under the lock and released after it, so other Reserve and Release calls do
  // not wait on the store.
  if (!id.empty()) {
    // Should this fail, the lease ends the reservation within a minute.
    if (Status st = shared_->ReleaseUpload(id); !st) {
      LogLine("warning: upload reservation not released: " + st.error().Text());
    }
  }
}

void Reservations::Renew() {
  if (shared_ == nullptr) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sender, id] : shared_ids_) ids.push_back(id);
  }
  if (ids.empty()) return;
  // Each renewal sets the lease to a minute from now: renewed at 1,000,000 ms, it runs until
  // 1,060,000 ms.
  if (Status st = shared_->RenewUploads(ids, NowMs() + kLeaseMs); !st) {
    LogLine("warning: upload reservations not renewed: " + st.error().Text());
  }
}

}  // namespace parvelin::relay
