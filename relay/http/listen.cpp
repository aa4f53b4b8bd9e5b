/*
 * Turns a "HOST:PORT" text into a listening TCP socket, or tells whether it names only loopback
 * addresses. Both public functions split the text with SplitHostPort. They then resolve it with
 * getaddrinfo as a passive stream socket with a numeric port, and free the list through a
 * unique_ptr. Listen uses the first resolved address it can create, bind and listen on, and
 * reports the address getsockname gives back. IsLoopback checks every resolved address without
 * opening anything.
 */
#include "relay/http/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace parvelin::relay::http {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// IPv6 hosts are bracketed so the port's colon stays unambiguous: ::1 on port 8470 gives
// "[::1]:8470". Any family other than AF_INET6 is read as IPv4.
std::string Printable(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string out = "[";
    out.append(host).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& host_port) {
  // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:0" gives host "::1"
  // and port "0". An empty host, as in ":8470", passes and means every address.
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon + 1 == host_port.size()) {
    return Error("cannot listen on \"" + host_port + "\": give HOST:PORT, such as 127.0.0.1:8470");
  }
  std::string host = host_port.substr(0, colon);
  std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Error("cannot listen on " + host_port + ": bad port number");
  }
  // The five-digit cap keeps stoi from overflowing; "65536" passes the digit check but is refused
  // here.
  if (port.size() > 5 || std::stoi(port) > 65535) {
    return Error("cannot listen on " + host_port + ": bad port number");
  }
  return std::pair{host, port};
}

bool LoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Result<bool> IsLoopback(const std::string& host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) return split.error();
  const auto& [host, port] = *split;
  if (host.empty()) return false;  // every address
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  // The host may be a name. A single non-loopback result among its addresses makes the answer
  // false.
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) return Error("cannot listen on " + host_port + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (!LoopbackAddress(ai->ai_addr)) return false;
  }
  return true;
}

Result<Listener> Listen(const std::string& host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) return split.error();
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  // An empty host is passed as null so that AI_PASSIVE yields the wildcard addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) return Error("cannot listen on " + host_port + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::string last_error = "no usable address";
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Setting non-blocking and close-on-exec at creation leaves no moment in which the descriptor
    // lacks them.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted relay bind while old connections linger in TIME_WAIT; a
    // failure to set it is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failure on one address closes its socket and moves on to the next. If every address fails,
    // only the last error is reported.
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
      last_error = std::strerror(errno);
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // When port 0 was asked for, getsockname reports the port actually chosen.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return Listener{fd, Printable(bound)};
  }
  return Error("cannot listen on " + host_port + ": " + last_error);
}

}  // namespace parvelin::relay::http
