// Common holds what most handlers do first: check the bearer token, take a small JSON body,
// and write a friend record.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "relay/api/errors.h"
#include "relay/api/services.h"
#include "relay/http/router.h"

namespace parvelin::relay::api {

inline constexpr size_t kMaxJsonBody = 64 * 1024;

// BearerHash is the hash of the request's "Authorization: Bearer TOKEN"; nothing when the
// header is missing or malformed. Unauthorized is the 401 answer to a request without a known
// token; SignedIn records the account a token named (req.user_id, and seen online).
std::optional<TokenHash> BearerHash(const http::Request& req);
http::Response Unauthorized();
void SignedIn(Services& s, http::Request& req, const User& user);

// Authenticate checks "Authorization: Bearer TOKEN" and sets req.user_id; otherwise it returns
// the 401 answer. A known caller is marked as seen (online).
std::optional<http::Response> Authenticate(Services& s, http::Request& req);

// JsonExchange collects a JSON body of at most kMaxJsonBody bytes (an empty body reads as
// {}) and hands the parsed object to Answer; a body that is too large or not a JSON object
// is refused before Answer runs.
class JsonExchange : public http::Exchange {
 public:
  explicit JsonExchange(http::Request& req) : req_(req) {}
  void Body(std::span<const uint8_t> data) override;
  std::optional<http::Response> Finish(http::Pending& pending) override;

 protected:
  // Answer may return nothing to park the exchange (see http::Exchange).
  virtual std::optional<http::Response> Answer(http::Request& req, const Json& body,
                                               http::Pending& pending) = 0;

 private:
  http::Request& req_;
  std::string body_;
  bool too_large_ = false;
  bool parsed_ = false;
  Json json_;
};

using JsonHandler = std::function<http::Response(http::Request& req, const Json& body)>;

// Authed makes a route handler that authenticates, takes a JSON body and answers with fn.
http::Handler Authed(Services& s, JsonHandler fn);
// Public is Authed without the token check (registration).
http::Handler Public(Services& s, JsonHandler fn);
// Exchanged makes a route handler that authenticates and then starts its own exchange.
http::Handler AuthedExchange(Services& s, std::function<http::Begun(http::Request& req)> begin);

// StringField reads body[key] as a string; a message for the user when it is missing or not
// a string.
std::optional<std::string> StringField(const Json& body, const char* key, std::string* refusal);

// FriendJson writes a friend as the API does.
Json FriendJson(Services& s, const FriendView& f);

// ValidId is true for texts shaped like the relay's identifiers.
bool ValidId(const std::string& id);

}  // namespace parvelin::relay::api
