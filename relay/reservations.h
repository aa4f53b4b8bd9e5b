// Reservations counts uploads still arriving, so that limits hold while several uploads run
// at once: per sender the uploads and bytes on their way, per sender and recipient the files on
// their way, and in total the bytes the disk must still take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::relay {

// SharedReservations keeps an account's uploads in flight where every relay instance sees them
// (the shared database), each under an id, until released or, should its instance die, until
// its lease (renewed while it runs) ends. Times are Unix milliseconds.
class SharedReservations {
 public:
  virtual ~SharedReservations() = default;
  // Reserve runs accept(uploads, files_to) with the sender's uploads in flight on every
  // instance and, by recipient, their files, and records the upload `id` when it says yes.
  virtual Result<bool> ReserveUpload(
      const std::string& id, const std::string& sender, const std::vector<std::string>& recipients,
      int64_t now, int64_t lease_until,
      const std::function<bool(int64_t uploads, const std::map<std::string, int64_t>& files_to)>&
          accept) = 0;
  virtual Status ReleaseUpload(const std::string& id) = 0;
  // RenewUploads extends the lease of the uploads `ids`.
  virtual Status RenewUploads(const std::vector<std::string>& ids, int64_t lease_until) = 0;
};

// With a SharedReservations, an account's uploads and files in flight are counted across every
// instance; bytes still count per instance (its own disk).
class Reservations {
 public:
  static constexpr int64_t kLeaseMs = 60'000;
  explicit Reservations(SharedReservations* shared = nullptr) : shared_(shared) {}
  struct Usage {
    int64_t sender_uploads = 0;               // the sender's uploads on their way
    int64_t sender_bytes = 0;                 // their bytes
    int64_t total_bytes = 0;                  // every upload on its way
    std::map<std::string, int64_t> files_to;  // the sender's files on their way, by recipient
  };
  // Reserve runs `accept` with the usage so far, under the lock, and reserves the upload when
  // it returns true.
  // The error is the shared store's.
  Result<bool> Reserve(const std::string& sender, const std::vector<std::string>& recipients,
                       int64_t size, const std::function<bool(const Usage&)>& accept);
  // Release gives back what Reserve took.
  void Release(const std::string& sender, const std::vector<std::string>& recipients, int64_t size);
  // Renew extends the leases of this instance's shared reservations (call every few seconds).
  void Renew();

 private:
  SharedReservations* shared_;
  std::mutex mu_;
  std::multimap<std::string, std::string> shared_ids_;  // sender -> shared reservation ids
  int64_t total_ = 0;
  std::map<std::string, int64_t> bytes_;
  std::map<std::string, int64_t> uploads_;
  std::map<std::pair<std::string, std::string>, int64_t> files_;
};

}  // namespace parvelin::relay
