// Client is the relay's HTTP/JSON client, API version 1: one operation per endpoint, each one
// HTTP exchange. It keeps no state between calls (no cache, cookies, retries or log) and is safe
// to use from several threads at once; copies share one connection pool, which lets requests
// reuse connections. No request has an overall time limit (the pairing wait may last long); only
// establishing a connection is bounded.
//
// Every operation fails in one of three ways: a transport failure (curl's own text, naming the
// method and the URL), a refusal by the relay (an Error carrying an APIError, see apierror.h), or
// an undecodable success answer (the JSON decoder's error).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "client/apierror.h"
#include "client/records.h"
#include "client/time.h"

namespace parvelin::client {

namespace detail {
class Transport;
}

// DownloadSink receives the payload of a Download as it arrives, never the whole at once.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Open is called once the relay answered 200 or 206, before any byte of the body (status is
  // that code). An error ends the download with that error.
  virtual Status Open(int status) = 0;
  // Write takes the next bytes of the body. An error ends the download with that error.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// RequestBody is what the request routine sends: nothing, a compact JSON text in memory (with
// "Content-Type: application/json"), or a stream of an exact length (with that Content-Length
// and no Content-Type; the stream is read as the request goes out, never buffered whole).
struct RequestBody {
  enum class Kind { kNone, kJSON, kStream };
  Kind kind = Kind::kNone;
  std::string json;
  Reader* stream = nullptr;
  int64_t length = 0;

  static RequestBody None() { return {}; }
  static RequestBody JSON(std::string text) { return {Kind::kJSON, std::move(text), nullptr, 0}; }
  static RequestBody Stream(Reader& r, int64_t n) { return {Kind::kStream, {}, &r, n}; }
};

// kMaxJSONAnswer bounds a successful JSON answer: 64 MiB; a longer answer is refused.
inline constexpr size_t kMaxJSONAnswer = size_t{64} << 20;

class Client {
 public:
  // Client talks to the relay at base_url (scheme, host, optional path prefix, without a trailing
  // "/") with the bearer token (empty for the registration client: no Authorization header).
  Client(std::string base_url, std::string token);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Token() const { return token_; }

  // --- Account, pairing and friends ---

  // Register: POST /v1/users {"name","pubkey"} (sent without Authorization when Token is empty).
  Result<Registered> Register(const std::string& name, const std::string& pubkey) const;
  // RenameSelf: PATCH /v1/users/me {"name"}; returns the name as the relay recorded it.
  Result<std::string> RenameSelf(const std::string& name) const;
  // CreatePairing: POST /v1/pairings without a body.
  Result<Pairing> CreatePairing() const;
  // RedeemPairing: POST /v1/pairings/redeem {"code"}; returns the new friend.
  Result<Friend> RedeemPairing(const std::string& code) const;
  // WaitPairing: POST /v1/pairings/wait {"code"}; the friend who redeemed the code, or no friend
  // (nullopt, no error) when the relay answered 204 or a friend with an empty id.
  Result<std::optional<Friend>> WaitPairing(const std::string& code) const;
  // Friends: GET /v1/friends; the list in the relay's order.
  Result<std::vector<Friend>> Friends() const;
  // AddTag / RemoveTag: PUT / DELETE /v1/friends/{id}/tags/{tag}.
  Status AddTag(const std::string& friend_id, const std::string& tag) const;
  Status RemoveTag(const std::string& friend_id, const std::string& tag) const;
  // SetFriendAlias: PUT /v1/friends/{id}/alias {"alias"}.
  Status SetFriendAlias(const std::string& friend_id, const std::string& alias) const;
  // ClearFriendAlias: DELETE /v1/friends/{id}/alias.
  Status ClearFriendAlias(const std::string& friend_id) const;
  // Unfriend: DELETE /v1/friends/{id}.
  Status Unfriend(const std::string& friend_id) const;
  // SetFriendLimits: PUT /v1/friends/{id}/limits {"max_bytes": N, "max_files": N}.
  Status SetFriendLimits(const std::string& friend_id, int64_t max_files, int64_t max_bytes) const;

  // --- Files ---

  // Send uploads one payload for all recipients: PUT /v1/files?name=NAME_ENC&to=ID1%2CID2 with
  // `body` streamed as exactly `size` bytes. A body that ends early fails the upload.
  Result<std::vector<UploadedFile>> Send(const std::vector<std::string>& to,
                                         const std::string& name_enc, int64_t size,
                                         Reader& body) const;
  // Inbox: GET /v1/inbox; the files waiting for this device.
  Result<std::vector<InboxFile>> Inbox() const;
  // Outbox: GET /v1/outbox; the files this device sent, one entry per recipient.
  Result<std::vector<OutboxFile>> Outbox() const;
  // Cancel: DELETE /v1/files/{id}; withdraws a sent file.
  Status Cancel(const std::string& file_id) const;

  // Download fetches the payload of file `file_id` from `offset` (GET /v1/files/{id}, always
  // with "Authorization: Bearer TOKEN", and "Range: bytes=OFFSET-" when offset > 0). On status
  // 200 or 206 it calls sink.Open(status) and then hands the body to sink.Write as it arrives;
  // neither Content-Range nor Content-Length is checked. Any other status is an APIError and
  // the sink is not opened. Errors: a transport failure before the answer (sink not opened); a
  // refusal; after Open, the sink's own error or the broken stream's transport error.
  Status Download(const std::string& file_id, int64_t offset, DownloadSink& sink) const;

  // Do is the request routine (`do`, a keyword in C++) behind every operation but Download:
  // sends METHOD BaseURL+path (path may carry a query) with the body and the Authorization
  // header when Token is set. Status >= 400 becomes an APIError; otherwise, when `out` is given
  // and the status is not 204, the answer's JSON value (at most kMaxJSONAnswer bytes) is decoded
  // into *out. Every other status below 400 (3xx are not followed) is success.
  Status Do(std::string_view method, const std::string& path, const RequestBody& body,
            nlohmann::json* out) const;

 private:
  std::string base_url_;
  std::string token_;
  std::shared_ptr<detail::Transport> http_;
};

}  // namespace parvelin::client
