// MultipartLedger is where the relay records the multipart uploads it begins in an object
// store: in its records (the Store), which every instance shares when they share a database.
// Each record holds a lease that its instance renews while the upload runs and drops once the
// upload is completed or aborted. A record whose lease ended was left by a process that died
// mid-upload (or that could not reach its records for a whole lease), so any instance's sweep
// aborts that upload at the store and forgets it. Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::relay {

struct MultipartRecord {
  std::string upload_id;
  std::string key;  // the object's key, as the blob store names it
};

class MultipartLedger {
 public:
  virtual ~MultipartLedger() = default;
  virtual Status RecordMultipart(const std::string& upload_id, const std::string& key,
                                 int64_t lease_until) = 0;
  virtual Status ForgetMultipart(const std::string& upload_id) = 0;
  virtual Status RenewMultiparts(const std::vector<std::string>& upload_ids,
                                 int64_t lease_until) = 0;
  // StaleMultiparts lists at most `limit` records whose lease ended at or before `now`.
  virtual Result<std::vector<MultipartRecord>> StaleMultiparts(int64_t now, int limit) = 0;
};

}  // namespace parvelin::relay
