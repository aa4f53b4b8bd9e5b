// S3Client speaks the S3 object API to any S3-compatible store over libcurl, each request
// signed by libcurl's own AWS Signature Version 4 (CURLOPT_AWS_SIGV4) with an unsigned payload
// ("x-amz-content-sha256: UNSIGNED-PAYLOAD"), so that bodies stream without being read twice.
// Requests are path-style (ENDPOINT/BUCKET/KEY); keys are the settings' prefix followed by the
// caller's key, and a caller's key holds only letters, digits, "-", "_", "." and "/".
//
// Payloads stream: Put reads its body from a Reader part by part, Get writes the bytes to a
// Writer as they arrive; memory holds at most one part (the part size, 8 MiB by default). An
// object becomes visible only complete: a body larger than a part goes up as a multipart
// upload that is completed at the end and aborted on any failure. Upload (BeginUpload) does
// the same for bodies pushed in pieces.
//
// Failures carry an S3Failure detail (HTTP status and S3 error code) so that callers can tell
// "missing" from "unavailable". Safe for concurrent use; curl handles are pooled.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "relay/s3/s3_settings.h"

namespace parvelin::relay::s3 {

// S3Failure is the detail of a failed request: the HTTP status (0 when no answer came: the
// store was unreachable or the connection broke) and the store's error code ("NoSuchKey").
struct S3Failure {
  int status = 0;
  std::string code;
  // Unavailable is true for failures that may pass (no answer, 5xx, 429 "SlowDown").
  bool Unavailable() const { return status == 0 || status >= 500 || status == 429; }
};

class S3Client;

// ObjectInfo is one stored object: its key (without the settings' prefix) and size.
struct ObjectInfo {
  std::string key;
  int64_t size = 0;
};

// Upload is one object being written in pieces. Write keeps bytes until a part is full and
// sends it before returning; Close sends the rest and makes the object visible (nothing is
// visible before). Abort, or destroying an Upload that was not closed successfully, aborts its
// multipart upload so that the store keeps no parts. One thread at a time.
class Upload final : public WriteCloser {
 public:
  ~Upload() override;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;
  // Abort drops everything sent so far; later writes fail. The error is the store's answer to
  // aborting the multipart upload, which a later Abort tries again.
  Status Abort();
  // OnBegin sets fn to run once the multipart upload is begun, before its first part goes up
  // (to record the upload where a later process finds it should this one die); an error from
  // fn fails the write and aborts the upload.
  void OnBegin(std::function<Status(const std::string& upload_id)> fn) {
    on_begin_ = std::move(fn);
  }
  // UploadId names the multipart upload once one was begun (a store-side record that must be
  // aborted if this process dies before Close); empty before.
  const std::string& UploadId() const { return upload_id_; }
  int64_t Written() const { return written_; }

 private:
  friend class S3Client;

  // ObjectInfo is one stored object: its key (without the settings' prefix) and size.
  struct ObjectInfo {
    std::string key;
    int64_t size = 0;
  };
  Upload(S3Client& client, std::string key);
  Status sendPart();

  S3Client& client_;
  std::string key_;
  std::string upload_id_;
  std::function<Status(const std::string& upload_id)> on_begin_;
  std::vector<uint8_t> buffer_;
  std::vector<std::string> etags_;
  int64_t written_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
};

class S3Client {
 public:
  // Create checks the settings (no request is made).
  static Result<std::unique_ptr<S3Client>> Create(S3Settings settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Put stores exactly `size` bytes read from body as the object `key` (replacing it). A body
  // that ends early or a failed request leaves no object and no parts behind.
  Status Put(const std::string& key, Reader& body, int64_t size);
  // BeginUpload starts writing the object `key` in pieces (no request yet).
  std::unique_ptr<Upload> BeginUpload(const std::string& key);
  // Get writes `length` bytes of the object from offset `first` to sink (to the end when
  // length is nullopt). A missing object fails with status 404, a range past the end with 416.
  Status Get(const std::string& key, uint64_t first, std::optional<uint64_t> length, Writer& sink);
  // OpenRange opens the same bytes as Get as a Reader that hands them on as they arrive (for a
  // response body that the HTTP server pulls), holding about 64 KiB at most. The store's
  // answer to the request is known when OpenRange returns: a missing object or a bad range
  // fails here, before any byte. A Read fails when the transfer breaks or ends short. One
  // thread at a time.
  Result<std::unique_ptr<Reader>> OpenRange(const std::string& key, uint64_t first,
                                            std::optional<uint64_t> length);
  // Head is the object's size, or nullopt when there is no such object.
  Result<std::optional<int64_t>> Head(const std::string& key);
  // List lists the objects under the prefix whose keys this client could have written, in
  // key order (for start-up checks: objects that no record names), page_size keys a request.
  Result<std::vector<ObjectInfo>> List(int page_size = 1000);
  // Delete removes the object; a missing object is no error.
  Status Delete(const std::string& key);
  // AbortUpload aborts a multipart upload left by an Upload that never finished (say, its
  // process died); an upload that no longer exists is no error.
  Status AbortUpload(const std::string& key, const std::string& upload_id);

  const S3Settings& settings() const { return settings_; }

 private:
  friend class Upload;
  struct Handle;
  struct Request;
  struct Response {
    int status = 0;
    std::string etag;
    int64_t content_length = -1;
    std::string body;  // error bodies and small XML answers
  };
  class RangeReader;
  friend class RangeReader;
  explicit S3Client(S3Settings settings);

  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static size_t onRead(char* buf, size_t size, size_t n, void* user);
  // setup sets a handle up for req; finish turns the transfer's outcome into the answer.
  Status setup(Request& req, CURL* c);
  Result<Response> finish(Request& req, CURLcode rc);
  Result<Response> perform(Request& req);
  Result<std::string> beginMultipart(const std::string& key);
  Result<std::string> putPart(const std::string& key, const std::string& upload_id, int number,
                              std::span<const uint8_t> bytes);
  Status completeMultipart(const std::string& key, const std::string& upload_id,
                           const std::vector<std::string>& etags);
  Status putWhole(const std::string& key, std::span<const uint8_t> bytes);

  std::unique_ptr<Handle> takeHandle();
  void returnHandle(std::unique_ptr<Handle> h);

  S3Settings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace parvelin::relay::s3
