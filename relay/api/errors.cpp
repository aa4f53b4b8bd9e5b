#include "relay/api/errors.h"

#include "base/json.h"
#include "relay/log.h"

namespace parvelin::relay::api {

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = DumpLossy(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response NoContent() {
  http::Response r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

http::Response ErrorResponse(int status, const std::string& code, const std::string& message) {
  Json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return JsonResponse(status, body);
}

http::Response InternalError(const std::string& cause) {
  LogLine("error: " + cause);
  return ErrorResponse(500, "internal_error",
                       "The relay ran into an internal problem. Please try again later.");
}

}  // namespace parvelin::relay::api
