// Transport is the HTTP client under Client (internal to this package): libcurl easy handles
// kept in a small pool, so that concurrent requests each get their own handle and later requests
// reuse the connections a handle keeps open. Exchange runs one request on the calling thread.
// HTTPS certificates are checked against the system's CAs or, when PARVELIN_CA_FILE names a PEM
// file (read when the Transport is made), against that bundle alone.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/client.h"

namespace parvelin::client::detail {

// AnswerHandler receives one answer: Begin with the final status before any body byte (also for
// an empty body), then the body in pieces. Body returns false to stop reading quietly (the rest
// is not wanted); an error from either ends the exchange with that error.
class AnswerHandler {
 public:
  virtual ~AnswerHandler() = default;
  virtual Status Begin(int status) = 0;
  virtual Result<bool> Body(std::span<const uint8_t> data) = 0;
};

struct Request {
  std::string_view method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const RequestBody* body = nullptr;
};

// Exchanged tells how far an exchange got.
struct Exchanged {
  bool answered = false;  // Begin was called (an answer's status arrived)
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Exchange sends req and feeds the answer to h. Errors: the handler's own error (unchanged);
  // the body stream's read error, wrapped as "METHOD URL: %w"; a certificate that cannot be
  // trusted, "The relay's certificate isn't trusted: " and the reason; any other transport
  // failure "METHOD URL: curl's text". `how` (optional) tells whether an answer arrived.
  Status Exchange(const Request& req, AnswerHandler& h, Exchanged* how = nullptr);

 private:
  struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  using Easy = std::unique_ptr<CURL, EasyFree>;

  Result<Easy> Acquire();
  void Release(Easy e);

  std::string ca_file_;  // PARVELIN_CA_FILE; empty: the system's CAs
  std::mutex mu_;
  std::vector<Easy> idle_;  // guarded by mu_
};

}  // namespace parvelin::client::detail
