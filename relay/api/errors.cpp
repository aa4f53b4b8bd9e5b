#include "relay/api/errors.h"

#include <unistd.h>

#include "relay/clock.h"

namespace parvelin::relay::api {

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  std::string line = UtcStamp(NowMs()) + " error: " + cause + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return ErrorResponse(500, "internal_error",
                       "The relay ran into an internal problem. Please try again later.");
}

}  // namespace parvelin::relay::api
