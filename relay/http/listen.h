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

}  // namespace parvelin::relay::http
