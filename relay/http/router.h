// Router maps a method and a path onto a handler. Patterns are written like
// "/v1/friends/{id}/tags/{tag}": a {name} segment matches any one non-empty segment and is
// handed to the handler in Request::params. Segments named in `hidden` are written as "*" in
// the access log (a group name is the user's private text).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "relay/http/exchange.h"

namespace parvelin::relay::http {

using Handler = std::function<Begun(Request&)>;

class Router {
 public:
  void Add(std::string method, const std::string& pattern, Handler handler,
           std::set<std::string> hidden = {});
  // Route finds the handler for req (filling params and log_path) and calls it; unknown paths
  // answer 404 and known paths with another method 405.
  Begun Route(Request& req) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
    std::set<std::string> hidden;
  };
  std::vector<Entry> routes_;
};

}  // namespace parvelin::relay::http
