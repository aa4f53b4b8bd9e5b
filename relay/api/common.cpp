/*
 * Wraps route handlers so each request is authenticated by looking up the hash of its bearer
 * token, refused early when its declared Content-Length exceeds kMaxJsonBody, and otherwise read
 * by a JsonExchange. That exchange gathers the body chunk by chunk, parses it once in Finish and
 * passes the object to Answer. FnExchange plugs a plain JsonHandler into that path. The remaining
 * helpers read string fields, write friend records and check identifier shape.
 */
#include "relay/api/common.h"

#include "relay/secrets.h"

namespace parvelin::relay::api {

http::Response Unauthorized() {
  http::Response r =
      ErrorResponse(401, "unauthorized",
                    "This device is not signed in to the relay (its token is missing or unknown).");
  // Clients use this header to tell that the 401 expects a bearer token.
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

std::optional<TokenHash> BearerHash(const http::Request& req) {
  auto header = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix match is case-sensitive, and "Bearer " with nothing after it counts as missing,
  // because the size must exceed the prefix.
  if (!header || header->size() <= kBearer.size() || header->substr(0, kBearer.size()) != kBearer) {
    return std::nullopt;
  }
  std::string_view token = header->substr(kBearer.size());
  // A token over 256 bytes is treated like a missing one and is never hashed.
  if (token.size() > 256) return std::nullopt;
  return HashToken(token);
}

void SignedIn(Services& s, http::Request& req, const User& user) {
  req.user_id = user.id;
  // Online status in FriendJson reads from the same presence record.
  s.presence.Seen(req.user_id);
}

namespace {

class FnExchange final : public JsonExchange {
 public:
  // The wrapped JsonHandler always returns a response, so this exchange never parks.
  FnExchange(http::Request& req, JsonHandler fn) : JsonExchange(req), fn_(std::move(fn)) {}

 protected:
  std::optional<http::Response> Answer(http::Request& req, const Json& body,
                                       http::Pending&) override {
    return fn_(req, body);
  }

 private:
  JsonHandler fn_;
};

std::optional<http::Response> TooLarge(const http::Request& req) {
  // Only a declared length is checked here; a chunked body or one without Content-Length is caught
  // later by the running count in Body.
  if (req.content_length && *req.content_length > kMaxJsonBody) {
    return ErrorResponse(413, "body_too_large", "The request body is too large.");
  }
  return std::nullopt;
}

}  // namespace

std::optional<http::Response> Authenticate(Services& s, http::Request& req) {
  auto token = BearerHash(req);
  if (!token) return Unauthorized();
  auto user = s.store.UserByToken(*token);
  if (!user) return StoreFailure(user.error());
  // A store error gives 500 or 503, while a token the store does not know gives 401.
  if (!*user) return Unauthorized();
  SignedIn(s, req, **user);
  return std::nullopt;
}

void JsonExchange::Body(std::span<const uint8_t> data) {
  // After overflow, later chunks are dropped, and the buffer is cleared so the memory is freed.
  // For example, 60 KiB followed by an 8 KiB chunk makes 68 KiB, which is over 64 KiB, so the body
  // is refused with 413 in Finish.
  if (too_large_) return;
  if (body_.size() + data.size() > kMaxJsonBody) {
    too_large_ = true;
    body_.clear();
    return;
  }
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
}

std::optional<http::Response> JsonExchange::Finish(http::Pending& pending) {
  // Finish can run again after Answer parks, so the body is parsed only once and json_ is kept for
  // the later calls.
  if (!parsed_) {
    if (too_large_) return ErrorResponse(413, "body_too_large", "The request body is too large.");
    // A body that is empty or only whitespace reads as {}, so requests without a body still reach
    // Answer.
    if (body_.find_first_not_of(" \t\r\n") == std::string::npos) {
      json_ = Json::object();
    } else {
      // With exceptions turned off, a parse error yields a discarded value instead of throwing.
      json_ = Json::parse(body_, nullptr, false);
      if (json_.is_discarded() || !json_.is_object()) {
        return ErrorResponse(400, "invalid_json", "The request body is not a valid JSON object.");
      }
    }
    parsed_ = true;
    body_.clear();
  }
  return Answer(req_, json_, pending);
}

http::Handler Authed(Services& s, JsonHandler fn) {
  // Services is captured by reference and must outlive the router. Authentication runs before the
  // size check, so a caller without a token gets 401 rather than 413.
  return [&s, fn](http::Request& req) -> http::Begun {
    if (auto refusal = Authenticate(s, req)) return std::move(*refusal);
    if (auto refusal = TooLarge(req)) return std::move(*refusal);
    return std::make_unique<FnExchange>(req, fn);
  };
}

http::Handler Public(Services&, JsonHandler fn) {
  return [fn](http::Request& req) -> http::Begun {
    if (auto refusal = TooLarge(req)) return std::move(*refusal);
    return std::make_unique<FnExchange>(req, fn);
  };
}

// No body-size check is done here, because begin starts its own exchange and reads the body
// itself.
http::Handler AuthedExchange(Services& s, std::function<http::Begun(http::Request& req)> begin) {
  return [&s, begin](http::Request& req) -> http::Begun {
    if (auto refusal = Authenticate(s, req)) return std::move(*refusal);
    return begin(req);
  };
}

std::optional<std::string> StringField(const Json& body, const char* key, std::string* refusal) {
  auto it = body.find(key);
  // A field that is present but is not a string, such as a number or null, gets the same message
  // as a missing one.
  if (it == body.end() || !it->is_string()) {
    *refusal = std::string("The request needs the text field \"") + key + "\".";
    return std::nullopt;
  }
  return it->get<std::string>();
}

Json FriendJson(Services& s, const FriendView& f) {
  Json j;
  j["id"] = f.id;
  j["name"] = f.name;
  j["pubkey"] = f.pubkey;
  j["online"] = s.presence.Online(f.id);
  j["tags"] = f.tags;
  // An empty alias is left out of the JSON instead of being written as "".
  if (!f.alias.empty()) j["alias"] = f.alias;
  j["max_files"] = f.max_files;
  j["max_bytes"] = f.max_bytes;
  return j;
}

bool ValidId(const std::string& id) {
  // Accepts 1 to 64 characters from A-Z, a-z, 0-9, '-' and '_'.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace parvelin::relay::api
