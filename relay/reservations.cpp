#include "relay/reservations.h"

namespace parvelin::relay {

bool Reservations::Reserve(const std::string& sender, const std::vector<std::string>& recipients,
                           int64_t size, const std::function<bool(const Usage&)>& accept) {
  std::lock_guard lock(mu_);
  Usage u;
  u.total_bytes = total_;
  if (auto it = bytes_.find(sender); it != bytes_.end()) u.sender_bytes = it->second;
  if (auto it = uploads_.find(sender); it != uploads_.end()) u.sender_uploads = it->second;
  for (const auto& r : recipients) {
    auto it = files_.find({sender, r});
    u.files_to[r] = it == files_.end() ? 0 : it->second;
  }
  if (!accept(u)) return false;
  total_ += size;
  bytes_[sender] += size;
  uploads_[sender] += 1;
  for (const auto& r : recipients) files_[{sender, r}] += 1;
  return true;
}

void Reservations::Release(const std::string& sender, const std::vector<std::string>& recipients,
                           int64_t size) {
  std::lock_guard lock(mu_);
  total_ -= size;
  if ((bytes_[sender] -= size) <= 0) bytes_.erase(sender);
  if ((uploads_[sender] -= 1) <= 0) uploads_.erase(sender);
  for (const auto& r : recipients) {
    if ((files_[{sender, r}] -= 1) <= 0) files_.erase({sender, r});
  }
}

}  // namespace parvelin::relay
