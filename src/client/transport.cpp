/*
 * Runs one HTTP exchange with curl per Exchange call. Easy handles come from a small mutex-guarded
 * pool and go back reset but with their connections, so later requests can reuse them. Exchange
 * sets the handle's options from the Request, feeds a stream body through ReadBody and
 * UploadState, hands the answer's status and body to the AnswerHandler through WriteBody and
 * AnswerState, and then picks one error among the upload's, the handler's and curl's.
 */
#include "client/transport.h"

#include <cstdlib>
#include <optional>
#include <utility>

namespace parvelin::client::detail {
namespace {

constexpr size_t kPoolSize = 8;            // idle handles kept for reuse
constexpr long kConnectTimeoutMs = 30000;  // establishing a connection; no overall limit
constexpr long kReceiveBuffer = 128 * 1024;
constexpr long kSendBuffer = 512 * 1024;

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once per process before any handle exists, whichever thread creates
  // the first Transport.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// UploadState feeds a stream body to curl, exactly `remaining` bytes.
struct UploadState {
  Reader* r = nullptr;
  int64_t remaining = 0;
  int64_t declared = 0;
  std::optional<Error> err;
};

// curl calls this whenever it can send more body; reading is capped at remaining, and returning 0
// at remaining 0 ends the body. A reader that ends early aborts: declared 100, 60 read, then 0
// gives "ended after 60 of 100 bytes". Exceptions are caught so none crosses curl's C callback.
size_t ReadBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<UploadState*>(userdata);
  try {
    size_t cap = size * nitems;
    if (static_cast<uint64_t>(cap) > static_cast<uint64_t>(s->remaining)) {
      cap = static_cast<size_t>(s->remaining);
    }
    if (cap == 0) return 0;
    auto n = s->r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), cap));
    if (!n) {
      s->err = n.error();
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0) {
      s->err = Error("the request body ended after " + std::to_string(s->declared - s->remaining) +
                     " of " + std::to_string(s->declared) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    s->remaining -= static_cast<int64_t>(*n);
    return *n;
  } catch (const std::exception& e) {
    s->err = Error(e.what());
    return CURL_READFUNC_ABORT;
  }
}

// AnswerState carries an answer to its handler.
struct AnswerState {
  CURL* easy = nullptr;
  AnswerHandler* h = nullptr;
  bool begun = false;
  bool stopped = false;
  std::optional<Error> err;

  // Begin reads the status code from the handle and gives it to the handler once, on the first
  // body chunk or, when no body arrived, after the transfer.
  bool Begin() {
    begun = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (auto st = h->Begin(static_cast<int>(code)); !st) {
      err = st.error();
      return false;
    }
    return true;
  }
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<AnswerState*>(userdata);
  size_t total = size * nmemb;
  try {
    // Returning anything but total makes curl stop the transfer with a write error, which Exchange
    // then sets aside in favour of err or stopped.
    if (!s->begun && !s->Begin()) return 0;
    auto more = s->h->Body(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), total));
    if (!more) {
      s->err = more.error();
      return 0;
    }
    if (!*more) {
      s->stopped = true;
      return 0;
    }
    return total;
  } catch (const std::exception& e) {
    s->err = Error(e.what());
    return 0;
  }
}

bool MethodSendsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// CertificateError is the user's text for a relay certificate that could not be verified, or
// nullopt when rc is about something else.
std::optional<Error> CertificateError(CURLcode rc, const std::string& curl_text,
                                      const std::string& ca_file) {
  constexpr std::string_view kPrefix = "The relay's certificate isn't trusted: ";
  if (rc == CURLE_SSL_CACERT_BADFILE) {
    std::string bundle = ca_file.empty()
                             ? "the system's CA bundle"
                             : "the CA bundle " + ca_file + " named by PARVELIN_CA_FILE";
    return Error(std::string(kPrefix) + bundle + " cannot be used (" + curl_text + ")");
  }
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
  std::string reason = curl_text;
  // The reason loses curl's generic prefixes, so "SSL certificate problem: X" is shown after
  // kPrefix as just X.
  for (std::string_view noise : {"SSL certificate problem: ", "SSL: "}) {
    if (reason.rfind(noise, 0) == 0) reason.erase(0, noise.size());
  }
  return Error(std::string(kPrefix) + reason);
}

}  // namespace

Transport::Transport() {
  GlobalInit();
  if (const char* ca = std::getenv("PARVELIN_CA_FILE"); ca != nullptr) ca_file_ = ca;
}
Transport::~Transport() = default;

Result<Transport::Easy> Transport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Easy e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  Easy e(curl_easy_init());
  if (!e) return Error("cannot start an HTTP request (curl_easy_init failed)");
  return e;
}

// Release runs on every path out of Exchange once a handle was acquired; the reset drops the
// per-request options and the pointers to Exchange's locals.
void Transport::Release(Easy e) {
  curl_easy_reset(e.get());  // keeps the handle's open connections and caches
  std::lock_guard lock(mu_);
  if (idle_.size() < kPoolSize) idle_.push_back(std::move(e));
}

Status Transport::Exchange(const Request& req, AnswerHandler& h, Exchanged* how) {
  const std::string where = std::string(req.method) + " " + req.url;
  auto acquired = Acquire();
  if (!acquired) return acquired.error();
  Easy easy = std::move(*acquired);
  CURL* c = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its connect timeout, which matters when requests run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  if (!ca_file_.empty()) {  // a private relay's own CA, instead of the system's
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    // Clearing CAPATH leaves the named file as the only source of trusted CAs.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  AnswerState answer;
  answer.easy = c;
  answer.h = &h;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  std::vector<std::string> headers = req.headers;

  UploadState upload;
  static const RequestBody kNone;
  const RequestBody& body = req.body ? *req.body : kNone;
  const std::string method(req.method);
  switch (body.kind) {
    case RequestBody::Kind::kNone:
      headers.emplace_back("Expect:");
      if (MethodSendsBody(method)) {
        // An empty body with "Content-Length: 0" and without curl's default form type.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        headers.emplace_back("Content-Type:");
      }
      break;
    case RequestBody::Kind::kJSON:
      headers.emplace_back("Expect:");  // sent at once, without waiting for "100 Continue"
      // curl does not copy POSTFIELDS, so body.json must stay alive until curl_easy_perform
      // returns; it does, as part of req.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.json.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.json.size()));
      headers.emplace_back("Content-Type: application/json");
      break;
    case RequestBody::Kind::kStream:
      // An upload asks first and waits for "100 Continue", so that a refusal (not a friend, too
      // large, quota) arrives before any of the body is sent. Small JSON bodies go at once.
      headers.emplace_back("Expect: 100-continue");
      upload.r = body.stream;
      upload.remaining = upload.declared = body.length > 0 ? body.length : 0;
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.declared));
      break;
  }
  // curl's own method is GET by default, POST once POSTFIELDS is set and PUT with UPLOAD, so a
  // custom method is named only when it differs: PATCH, DELETE, POST with a stream, PUT with JSON
  // or no body.
  if (method != "GET" && !(method == "POST" && body.kind != RequestBody::Kind::kStream) &&
      !(method == "PUT" && body.kind == RequestBody::Kind::kStream)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist list;
  for (const std::string& line : headers) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      Release(std::move(easy));
      return Error(where + ": out of memory");
    }
    (void)list.release();
    list.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);

  std::optional<Error> result;
  // The upload's or the handler's own error explains the abort curl then reports, so it wins; a
  // handler that stopped on purpose turns the aborted transfer into a success.
  if (upload.err) {
    result = Error::Wrap(where + ": ", *upload.err);
  } else if (answer.err) {
    result = *answer.err;
  } else if (answer.stopped) {
    // The handler had what it wanted; the rest of the body was left unread.
  } else if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    result = CertificateError(rc, text, ca_file_);
    if (!result) result = Error(where + ": " + text);
  } else if (!answer.begun && !answer.Begin()) {
    result = *answer.err;
  }
  if (how) how->answered = answer.begun;
  Release(std::move(easy));
  if (result) return *result;
  return Ok();
}

}  // namespace parvelin::client::detail
