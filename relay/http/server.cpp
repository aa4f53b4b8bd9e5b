#include "relay/http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "relay/api/errors.h"
#include "relay/clock.h"
#include "relay/http/tls.h"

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

std::string ClientIp(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char host[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host,
              sizeof host);
  } else {
    return "-";
  }
  return host;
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
  MHD_Daemon* daemon = nullptr;
  bool listening = false;
  std::atomic<int> parked{0};
};

namespace {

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
    req.client_ip = ClientIp(conn_);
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
    Begun begun = server_->router->Route(req);
    if (auto* r = std::get_if<Response>(&begun)) return Queue(std::move(*r));
    exchange_ = std::move(std::get<std::unique_ptr<Exchange>>(begun));
    return MHD_YES;
  }

  void Body(const char* data, size_t size) {
    if (exchange_ && !responded_) {
      exchange_->Body(std::span(reinterpret_cast<const uint8_t*>(data), size));
    }
  }

  MHD_Result Finish() {
    if (responded_ || !exchange_) return MHD_YES;
    if (parked_) {
      parked_ = false;
      server_->parked.fetch_sub(1);
    }
    for (;;) {
      std::optional<Response> r = exchange_->Finish(*this);
      if (r) return Queue(std::move(*r));
      std::lock_guard lock(mu_);
      if (woken_) {
        woken_ = false;
        continue;
      }
      MHD_suspend_connection(conn_);
      suspended_ = true;
      parked_ = true;
      server_->parked.fetch_add(1);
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
    } else {
      resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(),
                                             MHD_RESPMEM_MUST_COPY);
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
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                        start_)
                  .count();
    const std::string& path = req.log_path.empty() ? req.path : req.log_path;
    char tail[96];
    std::snprintf(tail, sizeof tail, "\" %d %llu %.1fms%s\n", status_,
                  static_cast<unsigned long long>(sent ? bytes_ : 0), ms,
                  sent || !responded_ ? (responded_ ? "" : " aborted") : " cut");
    std::string line = UtcStamp(NowMs()) + " " + req.client_ip + " \"" + req.method + " " +
                       path + tail;
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }

  Request req;

 private:
  Server::Impl* server_;
  MHD_Connection* conn_;
  std::unique_ptr<Exchange> exchange_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool responded_ = false;
  bool parked_ = false;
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
      ctx->Body(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    return ctx->Finish();
  } catch (const std::exception& e) {
    std::string line = UtcStamp(NowMs()) + " error: handler threw: " + e.what() + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
  return MHD_NO;
}

void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode toe) {
  std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(*con_cls));
  *con_cls = nullptr;
  if (ctx) ctx->Completed(toe);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(int listen_fd, const Router& router,
                                              ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->router = &router;
  impl->options = options;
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
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, &NoUnescape,
      nullptr, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024), MHD_OPTION_ARRAY,
      tls_options, MHD_OPTION_END);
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
