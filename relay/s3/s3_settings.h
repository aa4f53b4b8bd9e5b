// S3Settings says where the relay keeps ciphertexts when they live in an S3-compatible object
// store rather than in the data folder: the endpoint, the region that requests are signed for,
// the bucket and a key prefix, the credentials and the part size of multipart uploads. It comes
// from "--blob-store s3://BUCKET[/PREFIX]", "--s3-endpoint URL", "--s3-region REGION" and the
// usual AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN) variables. The secret
// is never part of an error text or a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace parvelin::relay::s3 {

// S3 refuses parts below 5 MiB (except the last) and above 5 GiB.
constexpr int64_t kMinPartSize = 5LL << 20;
constexpr int64_t kMaxPartSize = 5LL << 30;
constexpr int64_t kDefaultPartSize = 8LL << 20;
constexpr const char* kDefaultRegion = "us-east-1";

struct S3Settings {
  std::string endpoint;  // "http(s)://HOST[:PORT]", no trailing slash; requests are path-style
  std::string region = kDefaultRegion;
  std::string bucket;
  std::string prefix;  // "" or ending in "/"
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // may be empty
  int64_t part_size = kDefaultPartSize;
};

// BlobStoreLocation is the bucket and prefix of "s3://BUCKET[/PREFIX]".
struct BlobStoreLocation {
  std::string bucket;
  std::string prefix;  // "" or ending in "/"
};

// ParseBlobStore reads "s3://BUCKET[/PREFIX]". A bucket name is 3 to 63 lower-case letters,
// digits, dots and hyphens, starting and ending with a letter or digit; a prefix is made of
// letters, digits, ".", "-", "_" and "/" separating non-empty segments.
Result<BlobStoreLocation> ParseBlobStore(const std::string& text);

// MakeS3Settings checks the flags' values and reads the credentials (getenv is called with a
// variable's name and returns nullptr when unset). An empty endpoint means AWS itself
// ("https://s3.REGION.amazonaws.com"), an empty region kDefaultRegion. Errors name the flag or
// variable at fault.
Result<S3Settings> MakeS3Settings(const std::string& blob_store, const std::string& endpoint,
                                  const std::string& region, int64_t part_size,
                                  const std::function<const char*(const char*)>& getenv);

}  // namespace parvelin::relay::s3
