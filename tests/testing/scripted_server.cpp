#include "testing/scripted_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace parvelin::testing {
namespace {

// Largest slice the content provider writes per call, so a generated body needs at most this much
// buffer at a time, however large gen_size is.
constexpr size_t kChunk = 256 * 1024;

// Compares header names without regard to ASCII case; the unsigned char cast keeps tolower defined
// for bytes above 127, and different lengths fail before any byte is compared.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the IPv4 port of fd's own end, or of its peer when peer is true. It gives -1 when the
// call fails or the family is not AF_INET, and -1 never equals a real port, so DropConnection
// passes over such descriptors.
int LocalPort(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return -1;
  if (ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// DropConnection closes the connection of req at once: it finds the socket whose ends are the
// server's port and the client's port and shuts it down both ways.
void DropConnection(const httplib::Request& req, int server_port) {
  // Walks this process's open descriptors; without /proc the drop cannot be done, so the test
  // process aborts rather than answering.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) std::abort();
  while (dirent* e = readdir(dir)) {
    // The entries "." and ".." parse to 0 and are skipped with stdin, stdout and stderr by the
    // check below.
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    // A socket matches only when both ends fit: the server's port on our side and the request's
    // client port on the other. The first match is shut down and the walk stops. Shutting down
    // instead of closing leaves the descriptor with httplib while the client sees the connection
    // end.
    if (LocalPort(fd, false) == server_port && LocalPort(fd, true) == req.remote_port) {
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

}  // namespace

// Linear scan in arrival order, so with a repeated header the first one wins, and "range" finds
// "Range".
std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// nlohmann::json escapes code and message, so quotes or newlines in them still give valid JSON.
Reply Reply::Envelope(int status, const std::string& code, const std::string& message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}}}};
  return JSON(status, j.dump());
}

// Clears Reply's default application/json type, since this reply carries no body.
Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}

// Only the open-ended form "bytes=N-" is served. With a 10-byte payload, no Range gives 200 and
// all 10 bytes, and "bytes=4-" gives 206 with bytes 4..9 and Content-Range "bytes 4-9/10". Both
// "bytes=10-" and "bytes=0-5" give 416.
Reply Reply::Range(const Recorded& req, const std::string& payload) {
  auto range = req.Header("Range");
  if (!range) return Text(200, payload, "application/octet-stream");
  uint64_t from = 0;
  if (range->rfind("bytes=", 0) != 0 || range->back() != '-') return Empty(416);
  // substr(6, size-7) takes the digits between "bytes=" and the final '-': "bytes=1000-" has 11
  // characters, so it takes 4 from index 6, "1000".
  from = std::stoull(range->substr(6, range->size() - 7));
  // A start equal to the size leaves nothing to send, so it is refused like any start past the
  // end.
  if (from >= payload.size()) return Empty(416);
  Reply r = Text(206, payload.substr(from), "application/octet-stream");
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(payload.size() - 1) + "/" +
                                              std::to_string(payload.size()));
  return r;
}

// Keeps the httplib type out of the header; only the server object lives here.
class ScriptedServer::Impl {
 public:
  httplib::Server svr;
};

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

// The order of setup matters: routes are registered, then the port is bound, then the listener
// thread starts. The constructor waits for is_running, so a test can connect as soon as it holds
// the object.
ScriptedServer::ScriptedServer(Options options)
    : options_(std::move(options)),
      fallback_(Reply::Envelope(404, "not_found", "no scripted reply")),
      impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);  // writes to a dropped connection must not end the process
  httplib::Server& svr = impl_->svr;
  // A max count of 1 makes httplib close each connection after one request; 100000 is in practice
  // no limit.
  svr.set_keep_alive_max_count(options_.keep_alive ? 100000 : 1);
  // No request size limit, so bodies of any length reach the reader; with_body keeps only
  // body_limit bytes of them.
  svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  svr.set_tcp_nodelay(true);

  // Every route ends here. The request is recorded before Next runs, so it shows in Requests even
  // when its reply is a drop, and a handler already sees it counted.
  auto answer = [this](const httplib::Request& req, httplib::Response& res, Recorded rec) {
    Record(rec);
    Reply reply = Next(rec);
    // httplib would cut the body to the request's Range itself; scripted replies say it all.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (reply.drop) {
      // The 500 only completes httplib's response object; the client's socket is already shut
      // down, so it receives no answer.
      DropConnection(req, port_);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // The announced length is the whole body even when cut_after is smaller, so the client sees a
    // stream end before its Content-Length.
    uint64_t size = reply.gen ? reply.gen_size : reply.body.size();
    // A reply that is neither generated nor cut goes out in one piece. An empty body is left
    // unset, so 204 and 3xx replies carry none.
    if (reply.cut_after < 0 && !reply.gen) {
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider is called after this lambda returns, so it owns the Reply through a shared_ptr.
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_content_provider(size, shared->content_type,
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                               // httplib asks for [offset, offset+length), and the end is clamped
                               // to cut_after. With a 1000-byte body and cut_after 500, the first
                               // call writes 500 bytes. The next call has offset 500 >= end 500
                               // and returns false.
                               uint64_t end = offset + length;
                               if (shared->cut_after >= 0)
                                 end = std::min<uint64_t>(end, shared->cut_after);
                               if (offset >= end) return false;  // cut here: the connection closes
                               // Writes at most kChunk bytes per call; httplib calls again with
                               // the next offset until size bytes are out.
                               size_t n =
                                   static_cast<size_t>(std::min<uint64_t>(end - offset, kChunk));
                               if (shared->gen) {
                                 // A fresh buffer per call, which gen fills with the bytes at this
                                 // offset.
                                 std::string buf(n, '\0');
                                 shared->gen(offset, std::span<char>(buf.data(), n));
                                 return sink.write(buf.data(), n);
                               }
                               return sink.write(shared->body.data() + offset, n);
                             });
  };

  // Builds the Recorded head. The raw target is split at its first '?': "/a?x=1" gives path "/a"
  // and query "x=1", while "/a" gives path "/a" and an empty query.
  auto head = [](const httplib::Request& req) {
    Recorded rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.remote_port = req.remote_port;
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;  // httplib's own additions
      }
      rec.headers.emplace_back(k, v);
    }
    return rec;
  };

  auto plain = [this, head, answer](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, head(req));
  };
  // Routes that may carry a body read it as a stream instead of letting httplib buffer it, so
  // body_size counts every byte while body keeps at most body_limit.
  auto with_body = [this, head, answer](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    Recorded rec = head(req);
    // Without Content-Length or Transfer-Encoding nothing is read, and body_size stays 0.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      reader([&](const char* data, size_t n) {
        rec.body_size += n;
        // Copies only up to body_limit. With the 16 MiB default and 20 MiB arriving, body stops at
        // 16 MiB while body_size ends at 20 MiB.
        if (rec.body.size() < options_.body_limit) {
          rec.body.append(data, std::min(n, options_.body_limit - rec.body.size()));
        }
        // body_sink gets every chunk, including those past the cap, on a server thread; body_size
        // in the head it sees already includes this chunk.
        if (options_.body_sink) options_.body_sink(rec, std::span<const char>(data, n));
        return true;
      });
    }
    answer(req, res, std::move(rec));
  };
  // The pattern matches any path, so every GET, POST, PUT, PATCH and DELETE reaches the script.
  svr.Get(".*", plain);
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);
  svr.Delete(".*", with_body);

  // Binding before the thread starts makes port_ valid when the constructor returns; if no port
  // can be bound, the test process aborts.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  // listen_after_bind blocks this thread until stop; the loop below polls in 1 ms steps until the
  // server runs.
  thread_ = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  // stop makes listen_after_bind return, which lets the join finish.
  impl_->svr.stop();
  thread_.join();
}

void ScriptedServer::Enqueue(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void ScriptedServer::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void ScriptedServer::SetFallback(Reply r) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(r);
}

std::vector<Recorded> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return records_;
}

size_t ScriptedServer::Count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// Counts distinct client ports among the recorded requests; requests on one kept-alive connection
// share a port.
size_t ScriptedServer::Connections() const {
  std::lock_guard lock(mu_);
  std::set<int> ports;
  for (const Recorded& r : records_) ports.insert(r.remote_port);
  return ports.size();
}

// The handler is copied and called outside the lock, so it may take time or call Enqueue, Requests
// and the other locked methods without deadlock. With no handler, queued replies go out in order,
// and once the queue is empty each request gets a copy of the fallback.
Reply ScriptedServer::Next(const Recorded& req) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    if (!handler_) {
      if (queue_.empty()) return fallback_;
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    h = handler_;
  }
  Reply r = h(req);
  // Taking the lock again orders what the handler did before any later Requests() or Count().
  std::lock_guard lock(mu_);
  return r;
}

void ScriptedServer::Record(const Recorded& req) {
  std::lock_guard lock(mu_);
  records_.push_back(req);
}

}  // namespace parvelin::testing
