/*
 * Builds every answer the relay sends: errors go through ErrorResponse into JsonResponse's
 * compact, uncached body. Storage failures are split into 503 with Retry-After when storage is
 * unreachable for now, and 500 otherwise.
 */
#include "relay/api/errors.h"

#include "base/json.h"
#include "relay/log.h"
#include "relay/store/unavailable.h"

namespace parvelin::relay::api {

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = DumpLossy(body);
  // Every JSON answer, error bodies included, is marked as not to be cached.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response NoContent() {
  http::Response r;
  r.status = 204;
  // Clearing content_type leaves the 204 without a Content-Type header.
  r.content_type.clear();
  return r;
}

http::Response ErrorResponse(int status, const std::string& code, const std::string& message) {
  Json body;
  // Indexing a null Json creates the nested "error" object.
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return JsonResponse(status, body);
}

http::Response InternalError(const std::string& cause) {
  LogLine("error: " + cause);
  return ErrorResponse(500, "internal_error",
                       "The relay ran into an internal problem. Please try again later.");
}

http::Response StoreFailure(const Error& err, const std::string& context) {
  // The context goes before the error text in the log, for example "storing an upload: " followed
  // by the store's text.
  if (!IsUnavailable(err)) return InternalError(context + err.Text());
  LogLine("error: unavailable: " + context + err.Text());
  http::Response r = ErrorResponse(503, "unavailable",
                                   "The relay cannot reach its storage right now. Please try "
                                   "again in a moment.");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

}  // namespace parvelin::relay::api
