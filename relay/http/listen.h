// Listen opens the relay's listening socket from a "HOST:PORT" text ("127.0.0.1:8470",
// "[::1]:0", "localhost:8470"; port 0 picks a free port) and tells the address it got.
#pragma once

#include <string>

#include "base/result.h"

namespace parvelin::relay::http {

struct Listener {
  int fd = -1;          // the listening socket (non-blocking, close-on-exec); caller owns it
  std::string address;  // the bound address as "HOST:PORT" ("[HOST]:PORT" for IPv6)
};

Result<Listener> Listen(const std::string& host_port);

// IsLoopback tells whether every address that "HOST:PORT" names is a loopback one (127.0.0.0/8,
// ::1), without opening a socket. An empty host (every address) is not loopback.
Result<bool> IsLoopback(const std::string& host_port);

}  // namespace parvelin::relay::http
