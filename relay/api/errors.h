// Errors builds the relay's answers: JSON bodies and the error envelope
// {"error":{"code":...,"message":...}} whose message is written for the person who will read
// it in the app.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "relay/http/exchange.h"

namespace parvelin::relay::api {

using Json = nlohmann::ordered_json;

// JsonResponse answers with a compact JSON body.
http::Response JsonResponse(int status, const Json& body);

// NoContent answers 204 without a body.
http::Response NoContent();

// ErrorResponse answers with the error envelope.
http::Response ErrorResponse(int status, const std::string& code, const std::string& message);

// InternalError logs the cause on standard error and answers 500 with a message that does not
// reveal it.
http::Response InternalError(const std::string& cause);

// StoreFailure answers a failed operation: 503 with Retry-After when the records or the stored
// files cannot be reached for the moment (the client tries again later), else as InternalError.
// Either way the cause is logged after `context`.
http::Response StoreFailure(const Error& err, const std::string& context = "");

}  // namespace parvelin::relay::api
