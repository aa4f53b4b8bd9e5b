#include "relay/http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "relay/api/errors.h"
#include "relay/clock.h"
#include "relay/http/connection_guard.h"
#include "relay/http/tls.h"
#include "relay/log.h"

namespace parvelin::relay::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PercentDecode decodes %XX escapes; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// NoUnescape leaves URLs and query values as received: the relay splits the path into
// segments before decoding them, so an escaped "/" stays inside its segment.
size_t NoUnescape(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// kConnectionMemory is each connection's memory pool (headers, read and write buffers); the
// library clears it for every request, so it is kept at the library's own default, which
// leaves room for headers far larger than any client of the relay sends.
constexpr size_t kConnectionMemory = 32 * 1024;

// kDrainLimit is how much of a refused request's body is read and thrown away so that the
// refusal reaches the client rather than a reset; larger declared bodies are refused at once.
constexpr uint64_t kDrainLimit = 64ULL << 20;

// CanonicalIp writes an address as inet_ntop does (an IPv4-mapped IPv6 address as IPv4);
// empty when `text` is not an IP address.
std::string CanonicalIp(std::string_view text) {
  std::string s(text);
  unsigned char raw[16];
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) {
    inet_ntop(AF_INET, raw, out, sizeof out);
  } else if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(raw))) {
      inet_ntop(AF_INET, raw + 12, out, sizeof out);
    } else {
      inet_ntop(AF_INET6, raw, out, sizeof out);
    }
  } else {
    return "";
  }
  return out;
}

std::string ClientIp(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char host[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, a6.s6_addr + 12, host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a6, host, sizeof host);
    }
  } else {
    return "-";
  }
  return host;
}

template <class T>
void AppendNumber(std::string& out, T value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<Request*>(cls);
  if (req->query.size() < 64) {
    req->query.emplace_back(PercentDecode(key ? key : ""), PercentDecode(value ? value : ""));
  }
  return MHD_YES;
}

}  // namespace

std::optional<std::string_view> Request::Header(const char* name) const {
  auto* conn = static_cast<MHD_Connection*>(const_cast<void*>(connection));
  if (conn == nullptr) return std::nullopt;
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct Server::Impl {
  const Router* router = nullptr;
  ServerOptions options;
  std::set<std::string> trusted;
  std::unique_ptr<ConnectionGuard> guard;
  MHD_Daemon* daemon = nullptr;
  bool listening = false;
  std::atomic<int> parked{0};

  // ClientOf is the request's client: the connection's peer, or for a trusted proxy the last
  // valid address its X-Forwarded-For names.
  std::string ClientOf(MHD_Connection* conn) const {
    std::string peer = ClientIp(conn);
    if (!trusted.contains(peer)) return peer;
    const char* xff = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "X-Forwarded-For");
    if (xff == nullptr) return peer;
    std::string_view list(xff);
    size_t comma = list.rfind(',');
    std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    std::string client = CanonicalIp(last);
    return client.empty() ? peer : client;
  }
};

namespace {

// StreamBody feeds a streamed response to libmicrohttpd: `left` bytes from the stream; one that
// fails or ends early ends the response with an error (the client sees a cut-off body).
struct StreamBody {
  std::unique_ptr<Reader> stream;
  uint64_t left;

  static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
    auto* b = static_cast<StreamBody*>(cls);
    if (b->left == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    size_t want = static_cast<size_t>(std::min<uint64_t>(max, b->left));
    auto n = b->stream->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), want));
    if (!n || *n == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    b->left -= *n;
    return static_cast<ssize_t>(*n);
  }
  static void Free(void* cls) { delete static_cast<StreamBody*>(cls); }
};

// Ctx is one request from its first callback to its completion notice.
class Ctx final : public Pending {
 public:
  Ctx(Server::Impl* server, MHD_Connection* conn) : server_(server), conn_(conn) {}

  void Wake() override {
    // A wake before the exchange is parked is remembered; one after it resumes the connection.
    MHD_Connection* resume = nullptr;
    {
      std::lock_guard lock(mu_);
      if (suspended_) {
        suspended_ = false;
        resume = conn_;
      } else {
        woken_ = true;
      }
    }
    if (resume) MHD_resume_connection(resume);
  }

  MHD_Result Begin(const char* url, const char* method) {
    req.connection = conn_;
    req.method = method;
    std::string_view raw(url);
    req.path = std::string(raw.substr(0, 512));
    if (raw.empty() || raw[0] != '/') {
      return Queue(api::ErrorResponse(400, "bad_request", "The request path is malformed."));
    }
    size_t start = 1;
    while (start <= raw.size()) {
      size_t end = raw.find('/', start);
      if (end == std::string_view::npos) end = raw.size();
      req.segments.push_back(PercentDecode(raw.substr(start, end - start)));
      start = end + 1;
    }
    req.client_ip = server_->ClientOf(conn_);
    server_->guard->RequestBegun(conn_);
    MHD_get_connection_values(conn_, MHD_GET_ARGUMENT_KIND, CollectQuery, &req);
    if (auto cl = req.Header(MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      uint64_t n = 0;
      bool ok = !cl->empty() && cl->size() <= 19;
      for (char c : *cl) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) {
        return Queue(api::ErrorResponse(400, "bad_request", "The Content-Length is malformed."));
      }
      req.content_length = n;
    }
    if (auto te = req.Header(MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      req.chunked = te->find("chunked") != std::string_view::npos;
    }
    bool has_body = req.chunked || req.content_length.value_or(0) > 0;
    // A body must keep coming (the guard drops one that stalls or trickles).
    if (has_body) {
      server_->guard->BodyExpected(conn_, req.chunked ? UINT64_MAX : *req.content_length);
    }
    Begun begun = server_->router->Route(req);
    if (auto* r = std::get_if<Response>(&begun)) {
      // A client that sends its body anyway gets the refusal after the body (up to a bound),
      // so that it reads the answer rather than a reset; one that waits for "100 Continue"
      // gets the refusal instead, before sending anything.
      auto expect = req.Header(MHD_HTTP_HEADER_EXPECT);
      bool waits =
          expect && expect->size() == 12 && strncasecmp(expect->data(), "100-continue", 12) == 0;
      if (has_body && !waits && req.content_length.value_or(0) <= kDrainLimit) {
        refusal_ = std::move(*r);
        return MHD_YES;
      }
      if (has_body) server_->guard->BodyDone(conn_);
      return Queue(std::move(*r));
    }
    exchange_ = std::move(std::get<std::unique_ptr<Exchange>>(begun));
    return MHD_YES;
  }

  // Body takes a piece of the request body; false drops the connection (a refused body past
  // the bound).
  bool Body(const char* data, size_t size) {
    Unpark();
    if (body_parked_) {
      // Reading again after a pause: the body must keep coming from here on.
      body_parked_ = false;
      uint64_t length = req.content_length.value_or(UINT64_MAX);
      server_->guard->BodyExpected(conn_, length - std::min(body_received_, length));
    }
    server_->guard->BodyProgress(conn_, size);
    body_received_ += size;
    if (refusal_) return body_received_ <= kDrainLimit;
    if (exchange_ && !responded_) {
      exchange_->Body(std::span(reinterpret_cast<const uint8_t*>(data), size));
      if (exchange_->BodyBusy(*this)) {
        std::lock_guard lock(mu_);
        if (woken_) {
          woken_ = false;  // done already
        } else {
          // Not reading is the relay's doing, not the client's stalling: the guard waits.
          server_->guard->BodyDone(conn_);
          body_parked_ = true;
          Suspend();
        }
      }
    }
    return true;
  }

  // Suspend parks the connection until Wake (mu_ held).
  void Suspend() {
    MHD_suspend_connection(conn_);
    suspended_ = true;
    parked_ = true;
    server_->parked.fetch_add(1);
  }
  // Unpark counts a resumed connection as no longer parked.
  void Unpark() {
    if (parked_) {
      parked_ = false;
      server_->parked.fetch_sub(1);
    }
  }

  MHD_Result Finish() {
    server_->guard->BodyDone(conn_);
    if (refusal_) {
      Response r = std::move(*refusal_);
      refusal_.reset();
      return Queue(std::move(r));
    }
    if (responded_ || !exchange_) return MHD_YES;
    Unpark();
    for (;;) {
      std::optional<Response> r = exchange_->Finish(*this);
      if (r) return Queue(std::move(*r));
      std::lock_guard lock(mu_);
      if (woken_) {
        woken_ = false;
        continue;
      }
      Suspend();
      return MHD_YES;
    }
  }

  MHD_Result Queue(Response r) {
    responded_ = true;
    status_ = r.status;
    MHD_Response* resp = nullptr;
    if (r.file && r.length > 0) {
      int fd = dup(r.file->fd());
      if (fd >= 0) {
        resp = MHD_create_response_from_fd_at_offset64(r.length, fd, r.offset);
        if (resp == nullptr) close(fd);
      }
      bytes_ = r.length;
    } else if (r.stream && r.length > 0) {
      // The stream is read on this event thread as the socket drains: each read waits for at
      // most one buffer of the store's answer (the stream holds about 64 KiB).
      auto* body = new StreamBody{std::move(r.stream), r.length};
      resp = MHD_create_response_from_callback(r.length, 64 * 1024, &StreamBody::Read, body,
                                               &StreamBody::Free);
      if (resp == nullptr) StreamBody::Free(body);
      bytes_ = r.length;
    } else {
      resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
      bytes_ = r.body.size();
    }
    if (resp == nullptr) return MHD_NO;
    if (!r.content_type.empty()) {
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    }
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(conn_, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  void Completed(MHD_RequestTerminationCode toe) {
    server_->guard->RequestDone(conn_);
    if (parked_) {
      parked_ = false;
      server_->parked.fetch_sub(1);
    }
    bool sent = responded_ && toe == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (exchange_) {
      try {
        exchange_->Done(sent);
      } catch (...) {
      }
    }
    if (!server_->options.access_log) return;
    // One line per request: built in a buffer the thread keeps, without allocating.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    int64_t tenths = (ns + 50'000) / 100'000;  // milliseconds with one decimal, rounded
    const std::string& path = req.log_path.empty() ? req.path : req.log_path;
    thread_local std::string line;
    line.clear();
    AppendEscapedQuoted(line, req.client_ip);
    line += " \"";
    AppendEscapedQuoted(line, req.method);
    line += ' ';
    AppendEscapedQuoted(line, path);
    line += "\" ";
    AppendNumber(line, status_);
    line += ' ';
    AppendNumber(line, sent ? bytes_ : 0);
    line += ' ';
    AppendNumber(line, tenths / 10);
    line += '.';
    AppendNumber(line, tenths % 10);
    line += "ms";
    line += sent || !responded_ ? (responded_ ? "" : " aborted") : " cut";
    LogLine(line);
  }

  Request req;

 private:
  Server::Impl* server_;
  MHD_Connection* conn_;
  std::unique_ptr<Exchange> exchange_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t body_received_ = 0;
  std::optional<Response> refusal_;  // answered once the body is read and thrown away
  bool responded_ = false;
  bool parked_ = false;
  bool body_parked_ = false;  // parked midway through the body (BodyBusy)
  int status_ = 0;
  uint64_t bytes_ = 0;
  std::mutex mu_;
  bool woken_ = false;
  bool suspended_ = false;
};

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                     const char*, const char* upload_data, size_t* upload_data_size,
                     void** con_cls) {
  auto* server = static_cast<Server::Impl*>(cls);
  try {
    if (*con_cls == nullptr) {
      auto ctx = std::make_unique<Ctx>(server, conn);
      Ctx* raw = ctx.get();
      *con_cls = ctx.release();  // owned until OnCompleted
      return raw->Begin(url, method);
    }
    auto* ctx = static_cast<Ctx*>(*con_cls);
    if (*upload_data_size > 0) {
      if (!ctx->Body(upload_data, *upload_data_size)) return MHD_NO;
      *upload_data_size = 0;
      return MHD_YES;
    }
    return ctx->Finish();
  } catch (const std::exception& e) {
    LogLine(std::string("error: handler threw: ") + e.what());
  } catch (...) {
  }
  return MHD_NO;
}

void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode toe) {
  std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(*con_cls));
  *con_cls = nullptr;
  if (ctx) ctx->Completed(toe);
}

// OnConnection counts connections per client address; one over the limit is shut down at once
// (the event loop then sees it end and closes it).
void OnConnection(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    server->guard->Closed(conn);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  int fd = info->connect_fd;
  try {
    if (!server->guard->Opened(conn, fd, ClientIp(conn))) shutdown(fd, SHUT_RDWR);
  } catch (...) {
    shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(int listen_fd, const Router& router,
                                              ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->router = &router;
  impl->options = options;
  impl->trusted =
      std::set<std::string>(options.trusted_proxies.begin(), options.trusted_proxies.end());
  impl->guard = std::make_unique<ConnectionGuard>(
      options.connections_per_address, std::chrono::milliseconds(options.header_timeout_ms),
      std::chrono::milliseconds(options.body_stall_ms), impl->trusted);
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
  // HTTPS: every handshake asks the identity for its current certificate, so a renewal needs
  // no restart.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
  if (options.tls != nullptr) {
    flags |= MHD_USE_TLS;
    tls_options[0] = {MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
                      reinterpret_cast<void*>(TlsIdentity::CertificateCallback())};
    tls_options[1] = {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)};
  }
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, impl.get(), MHD_OPTION_LISTEN_SOCKET, listen_fd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(options.threads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options.max_connections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.idle_timeout_s),
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
      &OnConnection, impl.get(), MHD_OPTION_UNESCAPE_CALLBACK, &NoUnescape, nullptr,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_ARRAY, tls_options,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    close(listen_fd);
    return Error("cannot start the HTTP server (libmicrohttpd refused its settings)");
  }
  impl->listening = true;  // the daemon owns the socket now
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Quiesce() {
  if (impl_->daemon == nullptr || !impl_->listening) return;
  MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
  if (fd != MHD_INVALID_SOCKET) close(fd);
  impl_->listening = false;
}

void Server::Stop() {
  if (impl_->daemon == nullptr) return;
  for (int i = 0; i < 500 && impl_->parked.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  impl_->listening = false;
}

}  // namespace parvelin::relay::http
