// S3Server runs s3rver, an S3-compatible server from npm (tests/s3, installed by
// scripts/setup), for tests: a fresh temporary folder, one bucket, a free port of 127.0.0.1.
// s3rver checks the shape of every request (a SigV4 Authorization header with a known access
// key, x-amz-content-sha256, x-amz-date) but not the signature itself. Its one access key is
// kAccessKey with the secret kSecretKey. The destructor stops it and removes the folder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::testing {

class S3Server {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Start launches the server with the bucket; fails when it does not serve within 30 s.
  static Result<std::unique_ptr<S3Server>> Start(const std::string& bucket = "pv-test");
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // Endpoint is "http://127.0.0.1:PORT".
  std::string Endpoint() const;
  const std::string& Bucket() const { return bucket_; }

  // PendingUploads lists the ids of multipart uploads begun and neither completed nor aborted.
  std::vector<std::string> PendingUploads() const;
  // PartsOf counts the parts of a pending multipart upload that arrived whole.
  size_t PartsOf(const std::string& upload_id) const;
  // Objects lists the keys of the complete objects in the bucket, sorted.
  std::vector<std::string> Objects() const;

  // Log is what the server wrote to standard error.
  std::string Log() const;

 private:
  S3Server() = default;
  std::string root_;
  std::string bucket_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace parvelin::testing
