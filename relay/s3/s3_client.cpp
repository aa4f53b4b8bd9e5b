/*
 * Talks to an S3-compatible object store through libcurl, signing each request with SigV4 and
 * reusing easy handles from a small pool. Each operation fills a Request, and perform takes a
 * handle. setup sets the URL, headers and callbacks, which all point at that Request. curl then
 * runs, and finish turns the curl code, the callback errors and the HTTP status into a Result.
 * Upload buffers written bytes up to the part size, sending one PUT for a small object or a
 * multipart upload once a full part is buffered. RangeReader drives one GET through a multi handle
 * so that callers read the body piece by piece.
 */
#include "relay/s3/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace parvelin::relay::s3 {

namespace {

// 64 KiB: the default cap on how much of an answer not streamed elsewhere is kept in memory.
constexpr size_t kMaxErrorBody = 64 << 10;

// Create holds a function-local static of this, so curl_global_init runs once, on the first
// Create, under C++'s thread-safe static initialisation.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// ValidKey accepts keys of [A-Za-z0-9-_.] names separated by single slashes, none "." or "..":
// such a key is its own canonical URI path, with nothing for a store to read differently.
bool ValidKey(const std::string& key) {
  // "a/b.c" passes; "", "/a", "a/", "a//b", "a/./b" and keys over 900 bytes fail.
  if (key.empty() || key.size() > 900 || key.front() == '/' || key.back() == '/') return false;
  size_t start = 0;
  // The last segment ends at key.size(), so start becomes size + 1 and the loop stops: for "a/b",
  // the segments are "a" (end 1) and "b" (end 3).
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string_view seg(key.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// UriEncode encodes a query value the way SigV4's canonical form does, so that the query sent
// is already canonical whatever libcurl's version does with it.
std::string UriEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only the unreserved characters stay as they are, and hex digits are uppercase: "a b/c"
    // becomes "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Used for the ETags sent back in CompleteMultipartUpload; ETags carry quotes, so "\"abc\"" is
// sent as &quot;abc&quot;.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only the five named entities are decoded; numeric references and unknown names pass through
// unchanged, so "a&amp;b&#38;" becomes "a&b&#38;".
std::string XmlDecode(const std::string& raw) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    bool matched = false;
    if (raw[i] == '&') {
      for (const auto& [name, ch] : kEntities) {
        if (raw.compare(i, std::strlen(name), name) == 0) {
          out.push_back(ch);
          i += std::strlen(name);
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(raw[i++]);
  }
  return out;
}

// XmlElements are the raw contents of every <tag> element of a small S3 answer, in order.
std::vector<std::string> XmlElements(const std::string& xml, const std::string& tag) {
  // A plain text search: attributes or nesting are not understood, and an open tag without its
  // close ends the search.
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t a = xml.find(open, at);
    if (a == std::string::npos) break;
    a += open.size();
    size_t b = xml.find(close, a);
    if (b == std::string::npos) break;
    out.push_back(xml.substr(a, b - a));
    at = b + close.size();
  }
  return out;
}

// XmlText is the decoded text of the first <tag> element ("" when there is none).
std::string XmlText(const std::string& xml, const std::string& tag) {
  auto all = XmlElements(xml, tag);
  return all.empty() ? "" : XmlDecode(all.front());
}

// SpanReader reads from bytes in memory.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  // Once the span is used up every Read returns 0, which onRead takes as the end of the body.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// curl is null when curl_easy_init fails; perform and RangeReader check it before use.
struct S3Client::Handle {
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* curl;
};

// curl gets this Request's address as user data for every callback, so it must outlive the
// transfer that uses it.
struct S3Client::Request {
  const char* method = "GET";
  std::string key;
  std::string query;  // canonical already: sorted "name=value" pairs
  std::string range;  // "bytes=A-B" or ""
  Reader* body = nullptr;
  int64_t body_size = 0;
  std::string text_body;  // a small XML body (POST)
  Writer* sink = nullptr;
  bool bucket_level = false;          // a request on the bucket itself (listing)
  // Answers at or over this limit may be cut; List raises it and treats reaching it as an error.
  size_t body_limit = kMaxErrorBody;  // how much of an answer not sent to sink is kept

  // Set when a Reader hands the body on (OpenRange): bytes arrived and not yet read.
  struct Stream {
    std::string data;
    size_t pos = 0;
    // Set when onBody returned CURL_WRITEFUNC_PAUSE; RangeReader::Read resumes the transfer and
    // clears it.
    bool paused = false;
  }* stream = nullptr;

  // Filled while the request runs.
  CURL* curl = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool headers_done = false;  // the final answer's headers are in
  Response response;
  // Set by a callback just before it returns curl's abort value; finish reports it ahead of curl's
  // own code.
  std::optional<Error> callback_error;
  int64_t body_read = 0;

  std::string What() const { return std::string("object store: ") + method + " " + key; }
};

namespace {

// Small answers and error bodies are kept up to this size; bodies of reads stay below it in
// a range reader's buffer before the transfer pauses.
constexpr size_t kStreamBuffer = 64 << 10;

}  // namespace

// curl calls this once per header line, status lines included, and it must return the full byte
// count or curl aborts the transfer.
size_t S3Client::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* req = static_cast<Request*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    req->response.etag.clear();  // a new answer (after 100 Continue)
    req->response.content_length = -1;
    return size * n;
  }
  // A blank line ends one header block; only a final answer (status 200 or above) marks the
  // headers done, not a 100 Continue.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(req->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) req->headers_done = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  if (name == "etag") req->response.etag = std::string(value);
  // Anything other than plain digits leaves the length at -1 (unknown): "123" gives 123, "12a" and
  // "" give -1.
  if (name == "content-length") {
    int64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // Checked before multiplying, so v * 10 + 9 still fits in int64_t.
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    req->response.content_length = ok ? v : -1;
  }
  return size * n;
}

// A 2xx body goes to the stream if there is one, else to the sink; any other body, or a 2xx with
// neither, is kept in response.body up to body_limit.
size_t S3Client::onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) {
    // Returning 0 makes curl fail with a write error, and finish then reports callback_error.
    if (!r->range.empty() && status != 206) {
      // A store that ignores the Range header would send the whole object.
      r->callback_error =
          Error::WithDetail(S3Failure{static_cast<int>(status), ""}, "the range was not honoured");
      return 0;
    }
    if (r->stream != nullptr) {
      auto& st = *r->stream;
      // At 64 KiB unread the transfer pauses; curl delivers this same chunk again once resumed, so
      // nothing is lost. The check comes before the append, so the buffer can pass 64 KiB by one
      // chunk.
      if (st.data.size() - st.pos >= kStreamBuffer) {
        st.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // When all of it has been read, the buffer restarts empty instead of growing with the whole
      // transfer.
      if (st.pos == st.data.size()) {
        st.data.clear();
        st.pos = 0;
      }
      st.data.append(data, len);
      return len;
    }
    if (r->sink != nullptr) {
      Status st = r->sink->Write({reinterpret_cast<const uint8_t*>(data), len});
      if (!st) {
        r->callback_error = st.error();
        return 0;
      }
      return len;
    }
  }
  // With a 64 KiB limit, 60 KiB kept and a 16 KiB chunk, only 4 KiB are appended; len is still
  // returned so the transfer goes on.
  if (r->response.body.size() < r->body_limit) {
    r->response.body.append(data, std::min(len, r->body_limit - r->response.body.size()));
  }
  return len;
}

// curl fills its upload buffer from the Reader; a read error aborts the request.
size_t S3Client::onRead(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  auto got = r->body->Read({reinterpret_cast<uint8_t*>(buf), size * n});
  if (!got) {
    r->callback_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A Reader that ends before body_size bytes would otherwise leave curl waiting on a declared
  // Content-Length it can never meet.
  if (*got == 0 && r->body_read < r->body_size) {
    // Ending the request here makes the store drop it instead of waiting for the rest.
    r->callback_error = Error("the body ended after " + std::to_string(r->body_read) + " of " +
                              std::to_string(r->body_size) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  r->body_read += static_cast<int64_t>(*got);
  return *got;
}

Result<std::unique_ptr<S3Client>> S3Client::Create(S3Settings settings) {
  static CurlGlobal global;
  if (settings.bucket.empty() || settings.endpoint.empty()) {
    return Error("object store: the bucket and the endpoint are required");
  }
  // The part size is also the buffer size of each Upload, so it is checked once here.
  if (settings.part_size < kMinPartSize || settings.part_size > kMaxPartSize) {
    return Error("object store: the part size must be between 5 MiB and 5 GiB");
  }
  return std::unique_ptr<S3Client>(new S3Client(std::move(settings)));
}

S3Client::S3Client(S3Settings settings) : settings_(std::move(settings)) {}

S3Client::~S3Client() = default;

// curl_easy_reset clears the options of the previous request but keeps the handle's live
// connections and caches.
std::unique_ptr<S3Client::Handle> S3Client::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(h->curl);
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void S3Client::returnHandle(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  // At most 16 handles stay idle; one more is destroyed when h goes out of scope.
  if (idle_.size() < 16) idle_.push_back(std::move(h));
}

Status S3Client::setup(Request& req, CURL* c) {
  // The key is checked before it reaches the URL; bucket-level requests use the bucket name as key
  // only so that What() names it.
  if (!req.bucket_level && !ValidKey(req.key))
    return Error(req.What() + ": not a valid object key");
  if (req.bucket_level) req.key = settings_.bucket;
  req.curl = c;
  std::string url = settings_.endpoint + "/" + settings_.bucket;
  // Path-style addressing: endpoint E, bucket b, prefix "p/" and key "x/y" give E/b/p/x/y, plus
  // "?" and the query when there is one.
  if (!req.bucket_level) url += "/" + settings_.prefix + req.key;
  if (!req.query.empty()) url += "?" + req.query;
  // curl's SigV4 option takes "provider1:provider2:region:service".
  std::string sigv4 = "aws:amz:" + settings_.region + ":s3";

  curl_slist* raw = nullptr;
  // The payload is not part of the signature, so that bodies stream as they are read.
  raw = curl_slist_append(raw, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!settings_.session_token.empty()) {
    raw = curl_slist_append(raw, ("x-amz-security-token: " + settings_.session_token).c_str());
  }
  if (!req.range.empty()) raw = curl_slist_append(raw, ("Range: " + req.range).c_str());
  if (!req.text_body.empty()) raw = curl_slist_append(raw, "Content-Type: application/xml");
  req.headers.reset(raw);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without NOSIGNAL, curl's timeouts may use signals, which a threaded server cannot have.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, req.errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  // No overall time limit (bodies are large); a transfer stalled for a minute fails.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, settings_.access_key.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.secret_key.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, req.headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &req);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &req);

  // PUT streams from onRead with a known size, so it is sent with Content-Length. POST sends
  // text_body, which curl reads in place, so the Request must keep it until the transfer ends.
  std::string method = req.method;
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &req);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.text_body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.text_body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method);
  }
  return Ok();
}

// Checks in order: a callback's error, then curl's code (status 0), then an HTTP status of 300 or
// more with the store's Code and Message, then a PUT's byte count.
Result<S3Client::Response> S3Client::finish(Request& req, CURLcode rc) {
  const std::string what = req.What();
  long status = 0;
  curl_easy_getinfo(req.curl, CURLINFO_RESPONSE_CODE, &status);
  if (req.callback_error) return Error::Wrap(what + ": ", *req.callback_error);
  if (rc != CURLE_OK) {
    // curl's error buffer is more specific than the generic text for the code, when it was filled.
    std::string detail = req.errbuf[0] != '\0' ? req.errbuf : curl_easy_strerror(rc);
    return Error::WithDetail(S3Failure{0, ""}, what + ": " + detail);
  }
  req.response.status = static_cast<int>(status);
  // A store that refuses a request may answer before it has read the body, and curl then stops
  // sending it: the refusal is the cause.
  if (status >= 300) {
    std::string code = XmlText(req.response.body, "Code");
    std::string message = XmlText(req.response.body, "Message");
    std::string text = what + ": " + std::to_string(status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + message;
    return Error::WithDetail(S3Failure{static_cast<int>(status), code}, text);
  }
  // A 2xx answer to a PUT that sent fewer bytes than declared still fails.
  if (std::string(req.method) == "PUT" && req.body_read != req.body_size) {
    return Error(what + ": the body ended after " + std::to_string(req.body_read) + " of " +
                 std::to_string(req.body_size) + " bytes");
  }
  return std::move(req.response);
}

Result<S3Client::Response> S3Client::perform(Request& req) {
  auto handle = takeHandle();
  if (handle->curl == nullptr) return Error(req.What() + ": cannot create a curl handle");
  PV_TRY(setup(req, handle->curl));
  CURLcode rc = curl_easy_perform(handle->curl);
  auto out = finish(req, rc);
  // Drop the references to this call's buffers before the handle goes back to the pool.
  curl_easy_setopt(handle->curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle->curl, CURLOPT_ERRORBUFFER, nullptr);
  // Only a handle whose transfer ended cleanly goes back to the pool; any other is destroyed here
  // with its connections.
  if (rc == CURLE_OK) returnHandle(std::move(handle));
  return out;
}

// One request for an object that never filled a part, including an empty one.
Status S3Client::putWhole(const std::string& key, std::span<const uint8_t> bytes) {
  SpanReader reader(bytes);
  Request req;
  req.method = "PUT";
  req.key = key;
  req.body = &reader;
  req.body_size = static_cast<int64_t>(bytes.size());
  auto resp = perform(req);
  if (!resp) return resp.error();
  return Ok();
}

Result<std::string> S3Client::beginMultipart(const std::string& key) {
  Request req;
  req.method = "POST";
  req.key = key;
  // The subresource with an empty value, in the canonical form SigV4 expects.
  req.query = "uploads=";
  auto resp = perform(req);
  if (!resp) return resp.error();
  std::string id = XmlText(resp->body, "UploadId");
  if (id.empty()) return Error("object store: POST " + key + ": the answer names no upload");
  return id;
}

Result<std::string> S3Client::putPart(const std::string& key, const std::string& upload_id,
                                      int number, std::span<const uint8_t> bytes) {
  SpanReader reader(bytes);
  Request req;
  req.method = "PUT";
  req.key = key;
  // Names are in sorted order (partNumber before uploadId), so the query is canonical; part
  // numbers start at 1.
  req.query = "partNumber=" + std::to_string(number) + "&uploadId=" + UriEncode(upload_id);
  req.body = &reader;
  req.body_size = static_cast<int64_t>(bytes.size());
  auto resp = perform(req);
  if (!resp) return resp.error();
  // Completing a multipart upload needs every part's ETag, so a part without one fails now rather
  // than at the end.
  if (resp->etag.empty()) {
    return Error("object store: PUT " + key + ": part " + std::to_string(number) +
                 " was answered without an ETag");
  }
  return resp->etag;
}

Status S3Client::completeMultipart(const std::string& key, const std::string& upload_id,
                                   const std::vector<std::string>& etags) {
  Request req;
  req.method = "POST";
  req.key = key;
  req.query = "uploadId=" + UriEncode(upload_id);
  req.text_body = "<CompleteMultipartUpload>";
  // Parts are numbered 1 to n in the order of etags, the same numbers sendPart used.
  for (size_t i = 0; i < etags.size(); ++i) {
    req.text_body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                     XmlEscape(etags[i]) + "</ETag></Part>";
  }
  req.text_body += "</CompleteMultipartUpload>";
  auto resp = perform(req);
  if (!resp) return resp.error();
  // The store may answer 200 and report a failure in the body.
  if (resp->body.find("<Error>") != std::string::npos) {
    std::string code = XmlText(resp->body, "Code");
    // Reported as status 500 with the store's code, so callers looking at S3Failure see a failure
    // that did not come from HTTP.
    return Error::WithDetail(S3Failure{500, code}, "object store: completing " + key +
                                                       " failed: " + code + ": " +
                                                       XmlText(resp->body, "Message"));
  }
  return Ok();
}

Status S3Client::AbortUpload(const std::string& key, const std::string& upload_id) {
  Request req;
  req.method = "DELETE";
  req.key = key;
  req.query = "uploadId=" + UriEncode(upload_id);
  auto resp = perform(req);
  if (!resp) {
    const S3Failure* f = resp.error().Find<S3Failure>();
    // A missing upload counts as already aborted, so aborting twice is not an error.
    if (f != nullptr && f->status == 404) return Ok();
    return resp.error();
  }
  return Ok();
}

Status S3Client::Put(const std::string& key, Reader& body, int64_t size) {
  if (size < 0) return Error("object store: PUT " + key + ": negative size");
  // Each part is read whole before it is sent, so that a body that fails or ends early never
  // leaves a request cut short at the store (some stores keep what arrived of one).
  auto up = BeginUpload(key);
  // The chunk is at most 1 MiB and never larger than the body: size 300 gives 300 bytes, size 0 an
  // empty chunk, with the loop skipped and Close storing an empty object.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
  int64_t left = size;
  while (left > 0) {
    // Reads ask for no more than is left, so bytes past size stay unread in the Reader.
    auto n = body.Read(std::span<uint8_t>(chunk).first(
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())))));
    if (!n) return Error::Wrap("object store: PUT " + key + ": ", n.error());
    if (*n == 0) {
      return Error("object store: PUT " + key + ": the body ended after " +
                   std::to_string(size - left) + " of " + std::to_string(size) + " bytes");
    }
    PV_TRY(up->Write(std::span<const uint8_t>(chunk).first(*n)));
    left -= static_cast<int64_t>(*n);
  }
  return up->Close();
}

std::unique_ptr<Upload> S3Client::BeginUpload(const std::string& key) {
  return std::unique_ptr<Upload>(new Upload(*this, key));
}

Status S3Client::Get(const std::string& key, uint64_t first, std::optional<uint64_t> length,
                     Writer& sink) {
  Request req;
  req.key = key;
  req.sink = &sink;
  // A zero length returns at once without a request; OpenRange refuses it instead.
  if (length && *length == 0) return Ok();
  if (first > 0 || length) {
    req.range = "bytes=" + std::to_string(first) + "-";
    // The end is inclusive: first 10 and length 5 give "bytes=10-14", first 10 with no length
    // "bytes=10-", and first 0 with no length no Range header at all.
    if (length) req.range += std::to_string(first + *length - 1);
  }
  auto resp = perform(req);
  if (!resp) return resp.error();
  return Ok();
}

// Runs one GET on its own multi handle so each Read moves the transfer only as far as needed,
// while onBody pauses it when 64 KiB are waiting unread.
class S3Client::RangeReader final : public Reader {
 public:
  explicit RangeReader(S3Client& client)
      : client_(client), handle_(client.takeHandle()), multi_(curl_multi_init()) {}
  // The easy handle leaves the multi handle before that is cleaned up, and goes back to the pool
  // only after a transfer that ended cleanly.
  ~RangeReader() override {
    if (added_) curl_multi_remove_handle(multi_, handle_->curl);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (done_ && result_ == CURLE_OK && handle_->curl != nullptr) {
      curl_easy_setopt(handle_->curl, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(handle_->curl, CURLOPT_ERRORBUFFER, nullptr);
      client_.returnHandle(std::move(handle_));
    }
  }
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // Start sends the request and waits for the answer's headers (for an error, its body).
  Status Start(const std::string& key, const std::string& range) {
    req_.key = key;
    req_.range = range;
    req_.stream = &stream_;
    if (multi_ == nullptr || handle_->curl == nullptr) {
      return Error(req_.What() + ": cannot create a curl handle");
    }
    PV_TRY(client_.setup(req_, handle_->curl));
    if (curl_multi_add_handle(multi_, handle_->curl) != CURLM_OK) {
      return Error(req_.What() + ": cannot start the transfer");
    }
    added_ = true;
    while (!req_.headers_done && !done_) PV_TRY(step(true));
    long status = 0;
    curl_easy_getinfo(handle_->curl, CURLINFO_RESPONSE_CODE, &status);
    // An error answer is read to its end so that finish can take Code and Message from its body.
    if (status >= 300) {
      while (!done_) PV_TRY(step(true));
    }
    if (done_ || status >= 300) {
      auto r = client_.finish(req_, result_);
      if (!r) return r.error();
    }
    // -1 when the answer gave no usable Content-Length; Read then skips the length check.
    expected_ = req_.response.content_length;
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once failed, every later Read returns the same error.
    if (failed_) return *failed_;
    // Nothing buffered and the transfer still running: resume it if onBody paused it, then wait
    // for more.
    while (stream_.pos == stream_.data.size() && !done_) {
      if (stream_.paused) {
        stream_.paused = false;
        curl_easy_pause(handle_->curl, CURLPAUSE_CONT);
      }
      if (Status st = step(stream_.pos == stream_.data.size()); !st) {
        failed_ = st.error();
        return *failed_;
      }
    }
    if (stream_.pos < stream_.data.size()) {
      size_t n = std::min(buf.size(), stream_.data.size() - stream_.pos);
      std::memcpy(buf.data(), stream_.data.data() + stream_.pos, n);
      stream_.pos += n;
      delivered_ += static_cast<int64_t>(n);
      return n;
    }
    // Drained and done: finish reports any curl, callback or status error from the end of the
    // transfer.
    auto r = client_.finish(req_, result_);
    if (!r) {
      failed_ = r.error();
      return *failed_;
    }
    // Content-Length 1000 with 600 bytes delivered fails, so a body cut short is not read as a
    // complete one.
    if (expected_ >= 0 && delivered_ != expected_) {
      failed_ = Error::WithDetail(S3Failure{0, ""}, req_.What() + ": the answer ended after " +
                                                        std::to_string(delivered_) + " of " +
                                                        std::to_string(expected_) + " bytes");
      return *failed_;
    }
    return size_t{0};
  }

 private:
  // step lets the transfer progress, first waiting up to a second for the socket if `wait`.
  Status step(bool wait) {
    // The first call does not wait, so the request starts at once; later calls wait up to one
    // second for socket activity.
    if (wait && perform_once_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    perform_once_ = true;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      return Error(req_.What() + ": the transfer failed");
    }
    int left = 0;
    // Every queued message is read; a CURLMSG_DONE records the transfer's result for finish.
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    return Ok();
  }

  S3Client& client_;
  std::unique_ptr<Handle> handle_;
  CURLM* multi_;
  Request req_;
  Request::Stream stream_;
  bool added_ = false;
  bool perform_once_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int64_t expected_ = -1;
  int64_t delivered_ = 0;
  std::optional<Error> failed_;
};

Result<std::unique_ptr<Reader>> S3Client::OpenRange(const std::string& key, uint64_t first,
                                                    std::optional<uint64_t> length) {
  if (length && *length == 0) return Error("object store: GET " + key + ": an empty range");
  std::string range;
  if (first > 0 || length) {
    range = "bytes=" + std::to_string(first) + "-";
    if (length) range += std::to_string(first + *length - 1);
  }
  auto reader = std::make_unique<RangeReader>(*this);
  PV_TRY(reader->Start(key, range));
  return std::unique_ptr<Reader>(std::move(reader));
}

Result<std::optional<int64_t>> S3Client::Head(const std::string& key) {
  Request req;
  req.method = "HEAD";
  req.key = key;
  auto resp = perform(req);
  if (!resp) {
    const S3Failure* f = resp.error().Find<S3Failure>();
    // A missing object is an empty optional, not an error.
    if (f != nullptr && f->status == 404) return std::optional<int64_t>();
    return resp.error();
  }
  if (resp->content_length < 0) {
    return Error("object store: HEAD " + key + ": the answer has no length");
  }
  return std::optional<int64_t>(resp->content_length);
}

// Follows continuation tokens until the store says the listing is not truncated, collecting every
// valid key under the prefix with the prefix removed.
Result<std::vector<ObjectInfo>> S3Client::List(int page_size) {
  std::vector<ObjectInfo> out;
  std::string token;
  for (;;) {
    Request req;
    req.bucket_level = true;
    // 8 MiB: an answer that reaches it may have been cut, so it is refused below.
    req.body_limit = 8 << 20;
    // Names in sorted order, values encoded: the query is already in its canonical form.
    req.query = token.empty() ? "" : "continuation-token=" + UriEncode(token) + "&";
    req.query += "list-type=2&max-keys=" + std::to_string(std::clamp(page_size, 1, 1000)) +
                 "&prefix=" + UriEncode(settings_.prefix);
    auto resp = perform(req);
    if (!resp) return resp.error();
    if (resp->body.size() >= req.body_limit) {
      return Error("object store: listing " + settings_.bucket + ": the answer is too long");
    }
    for (const auto& item : XmlElements(resp->body, "Contents")) {
      std::string key = XmlText(item, "Key");
      if (key.rfind(settings_.prefix, 0) != 0) continue;
      key.erase(0, settings_.prefix.size());
      if (!ValidKey(key)) continue;  // not one of ours
      // strtoll gives 0 for a size that does not parse.
      out.push_back({key, std::strtoll(XmlText(item, "Size").c_str(), nullptr, 10)});
    }
    if (XmlText(resp->body, "IsTruncated") != "true") break;
    std::string next = XmlText(resp->body, "NextContinuationToken");
    // A missing or repeated token would make the loop ask for the same page forever.
    if (next.empty() || next == token) {
      return Error("object store: listing " + settings_.bucket + ": the answer has no next page");
    }
    token = std::move(next);
  }
  return out;
}

Status S3Client::Delete(const std::string& key) {
  Request req;
  req.method = "DELETE";
  req.key = key;
  auto resp = perform(req);
  if (!resp) {
    const S3Failure* f = resp.error().Find<S3Failure>();
    if (f != nullptr && f->status == 404) return Ok();
    return resp.error();
  }
  return Ok();
}

// ---- Upload ----

Upload::Upload(S3Client& client, std::string key) : client_(client), key_(std::move(key)) {}

// An upload neither closed nor aborted is aborted here; the outcome is ignored.
Upload::~Upload() {
  if (!done_) (void)Abort();
}

// The multipart upload starts only when the first full part is ready; on_begin_, when set, gets
// the new id before any part is sent, and its error stops the write.
Status Upload::sendPart() {
  if (upload_id_.empty()) {
    auto id = client_.beginMultipart(key_);
    if (!id) return id.error();
    upload_id_ = std::move(*id);
    if (on_begin_) PV_TRY(on_begin_(upload_id_));
  }
  auto etag = client_.putPart(key_, upload_id_, static_cast<int>(etags_.size() + 1), buffer_);
  if (!etag) return etag.error();
  etags_.push_back(std::move(*etag));
  buffer_.clear();
  return Ok();
}

// Each time the buffer reaches the part size, it is sent as the next part: with 5 MiB parts,
// writing 12 MiB sends two parts and keeps 2 MiB buffered.
Status Upload::Write(std::span<const uint8_t> data) {
  if (failed_) return *failed_;
  if (done_) return Error("object store: writing " + key_ + " after it was closed");
  const size_t part = static_cast<size_t>(client_.settings_.part_size);
  while (!data.empty()) {
    if (buffer_.capacity() < part) buffer_.reserve(part);
    size_t take = std::min(data.size(), part - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
    written_ += static_cast<int64_t>(take);
    if (buffer_.size() == part) {
      if (Status st = sendPart(); !st) {
        failed_ = st.error();
        (void)Abort();
        return st;
      }
    }
  }
  return Ok();
}

// With no part sent yet, the whole buffer goes in one PUT; otherwise the remainder becomes the
// last part and the upload is completed.
Status Upload::Close() {
  if (failed_) return *failed_;
  if (done_) return Ok();
  Status st = Ok();
  if (upload_id_.empty()) {
    st = client_.putWhole(key_, buffer_);
  } else {
    if (!buffer_.empty()) st = sendPart();
    if (st) st = client_.completeMultipart(key_, upload_id_, etags_);
  }
  if (!st) {
    failed_ = st.error();
    (void)Abort();
    return st;
  }
  done_ = true;
  buffer_ = {};
  return Ok();
}

Status Upload::Abort() {
  // After a successful Close there is nothing to abort.
  if (done_ && !failed_) return Ok();
  if (!failed_) failed_ = Error("object store: the upload of " + key_ + " was aborted");
  done_ = true;
  buffer_ = {};
  if (upload_id_.empty()) return Ok();
  Status st = client_.AbortUpload(key_, upload_id_);
  // The id is kept when the store's abort fails, so a later Abort tries again; once cleared, Abort
  // returns Ok.
  if (st) upload_id_.clear();
  return st;
}

}  // namespace parvelin::relay::s3
