// Accounts: registration ("POST /v1/users", the only endpoint without a token) and renaming
// ("PATCH /v1/users/me").
#include "relay/age_key.h"
#include "relay/api/common.h"
#include "relay/api/routes.h"
#include "relay/clock.h"
#include "relay/text_rules.h"

namespace parvelin::relay::api {

namespace {

// RecordedName applies the display-name rules; on refusal it fills *refusal.
std::optional<std::string> RecordedName(const Json& body, std::optional<http::Response>* refusal) {
  std::string msg;
  auto name = StringField(body, "name", &msg);
  if (!name) {
    *refusal = ErrorResponse(400, "invalid_name", msg);
    return std::nullopt;
  }
  // The stored name is the cleaned text, not the raw field, and the message from a TextRefusal
  // reaches the user unchanged.
  auto cleaned = CleanDisplayName(*name);
  if (auto* r = std::get_if<TextRefusal>(&cleaned)) {
    *refusal = ErrorResponse(400, "invalid_name", r->message);
    return std::nullopt;
  }
  return std::get<std::string>(cleaned);
}

http::Response Register(Services& s, http::Request& req, const Json& body) {
  std::optional<http::Response> refusal;
  auto name = RecordedName(body, &refusal);
  // RecordedName fills refusal each time it returns nothing, so this dereference has a value.
  if (!name) return std::move(*refusal);
  std::string msg;
  auto pubkey = StringField(body, "pubkey", &msg);
  if (!pubkey) return ErrorResponse(400, "invalid_pubkey", msg);
  // Only the lower-case form is kept, so one key always appears as one text, and a mixed-case key
  // is refused.
  auto canonical = CanonicalAgeRecipient(*pubkey);
  if (!canonical) {
    return ErrorResponse(400, "invalid_pubkey",
                         "The public key is not a valid age X25519 recipient (age1...), or it "
                         "is one no file can be encrypted for.");
  }
  User user{NewId(), *name, *canonical};
  // The plain token appears only in the 201 answer. The store keeps its hash, which Authenticate
  // later matches through BearerHash and UserByToken.
  std::string token = NewToken();
  int64_t now = NowMs();
  // The allowance covers registrations from this client address since now minus
  // kRegistrationWindowMs, up to registrations_per_address; CreateUser gets it together with the
  // new user.
  Allowance per_address{req.client_ip, now - kRegistrationWindowMs,
                        s.config.registrations_per_address};
  auto created = s.store.CreateUser(user, HashToken(token), now, per_address);
  if (!created) return StoreFailure(created.error());
  // When CreateUser succeeds but returns false, the per-address allowance was used up and no
  // account was made.
  if (!*created) {
    return ErrorResponse(429, "too_many_registrations",
                         "Too many new accounts were made from your network recently. Please "
                         "try again in an hour.");
  }
  return JsonResponse(201, Json{{"user_id", user.id}, {"name", user.name}, {"token", token}});
}

http::Response Rename(Services& s, http::Request& req, const Json& body) {
  std::optional<http::Response> refusal;
  auto name = RecordedName(body, &refusal);
  if (!name) return std::move(*refusal);
  // req.user_id was set by Authenticate inside Authed before this runs.
  if (Status st = s.store.RenameUser(req.user_id, *name); !st) {
    return StoreFailure(st.error());
  }
  return JsonResponse(200, Json{{"name", *name}});
}

}  // namespace

void AddAccountRoutes(http::Router& router, Services& s) {
  // Public checks only the declared body size, so anyone can register without a token.
  router.Add("POST", "/v1/users", Public(s, [&s](http::Request& req, const Json& body) {
               return Register(s, req, body);
             }));
  router.Add("PATCH", "/v1/users/me", Authed(s, [&s](http::Request& req, const Json& body) {
               return Rename(s, req, body);
             }));
}

}  // namespace parvelin::relay::api
