/*
 * decodeAPIError turns a refused answer into an APIError. It takes the code and message from the
 * JSON envelope when that envelope is well formed, and uses the trimmed body otherwise. Text and
 * ToError present the result.
 */
#include "client/apierror.h"

#include <nlohmann/json.hpp>

namespace parvelin::client {

std::string APIError::Text() const {
  return "server: " + Message + " (" + Code + ", HTTP " + std::to_string(Status) + ")";
}

Error APIError::ToError() const { return Error::WithDetail(*this, Text()); }

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

APIError decodeAPIError(int status, std::string_view body) {
  if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody);
  APIError e;
  e.Status = status;
  // Parsing without exceptions yields a discarded value for bad or cut-off JSON. That value is not
  // an object, so such bodies take the fallback.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_object()) {
      auto code = err->find("code");
      auto msg = err->find("message");
      // A message of any other type, such as a number, rejects the whole envelope.
      bool msg_ok = msg == err->end() || msg->is_null() || msg->is_string();
      if (msg_ok && code != err->end() && code->is_string() &&
          !code->get_ref<const std::string&>().empty()) {
        e.Code = code->get<std::string>();
        if (msg != err->end() && msg->is_string()) e.Message = msg->get<std::string>();
        return e;
      }
    }
  }
  e.Code = "http_error";
  e.Message = std::string(Trim(body));
  return e;
}

}  // namespace parvelin::client
