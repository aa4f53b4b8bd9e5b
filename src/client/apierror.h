// APIError is the relay's refusal of a request: the answer's HTTP status and the reason from the
// JSON error envelope {"error": {"code": "...", "message": "..."}}. An error that carries it is an
// Error with the APIError as detail, so callers find it with err.Find<client::APIError>() however
// deeply it was wrapped (the download loop stops retrying on it, the agent shows Message).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parvelin::client {

struct APIError {
  int Status = 0;       // the answer's status code, always from the status line
  std::string Code;     // the envelope's code, or "http_error" without an envelope
  std::string Message;  // the envelope's message, or the trimmed body text

  // Text is "server: MESSAGE (CODE, HTTP STATUS)".
  std::string Text() const;
  // ToError makes the Error that carries this record as its detail, with Text() as its text.
  Error ToError() const;

  friend bool operator==(const APIError&, const APIError&) = default;
};

// kMaxErrorBody is how much of a refusal's body is read: 1 MiB; the rest is never looked at.
inline constexpr size_t kMaxErrorBody = 1 << 20;

// decodeAPIError judges an answer of status `status` (400 or more, or any status the download
// does not accept) by the first kMaxErrorBody bytes of its body. It always returns an APIError:
// the envelope's code and message when the body is an envelope with a non-empty code, otherwise
// code "http_error" and the body's text with white space trimmed from both ends.
APIError decodeAPIError(int status, std::string_view body);

}  // namespace parvelin::client
