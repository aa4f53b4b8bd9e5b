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

namespace parvelin::relay {

class Reservations {
 public:
  struct Usage {
    int64_t sender_uploads = 0;               // the sender's uploads on their way
    int64_t sender_bytes = 0;                 // their bytes
    int64_t total_bytes = 0;                  // every upload on its way
    std::map<std::string, int64_t> files_to;  // the sender's files on their way, by recipient
  };
  // Reserve runs `accept` with the usage so far, under the lock, and reserves the upload when
  // it returns true.
  bool Reserve(const std::string& sender, const std::vector<std::string>& recipients, int64_t size,
               const std::function<bool(const Usage&)>& accept);
  // Release gives back what Reserve took.
  void Release(const std::string& sender, const std::vector<std::string>& recipients, int64_t size);

 private:
  std::mutex mu_;
  int64_t total_ = 0;
  std::map<std::string, int64_t> bytes_;
  std::map<std::string, int64_t> uploads_;
  std::map<std::pair<std::string, std::string>, int64_t> files_;
};

}  // namespace parvelin::relay
