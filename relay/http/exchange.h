// Exchange is one HTTP request as the relay's handlers see it: the parsed Request, the body
// arriving in chunks, and the Response. A handler answers at once from the request line and
// headers (so a refused upload is never read), or returns an Exchange that takes the body and
// answers when it is complete. An Exchange may also park its connection without holding a
// thread (a pairing wait, an upload being flushed to disk): Finish returns nothing and the
// exchange arranges for Pending::Wake to be called later from any thread, after which Finish
// runs again on the connection's event loop. The same holds midway through the body
// (BodyBusy): reading resumes once woken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/io.h"

namespace parvelin::relay::http {

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A file body: `length` bytes of `file` from `offset` (sent with sendfile where possible),
  // or `length` bytes pulled from `stream` as the socket takes them.
  std::optional<File> file;
  std::unique_ptr<Reader> stream;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Request is what the handlers read. Header lookups are case-insensitive.
class Request {
 public:
  std::string method;
  std::string path;                           // as received, without the query
  std::vector<std::string> segments;          // path segments, percent-decoded
  std::map<std::string, std::string> params;  // named path segments of the matched route
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded
  std::string client_ip;                   // X-Forwarded-For's when from a trusted proxy
  std::optional<uint64_t> content_length;  // absent when not declared
  bool chunked = false;
  std::string user_id;   // set once authenticated
  std::string log_path;  // path for the access log (secrets hidden)

  // Header returns the first header of that name.
  std::optional<std::string_view> Header(const char* name) const;
  // Query returns the first query value of that name.
  std::optional<std::string> QueryValue(std::string_view name) const;

  // Set by the server: its connection, used by Header.
  const void* connection = nullptr;
};

// Pending wakes a parked exchange. Wake may be called from any thread, any number of times;
// every call after which the exchange is parked again makes Finish run once more.
class Pending {
 public:
  virtual ~Pending() = default;
  virtual void Wake() = 0;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Body takes the next chunk of the request body (never called after Finish).
  virtual void Body(std::span<const uint8_t> data) = 0;
  // BodyBusy is asked after each Body: true while the exchange is busy with what it took (say,
  // a part going up to an object store on a worker). The connection then reads no more of the
  // body, and holds no thread, until `pending` is woken. `pending` stays valid until Done.
  virtual bool BodyBusy(Pending& pending) {
    (void)pending;
    return false;
  }
  // Finish answers once the body is complete, or returns nothing to park the connection until
  // `pending` is woken; `pending` stays valid until Done.
  virtual std::optional<Response> Finish(Pending& pending) = 0;
  // Done ends the exchange: `sent` is true when the whole response reached the socket.
  virtual void Done(bool sent) { (void)sent; }
};

// Begun is a handler's first answer: a response now, or the exchange that will answer.
using Begun = std::variant<Response, std::unique_ptr<Exchange>>;

}  // namespace parvelin::relay::http
