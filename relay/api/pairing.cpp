// Pairing: creating a code ("POST /v1/pairings"), redeeming one ("POST /v1/pairings/redeem")
// and the creator's long-poll wait ("POST /v1/pairings/wait"), which parks the request until
// the code is redeemed or the wait period ends (then 204).
#include <algorithm>
#include <chrono>

#include "relay/api/common.h"
#include "relay/api/routes.h"
#include "relay/clock.h"
#include "relay/secrets.h"

namespace parvelin::relay::api {

namespace {

// The store receives this as its cap on codes an account may have open at once.
constexpr int kLiveCodesPerAccount = 5;

http::Response CreateCode(Services& s, http::Request& req) {
  int64_t now = NowMs();
  // The expiry is fixed once, before the loop, so every attempt asks for the same times.
  int64_t expires = now + s.config.pairing_code_ttl_ms;
  // A false result from CreatePairing draws a fresh code and tries again, while a store error
  // stops at once. After 8 false results the request gets a 500.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string code = NewPairingCode();
    auto created = s.store.CreatePairing(code, req.user_id, now, expires, kLiveCodesPerAccount);
    if (!created) return StoreFailure(created.error());
    if (*created) {
      return JsonResponse(201, Json{{"code", code}, {"expires_at", Rfc3339(expires)}});
    }
  }
  return InternalError("no free pairing code after 8 attempts");
}

http::Response Redeem(Services& s, http::Request& req, const Json& body) {
  std::string msg;
  auto typed = StringField(body, "code", &msg);
  if (!typed) return ErrorResponse(400, "invalid_code", msg);
  // A text that cannot be a code looks up nothing and counts as a wrong code.
  std::string code = NormalizePairingCode(*typed);
  int64_t now = NowMs();
  // Attempts are counted from `since` onward. For example, with a 600000 ms window and now =
  // 1000000, only attempts at or after 400000 count.
  int64_t since = now - s.config.redeem_window_ms;
  // Two allowances with the same cap are used, one keyed by account and one by client address. The
  // store answers kBlocked when either of them is used up.
  Allowance per_account{req.user_id, since, s.config.redeem_attempts};
  Allowance per_address{req.client_ip, since, s.config.redeem_attempts};
  // The new friendship starts with the configured default file and byte limits.
  auto r = s.store.RedeemPairing(code, req.user_id, now, s.config.default_max_files,
                                 s.config.default_max_bytes, per_account, per_address);
  if (!r) return StoreFailure(r.error());
  switch (r->outcome) {
    case RedeemOutcome::kBlocked:
      return ErrorResponse(429, "too_many_attempts",
                           "Too many wrong pairing codes. Please wait a few minutes and try "
                           "again.");
    case RedeemOutcome::kUnknown:
      return ErrorResponse(404, "unknown_code",
                           "This pairing code is not valid. Check it and try again.");
    case RedeemOutcome::kExpired:
      return ErrorResponse(410, "code_expired",
                           "This pairing code has expired. Ask your friend for a new one.");
    case RedeemOutcome::kUsed:
      return ErrorResponse(410, "code_used",
                           "This pairing code was already used. Ask your friend for a new one.");
    case RedeemOutcome::kOwnCode:
      return ErrorResponse(400, "own_code",
                           "This is your own pairing code: your friend types it in on their "
                           "device.");
    case RedeemOutcome::kOk:
      break;
  }
  // This runs only after a successful redemption. It wakes the creator's parked wait, which then
  // reads the code's state from the store on its own.
  s.waits.Notify(code);
  return JsonResponse(200, Json{{"friend", FriendJson(s, r->inviter)}});
}

// WaitExchange answers the creator's wait. Each time it runs it looks at the code again, so a
// wake-up for any reason (redemption, end of the wait period, shutdown) gives the right answer.
class WaitExchange final : public JsonExchange {
 public:
  WaitExchange(Services& s, http::Request& req) : JsonExchange(req), s_(s) {}
  // The parked entry is dropped when the exchange finishes, so a later Notify for the code no
  // longer reaches it.
  void Done(bool) override {
    if (parked_id_ != 0) s_.waits.Forget(parked_id_);
  }

 protected:
  std::optional<http::Response> Answer(http::Request& req, const Json& body,
                                       http::Pending& pending) override {
    // Only the first run parses the body, because code_ is empty until then. until_ is set once,
    // so later wake-ups cannot stretch the wait.
    if (code_.empty()) {
      std::string msg;
      auto typed = StringField(body, "code", &msg);
      if (!typed) return ErrorResponse(400, "invalid_code", msg);
      code_ = NormalizePairingCode(*typed);
      // Text that normalizes to nothing is answered as an unknown code without a store lookup.
      if (code_.empty()) return NotYours();
      until_ = Scheduler::Clock::now() + std::chrono::milliseconds(s_.config.pairing_wait_ms);
    }
    std::optional<http::Response> answer;
    // Park is handed this check, and when the check settles it, kDecided returns the answer that
    // Look left in `answer`.
    auto decided = [&]() -> bool {
      answer = Look(req);
      return answer.has_value();
    };
    // Any earlier entry is forgotten before parking again, so each exchange holds at most one
    // entry.
    if (parked_id_ != 0) s_.waits.Forget(parked_id_);
    parked_id_ = 0;
    auto until = until_;
    // Once Look has learned the expiry, the deadline is cut to just after it, so Look can then
    // answer code_expired. For example, with until_ 30 s away and expiry 5000 ms from now, until
    // becomes now + 5001 ms. The max with 0 keeps a past expiry from yielding a negative duration.
    if (expires_at_ > 0) {
      until = std::min(until, Scheduler::Clock::now() + std::chrono::milliseconds(std::max<int64_t>(
                                                            0, expires_at_ - NowMs() + 1)));
    }
    switch (s_.waits.Park(code_, &pending, until, decided, &parked_id_)) {
      case PairingWaits::Parked::kDecided:
        return answer;
      case PairingWaits::Parked::kParked:
        // nullopt leaves the request open, and it is answered when a wake-up calls Answer again.
        return std::nullopt;
      case PairingWaits::Parked::kTimedOut:
      case PairingWaits::Parked::kShuttingDown:
        break;
    }
    return NoContent();
  }

 private:
  static http::Response NotYours() {
    return ErrorResponse(404, "unknown_code", "This device has no such pairing code.");
  }

  // Look returns the answer when the code's fate is known, nothing while it is still open.
  std::optional<http::Response> Look(const http::Request& req) {
    auto p = s_.store.GetPairing(code_);
    if (!p) return StoreFailure(p.error());
    // A missing code and another account's code get the same 404.
    if (!*p || (*p)->owner != req.user_id) return NotYours();
    expires_at_ = (*p)->expires_at;
    if (!(*p)->redeemed_by.empty()) {
      // A redeemed code whose friendship has ended since then is answered as used.
      auto f = s_.store.Friend(req.user_id, (*p)->redeemed_by);
      if (!f) return StoreFailure(f.error());
      if (!*f) {
        return ErrorResponse(410, "code_used", "This pairing code was already used.");
      }
      return JsonResponse(200, Json{{"friend", FriendJson(s_, **f)}});
    }
    if ((*p)->expires_at <= NowMs()) {
      return ErrorResponse(410, "code_expired",
                           "This pairing code has expired. Show a new one to your friend.");
    }
    // An open, unexpired code gives no answer, so the wait goes on.
    return std::nullopt;
  }

  Services& s_;
  std::string code_;
  Scheduler::Clock::time_point until_{};
  int64_t expires_at_ = 0;
  // 0 means not parked.
  uint64_t parked_id_ = 0;
};

}  // namespace

void AddPairingRoutes(http::Router& router, Services& s) {
  router.Add("POST", "/v1/pairings",
             Authed(s, [&s](http::Request& req, const Json&) { return CreateCode(s, req); }));
  router.Add("POST", "/v1/pairings/redeem", Authed(s, [&s](http::Request& req, const Json& body) {
               return Redeem(s, req, body);
             }));
  router.Add("POST", "/v1/pairings/wait",
             AuthedExchange(s, [&s](http::Request& req) -> http::Begun {
               // A declared body over kMaxJsonBody is refused with 413 before any exchange is
               // created. A request without a length passes this check.
               if (req.content_length && *req.content_length > kMaxJsonBody) {
                 return ErrorResponse(413, "body_too_large", "The request body is too large.");
               }
               return std::make_unique<WaitExchange>(s, req);
             }));
}

}  // namespace parvelin::relay::api
