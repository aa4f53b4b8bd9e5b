/*
 * Client turns each relay operation into one HTTP exchange through its transport. Do builds the
 * request with the bearer token and lets DoHandler collect the answer's body within fixed limits.
 * A status of 400 or more becomes an APIError; otherwise the first JSON value of a wanted body is
 * decoded. Call wraps Do and runs an extractor over that value, turning any exception into an
 * Error that names the request. Download instead streams accepted bodies into a DownloadSink and
 * decodes a refusal only after the exchange.
 */
#include "client/client.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <utility>

#include "base/json.h"
#include "client/escape.h"
#include "client/transport.h"

namespace parvelin::client {
namespace {

using nlohmann::json;

constexpr size_t kUnreadDrain = 64 * 1024;  // an unwanted body this short is drained, not cut

// Clean drops nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string Clean(std::string_view what) {
  // rfind at position 0 only tests for the prefix. For example, "[json.exception.parse_error.101]
  // parse error at X" becomes "parse error at X".
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// MemBuf lets an istream read a buffer in place.
class MemBuf : public std::streambuf {
 public:
  // setg points the get area at the string's own bytes, so nothing is copied and the string must
  // outlive the stream.
  explicit MemBuf(std::string& s) { setg(s.data(), s.data(), s.data() + s.size()); }
};

// DecodeFirst decodes the first JSON value of text; what follows it is not looked at.
Status DecodeFirst(std::string& text, json& out, const std::string& where) {
  // A body of only white space gets its own message instead of whatever the parser would raise.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error("invalid answer from " + where + ": unexpected end of JSON input");
  }
  MemBuf buf(text);
  std::istream in(&buf);
  try {
    in >> out;
  } catch (const std::exception& e) {
    return Error("invalid answer from " + where + ": " + Clean(e.what()));
  }
  return Ok();
}

std::string Dump(const json& j) { return DumpLossy(j); }

class DoHandler final : public detail::AnswerHandler {
 public:
  DoHandler(bool want_body, std::string where) : want_body_(want_body), where_(std::move(where)) {}

  Status Begin(int status) override {
    status_ = status;
    return Ok();
  }

  Result<bool> Body(std::span<const uint8_t> data) override {
    if (status_ >= 400) {
      // take never lets body_ pass kMaxErrorBody. With 10 bytes of room and a chunk of 100, 10
      // bytes are kept and false is returned.
      size_t take = std::min(data.size(), kMaxErrorBody - body_.size());
      body_.append(reinterpret_cast<const char*>(data.data()), take);
      return body_.size() < kMaxErrorBody;
    }
    if (!want_body_ || status_ == 204) {
      // Unwanted bodies are counted but not kept; the result turns false once more than
      // kUnreadDrain bytes have gone by.
      drained_ += data.size();
      return drained_ <= kUnreadDrain;
    }
    // The size check comes before the append, so a wanted body over the limit fails the call
    // instead of being cut.
    if (body_.size() + data.size() > kMaxJSONAnswer) {
      return Error("invalid answer from " + where_ + ": longer than " +
                   std::to_string(kMaxJSONAnswer >> 20) + " MiB");
    }
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }

  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  bool want_body_;
  std::string where_;
  int status_ = 0;
  std::string body_;
  size_t drained_ = 0;
};

class DownloadHandler final : public detail::AnswerHandler {
 public:
  explicit DownloadHandler(DownloadSink& sink) : sink_(sink) {}

  Status Begin(int status) override {
    status_ = status;
    // Only 200 and 206 open the sink, which is passed the status. Any other status, 204 included,
    // is collected below as a refusal.
    accepted_ = status == 200 || status == 206;
    if (accepted_) return sink_.Open(status);
    return Ok();
  }

  Result<bool> Body(std::span<const uint8_t> data) override {
    if (accepted_) {
      PV_TRY(sink_.Write(data));
      return true;
    }
    size_t take = std::min(data.size(), kMaxErrorBody - refusal_.size());
    refusal_.append(reinterpret_cast<const char*>(data.data()), take);
    return refusal_.size() < kMaxErrorBody;
  }

  bool accepted() const { return accepted_; }
  int status() const { return status_; }
  const std::string& refusal() const { return refusal_; }

 private:
  DownloadSink& sink_;
  int status_ = 0;
  bool accepted_ = false;
  std::string refusal_;
};

// Key returns the value of a wrapper object's key, or nullptr when missing or null.
const json* Key(const json& j, const char* key) {
  // A null document counts as a missing key. Anything else that is not an object throws, and Call
  // turns the throw into an Error.
  if (j.is_null()) return nullptr;
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("json: expected an object, got ") + j.type_name());
  }
  // The object's own map, not json::find: GCC's -O3 cannot see that json's iterator always
  // points at an object here and warns of a null dereference inside it.
  const auto& object = j.get_ref<const json::object_t&>();
  auto it = object.find(key);
  // A key present with null is treated as absent, so List returns an empty vector and Record
  // returns a default T.
  if (it == object.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

template <class T>
std::vector<T> List(const json& j, const char* key) {
  std::vector<T> out;
  const json* v = Key(j, key);
  if (!v) return out;
  if (!v->is_array()) {
    throw std::invalid_argument(std::string("json: field \"") + key + "\": expected a list, got " +
                                v->type_name());
  }
  out.reserve(v->size());
  for (const json& e : *v) out.push_back(e.get<T>());
  return out;
}

template <class T>
T Record(const json& j, const char* key) {
  const json* v = Key(j, key);
  return v ? v->get<T>() : T{};
}

// Call runs one operation through Do and extracts its result from the decoded answer.
template <class F>
auto Call(const Client& c, std::string_view method, const std::string& path, RequestBody body,
          F extract) -> Result<decltype(extract(std::declval<const json&>()))> {
  json answer;
  PV_TRY(c.Do(method, path, body, &answer));
  try {
    // Exceptions from get<T> conversions, and from the checks in Key, List and RenameSelf, surface
    // here as "invalid answer from METHOD URL: ...".
    return extract(answer);
  } catch (const std::exception& e) {
    return Error("invalid answer from " + std::string(method) + " " + c.BaseURL() + path + ": " +
                 Clean(e.what()));
  }
}

std::string FriendPath(const std::string& id) { return "/v1/friends/" + PathEscape(id); }

}  // namespace

Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(std::make_shared<detail::Transport>()) {}

Status Client::Do(std::string_view method, const std::string& path, const RequestBody& body,
                  json* out) const {
  detail::Request req{method, base_url_ + path, {}, &body};
  if (!token_.empty()) req.headers.push_back("Authorization: Bearer " + token_);
  const std::string where = std::string(method) + " " + req.url;
  // DoHandler keeps the body only when out is given; otherwise it drains the body.
  DoHandler h(out != nullptr, where);
  PV_TRY(http_->Exchange(req, h));
  if (h.status() >= 400) return decodeAPIError(h.status(), h.body()).ToError();
  // A status below 400 is decoded only when out is given and the status is not 204. On 204 out
  // stays untouched, and any value after the first in the body is ignored.
  if (out && h.status() != 204) return DecodeFirst(h.body(), *out, where);
  return Ok();
}

Result<Registered> Client::Register(const std::string& name, const std::string& pubkey) const {
  return Call(*this, "POST", "/v1/users",
              RequestBody::JSON(Dump(json{{"name", name}, {"pubkey", pubkey}})),
              [](const json& j) { return j.get<Registered>(); });
}

Result<std::string> Client::RenameSelf(const std::string& name) const {
  return Call(*this, "PATCH", "/v1/users/me", RequestBody::JSON(Dump(json{{"name", name}})),
              [](const json& j) {
                const json* v = Key(j, "name");
                if (v && !v->is_string()) {
                  throw std::invalid_argument("json: field \"name\": expected a string");
                }
                // A missing or null name yields an empty string; a name that is not a string
                // throws.
                return v ? v->get<std::string>() : std::string();
              });
}

Result<Pairing> Client::CreatePairing() const {
  return Call(*this, "POST", "/v1/pairings", RequestBody::None(),
              [](const json& j) { return j.get<Pairing>(); });
}

Result<Friend> Client::RedeemPairing(const std::string& code) const {
  return Call(*this, "POST", "/v1/pairings/redeem", RequestBody::JSON(Dump(json{{"code", code}})),
              [](const json& j) { return Record<Friend>(j, "friend"); });
}

Result<std::optional<Friend>> Client::WaitPairing(const std::string& code) const {
  return Call(*this, "POST", "/v1/pairings/wait", RequestBody::JSON(Dump(json{{"code", code}})),
              [](const json& j) -> std::optional<Friend> {
                Friend f = Record<Friend>(j, "friend");
                // An absent friend, or one whose ID is empty, gives nullopt instead of an error.
                if (f.ID.empty()) return std::nullopt;
                return f;
              });
}

Result<std::vector<Friend>> Client::Friends() const {
  return Call(*this, "GET", "/v1/friends", RequestBody::None(),
              [](const json& j) { return List<Friend>(j, "friends"); });
}

Status Client::AddTag(const std::string& friend_id, const std::string& tag) const {
  return Do("PUT", FriendPath(friend_id) + "/tags/" + PathEscape(tag), RequestBody::None(),
            nullptr);
}

Status Client::RemoveTag(const std::string& friend_id, const std::string& tag) const {
  return Do("DELETE", FriendPath(friend_id) + "/tags/" + PathEscape(tag), RequestBody::None(),
            nullptr);
}

Status Client::SetFriendAlias(const std::string& friend_id, const std::string& alias) const {
  return Do("PUT", FriendPath(friend_id) + "/alias",
            RequestBody::JSON(Dump(json{{"alias", alias}})), nullptr);
}

Status Client::ClearFriendAlias(const std::string& friend_id) const {
  return Do("DELETE", FriendPath(friend_id) + "/alias", RequestBody::None(), nullptr);
}

Status Client::Unfriend(const std::string& friend_id) const {
  return Do("DELETE", FriendPath(friend_id), RequestBody::None(), nullptr);
}

Status Client::SetFriendLimits(const std::string& friend_id, int64_t max_files,
                               int64_t max_bytes) const {
  // nlohmann's default object keeps its keys sorted, so the JSON lists max_bytes before max_files.
  return Do("PUT", FriendPath(friend_id) + "/limits",
            RequestBody::JSON(Dump(json{{"max_bytes", max_bytes}, {"max_files", max_files}})),
            nullptr);
}

Result<std::vector<UploadedFile>> Client::Send(const std::vector<std::string>& to,
                                               const std::string& name_enc, int64_t size,
                                               Reader& body) const {
  std::string joined;
  // Recipients are joined with commas before escaping, so {"a", "b"} is sent as the escaped form
  // of "a,b".
  for (size_t i = 0; i < to.size(); ++i) {
    if (i > 0) joined += ',';
    joined += to[i];
  }
  std::string path = "/v1/files?name=" + QueryEscape(name_enc) + "&to=" + QueryEscape(joined);
  // The upload streams from body, with its length given up front as size.
  return Call(*this, "PUT", path, RequestBody::Stream(body, size),
              [](const json& j) { return List<UploadedFile>(j, "files"); });
}

Result<std::vector<InboxFile>> Client::Inbox() const {
  return Call(*this, "GET", "/v1/inbox", RequestBody::None(),
              [](const json& j) { return List<InboxFile>(j, "files"); });
}

Result<std::vector<OutboxFile>> Client::Outbox() const {
  return Call(*this, "GET", "/v1/outbox", RequestBody::None(),
              [](const json& j) { return List<OutboxFile>(j, "files"); });
}

Status Client::Cancel(const std::string& file_id) const {
  return Do("DELETE", "/v1/files/" + PathEscape(file_id), RequestBody::None(), nullptr);
}

Status Client::Download(const std::string& file_id, int64_t offset, DownloadSink& sink) const {
  detail::Request req{"GET", base_url_ + "/v1/files/" + PathEscape(file_id), {}, nullptr};
  req.headers.push_back("Authorization: Bearer " + token_);
  // Only a positive offset adds a Range header. Offset 1024 gives "Range: bytes=1024-", which asks
  // for the rest of the file.
  if (offset > 0) req.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  DownloadHandler h(sink);
  PV_TRY(http_->Exchange(req, h));
  // An error from Exchange returns first through PV_TRY; a refusal is decoded only after the
  // exchange completed.
  if (!h.accepted()) return decodeAPIError(h.status(), h.refusal()).ToError();
  return Ok();
}

}  // namespace parvelin::client
