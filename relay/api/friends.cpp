// Friends: the list ("GET /v1/friends") and each user's own settings for a friend: tags
// (groups), alias and limits; and unfriending ("DELETE /v1/friends/{id}"), which ends the
// friendship on both sides and cancels the files still waiting between the two.
#include "relay/api/common.h"
#include "relay/api/routes.h"
#include "relay/clock.h"
#include "relay/text_rules.h"

namespace parvelin::relay::api {

namespace {

// The store enforces this cap and answers kTooManyTags when it is reached. The error text in
// EditAnswer spells out 32, so change both together.
constexpr int kMaxTagsPerFriend = 32;
constexpr int64_t kMaxFilesLimit = 10'000;
// The limits error message quotes this maximum as "1 PiB", so keep it in step with this value.
constexpr int64_t kMaxBytesLimit = 1LL << 50;  // 1 PiB

http::Response NotFriend() {
  return ErrorResponse(404, "not_friend", "This person is not (or no longer) your friend.");
}

// A store failure is checked before the outcome is read. Every edit handler funnels through here,
// so each one answers a friend that is missing or already removed with the same 404.
http::Response EditAnswer(const Result<FriendEdit>& r) {
  if (!r) return StoreFailure(r.error());
  switch (*r) {
    case FriendEdit::kOk:
      return NoContent();
    case FriendEdit::kNotFriend:
      return NotFriend();
    case FriendEdit::kTooManyTags:
      return ErrorResponse(400, "too_many_tags", "A friend can be in at most 32 groups.");
  }
  // This is reached only if the store returns a FriendEdit value that the switch does not list,
  // and it is then treated as success.
  return NoContent();
}

http::Response List(Services& s, http::Request& req) {
  auto friends = s.store.Friends(req.user_id);
  if (!friends) return StoreFailure(friends.error());
  Json list = Json::array();
  // An empty friend list still yields {"friends": []}.
  for (const auto& f : *friends) list.push_back(FriendJson(s, f));
  return JsonResponse(200, Json{{"friends", std::move(list)}});
}

http::Response AddTag(Services& s, http::Request& req) {
  const std::string& tag = req.params["tag"];
  // CheckTag returns an empty string for an acceptable tag, or otherwise the reason, which is
  // shown to the user. The check runs before the store is touched.
  if (std::string msg = CheckTag(tag); !msg.empty()) {
    return ErrorResponse(400, "invalid_tag", msg);
  }
  return EditAnswer(s.store.AddTag(req.user_id, req.params["id"], tag, kMaxTagsPerFriend));
}

http::Response RemoveTag(Services& s, http::Request& req) {
  // Removing does not run CheckTag, so the tag goes to the store exactly as it appears in the
  // path.
  return EditAnswer(s.store.RemoveTag(req.user_id, req.params["id"], req.params["tag"]));
}

http::Response SetAlias(Services& s, http::Request& req, const Json& body) {
  std::string msg;
  // On failure, StringField leaves its reason in msg, and that reason becomes the error text.
  auto alias = StringField(body, "alias", &msg);
  if (!alias) return ErrorResponse(400, "invalid_alias", msg);
  // The same msg is reused: empty means CheckAlias accepted the alias.
  if (msg = CheckAlias(*alias); !msg.empty()) return ErrorResponse(400, "invalid_alias", msg);
  return EditAnswer(s.store.SetAlias(req.user_id, req.params["id"], *alias));
}

http::Response ClearAlias(Services& s, http::Request& req) {
  // Clearing goes through SetAlias with an empty alias, so it gets the same not-friend answer as
  // setting one.
  return EditAnswer(s.store.SetAlias(req.user_id, req.params["id"], ""));
}

// Limit reads a whole, non-negative number up to max.
std::optional<int64_t> Limit(const Json& body, const char* key, int64_t max) {
  auto it = body.find(key);
  // A missing key and a value that is not an integer are both rejected.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  // Values above the int64 range arrive as unsigned, so they are compared as uint64 before any
  // cast. For example, 18446744073709551615 is greater than 10000 and is rejected instead of
  // wrapping.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  int64_t v = it->get<int64_t>();
  // With max 10000, a value of 10000 is accepted, while 10001 and -1 both return nullopt.
  if (v < 0 || v > max) return std::nullopt;
  return v;
}

http::Response SetLimits(Services& s, http::Request& req, const Json& body) {
  auto files = Limit(body, "max_files", kMaxFilesLimit);
  auto bytes = Limit(body, "max_bytes", kMaxBytesLimit);
  // Both fields are required, and a bad or missing value in either gives one error that names both
  // ranges.
  if (!files || !bytes) {
    return ErrorResponse(400, "invalid_limits",
                         "The limits must be whole numbers: max_files from 0 to 10000 and "
                         "max_bytes from 0 to 1 PiB.");
  }
  return EditAnswer(s.store.SetLimits(req.user_id, req.params["id"], *files, *bytes));
}

http::Response Unfriend(Services& s, http::Request& req) {
  // The result is a store error, or nothing when the two are not friends, or the ids of the blobs
  // of cancelled files.
  auto freed = s.store.Unfriend(req.user_id, req.params["id"], NowMs());
  if (!freed) return StoreFailure(freed.error());
  if (!*freed) return NotFriend();
  // Blobs are deleted only after the store has ended the friendship. Remove tolerates missing
  // blobs and logs its own failures, so the answer is 204 either way.
  s.blobs.Remove(**freed);
  return NoContent();
}

// Route binds a handler that takes the services, the request and the body.
template <class Fn>
http::Handler Route(Services& s, Fn fn) {
  // The lambda keeps s by reference, which relies on Services outliving the server. The if
  // constexpr passes the body only to handlers that take three arguments, such as SetAlias and
  // SetLimits.
  return Authed(s, [&s, fn](http::Request& req, const Json& body) {
    if constexpr (std::is_invocable_v<Fn, Services&, http::Request&, const Json&>) {
      return fn(s, req, body);
    } else {
      (void)body;
      return fn(s, req);
    }
  });
}

}  // namespace

void AddFriendRoutes(http::Router& router, Services& s) {
  router.Add("GET", "/v1/friends", Route(s, List));
  router.Add("DELETE", "/v1/friends/{id}", Route(s, Unfriend));
  router.Add("PUT", "/v1/friends/{id}/tags/{tag}", Route(s, AddTag), {"tag"});
  router.Add("DELETE", "/v1/friends/{id}/tags/{tag}", Route(s, RemoveTag), {"tag"});
  router.Add("PUT", "/v1/friends/{id}/alias", Route(s, SetAlias));
  router.Add("DELETE", "/v1/friends/{id}/alias", Route(s, ClearAlias));
  router.Add("PUT", "/v1/friends/{id}/limits", Route(s, SetLimits));
}

}  // namespace parvelin::relay::api
