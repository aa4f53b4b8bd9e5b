// relay_load: a load generator for parvelin-relay on one epoll loop.
//
//   relay_load poll --port P[,P2...] [--devices 2000] [--waits 100] [--interval 5]
//                   [--duration 60]
//     registers the devices, then each polls GET /v1/inbox every interval seconds (spread
//     evenly) over its own keep-alive connection while `waits` further accounts keep a pairing
//     wait open at all times; reports polls per second and latency percentiles.
//   relay_load rate --port P[,P2...] [--connections 32] [--duration 10] [--path /v1/inbox]
//                   [--setup-inbox K] [--token T]
//     sends requests back to back on every connection; with --setup-inbox K it first makes an
//     account with K files waiting and polls that inbox. Reports requests per second, latency
//     and the answer's body size (to serve a same-sized file from another server).
//
// With several ports (relay instances sharing one database), the devices, waits and
// connections are dealt out over them in turn: device i registers, pairs and polls through
// port i mod N, and the inbox of --setup-inbox is filled through the first port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPubkey = "age1q6jw7zhgeus4dct7r7srn8cg3zdydcjlchvy73aterfqzy253gpqcn44a6";

int Connect(int port, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

std::string RequestText(const std::string& method, const std::string& path,
                        const std::string& token, const std::string& body, bool close_after) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (close_after) r += "Connection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Blocking one-shot request for the setup phase; returns the body (status in *status).
std::string Call(int port, const std::string& method, const std::string& path,
                 const std::string& token, const std::string& body, int* status = nullptr) {
  int fd = Connect(port, true);
  std::string req = RequestText(method, path, token, body, true);
  (void)!write(fd, req.data(), req.size());
  std::string in;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  close(fd);
  if (status) *status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
  size_t at = in.find("\r\n\r\n");
  return at == std::string::npos ? "" : in.substr(at + 4);
}

// Field pulls "key":"value" out of a small JSON answer.
std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

struct Account {
  std::string id, token;
};

Account Register(int port, const std::string& name) {
  std::string body = Call(port, "POST", "/v1/users", "",
                          "{\"name\":\"" + name + "\",\"pubkey\":\"" + kPubkey + "\"}");
  return {Field(body, "user_id"), Field(body, "token")};
}

struct Conn {
  int port = 0;
  int fd = -1;
  bool wait = false;    // a pairing wait rather than a poll
  std::string request;  // the request it repeats
  std::string out;      // bytes still to send
  std::string in;       // bytes of the answer so far
  Clock::time_point sent{};
  bool busy = false;
};

// ResponseLength is the byte length of a complete response at the start of `in`, or 0.
size_t ResponseLength(const std::string& in, int* status) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  *status = std::atoi(in.c_str() + 9);
  size_t len = 0;
  size_t cl = in.find("Content-Length: ");
  if (cl == std::string::npos) cl = in.find("content-length: ");
  if (cl != std::string::npos && cl < end) len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
  if (in.size() < end + 4 + len) return 0;
  return end + 4 + len;
}

struct Stats {
  std::vector<double> ms;
  long errors = 0;
  long waits_answered = 0;
  size_t body_bytes = 0;
};

void Report(const char* what, Stats& s, double seconds) {
  std::sort(s.ms.begin(), s.ms.end());
  auto pct = [&](double p) {
    return s.ms.empty() ? 0.0
                        : s.ms[std::min(s.ms.size() - 1, static_cast<size_t>(p * s.ms.size()))];
  };
  std::printf(
      "%s: %zu requests in %.1f s = %.0f per second; latency ms p50 %.2f p99 %.2f "
      "p99.9 %.2f max %.2f; errors %ld; pairing waits answered %ld; body %zu bytes\n",
      what, s.ms.size(), seconds, s.ms.size() / seconds, pct(0.50), pct(0.99), pct(0.999),
      s.ms.empty() ? 0.0 : s.ms.back(), s.errors, s.waits_answered, s.body_bytes);
}

void Send(int ep, Conn& c) {
  c.out = c.request;
  c.in.clear();
  c.sent = Clock::now();
  c.busy = true;
  ssize_t n = write(c.fd, c.out.data(), c.out.size());
  if (n > 0) c.out.erase(0, static_cast<size_t>(n));
  epoll_event ev{};
  ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  ev.data.ptr = &c;
  epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
}

// Run drives the connections: polls are due on their schedule (interval 0: back to back),
// waits are re-sent as soon as they are answered.
void Run(std::vector<Conn>& conns, double interval_s, double duration_s, Stats& st,
         bool warmup_first) {
  int ep = epoll_create1(0);
  for (auto& c : conns) {
    c.fd = Connect(c.port, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  using Due = std::pair<Clock::time_point, Conn*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  auto start = Clock::now() + std::chrono::milliseconds(200);
  auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_s));
  size_t polls = 0;
  for (auto& c : conns) {
    if (c.wait) {
      due.push({start, &c});
    } else {
      auto phase = interval_s > 0
                       ? interval * static_cast<long>(polls) / static_cast<long>(conns.size())
                       : Clock::duration(0);
      due.push({start + phase, &c});
      ++polls;
    }
  }
  auto measure_from = start + (warmup_first && interval_s > 0 ? interval : std::chrono::seconds(1));
  auto end = measure_from +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
  std::vector<epoll_event> events(1024);
  char buf[65536];
  while (Clock::now() < end) {
    auto now = Clock::now();
    while (!due.empty() && due.top().first <= now) {
      Conn* c = due.top().second;
      due.pop();
      if (!c->busy) Send(ep, *c);
    }
    int timeout = 50;
    if (!due.empty()) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(due.top().first - Clock::now())
              .count();
      timeout = static_cast<int>(std::clamp<long>(ms, 0, 50));
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (events[i].events & EPOLLOUT && !c.out.empty()) {
        ssize_t w = write(c.fd, c.out.data(), c.out.size());
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        if (c.out.empty()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &c;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t r = read(c.fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ++st.errors;  // closed: reconnect and carry on
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = Connect(c.port, false);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        c.busy = false;
        due.push({Clock::now() + std::chrono::milliseconds(100), &c});
        continue;
      }
      c.in.append(buf, static_cast<size_t>(r));
      int status = 0;
      size_t len = ResponseLength(c.in, &status);
      if (len == 0) continue;
      auto done = Clock::now();
      c.busy = false;
      if (c.wait) {
        if (done >= measure_from) ++st.waits_answered;
        if (status != 204 && status != 200) ++st.errors;
        due.push({done, &c});
        continue;
      }
      if (done >= measure_from && done < end) {
        st.ms.push_back(std::chrono::duration<double, std::milli>(done - c.sent).count());
        if (status != 200) ++st.errors;
        st.body_bytes = len - c.in.find("\r\n\r\n") - 4;
      }
      due.push({interval_s > 0 ? c.sent + interval : done, &c});
    }
  }
  for (auto& c : conns) close(c.fd);
  close(ep);
}

// Ports reads "P[,P2...]".
std::vector<int> Ports(const std::string& text) {
  std::vector<int> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::atoi(text.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

double Flag(std::map<std::string, std::string>& flags, const char* name, double fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : std::atof(it->second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_load poll|rate --port P [flags] (see the source)\n");
    return 1;
  }
  std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  std::vector<int> ports = Ports(flags.count("--port") ? flags["--port"] : "");
  if (ports.empty() || ports[0] <= 0) {
    std::fprintf(stderr, "relay_load: --port P[,P2...] is required\n");
    return 1;
  }
  int port = ports[0];
  auto port_of = [&](size_t i) { return ports[i % ports.size()]; };
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Stats st;
  if (mode == "poll") {
    int devices = static_cast<int>(Flag(flags, "--devices", 2000));
    int waits = static_cast<int>(Flag(flags, "--waits", 100));
    double interval = Flag(flags, "--interval", 5);
    double duration = Flag(flags, "--duration", 60);
    std::vector<Conn> conns(static_cast<size_t>(devices + waits));
    for (int i = 0; i < devices + waits; ++i) {
      Conn& c = conns[static_cast<size_t>(i)];
      c.port = port_of(static_cast<size_t>(i));
      Account a = Register(c.port, "device" + std::to_string(i));
      if (i < devices) {
        c.request = RequestText("GET", "/v1/inbox", a.token, "", false);
      } else {
        std::string code = Field(Call(c.port, "POST", "/v1/pairings", a.token, ""), "code");
        c.wait = true;
        c.request =
            RequestText("POST", "/v1/pairings/wait", a.token, "{\"code\":\"" + code + "\"}", false);
      }
    }
    std::printf("registered %d devices and %d pairing waiters over %zu port(s)\n", devices, waits,
                ports.size());
    Run(conns, interval, duration, st, true);
    Report("poll", st, duration);
  } else if (mode == "rate") {
    int n = static_cast<int>(Flag(flags, "--connections", 32));
    double duration = Flag(flags, "--duration", 10);
    std::string path = flags.count("--path") ? flags["--path"] : "/v1/inbox";
    std::string token = flags.count("--token") ? flags["--token"] : "";
    int files = static_cast<int>(Flag(flags, "--setup-inbox", -1));
    if (files >= 0) {
      Account me = Register(port, "Reader");
      Account sender = Register(port, "Sender");
      std::string code = Field(Call(port, "POST", "/v1/pairings", sender.token, ""), "code");
      Call(port, "POST", "/v1/pairings/redeem", me.token, "{\"code\":\"" + code + "\"}");
      for (int i = 0; i < files; ++i) {
        int status = 0;
        Call(port, "PUT",
             "/v1/files?name=ZW5jcnlwdGVkLW5hbWUtb2YtZmlsZS0" + std::to_string(i) + "&to=" + me.id,
             sender.token, std::string(1000, 'x'), &status);
        if (status != 200) std::fprintf(stderr, "setup upload answered %d\n", status);
      }
      token = me.token;
    }
    std::vector<Conn> conns(static_cast<size_t>(n));
    for (size_t i = 0; i < conns.size(); ++i) {
      conns[i].port = port_of(i);
      conns[i].request = RequestText("GET", path, token, "", false);
    }
    Run(conns, 0, duration, st, false);
    Report("rate", st, duration);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  return 0;
}
