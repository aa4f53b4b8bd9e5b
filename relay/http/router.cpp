/*
 * Keeps routes in the order they were added and tries them in that order; the first entry whose
 * segments and method fit wins. Route records whether any entry matched the path alone, which
 * decides between 405 and 404. It also builds an access-log path from the pattern, with hidden
 * parameters masked.
 */
#include "relay/http/router.h"

#include "relay/api/errors.h"

namespace parvelin::relay::http {

namespace {

std::vector<std::string> SplitPattern(const std::string& pattern) {
  std::vector<std::string> parts;
  // Splitting starts after the leading slash and keeps empty parts, the same way request paths are
  // split. So "/v1/x/" gives "v1", "x", "" and matches only a request with that trailing slash.
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    parts.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "{}" with no name counts as an ordinary literal segment.
bool IsParam(const std::string& part) {
  return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

}  // namespace

void Router::Add(std::string method, const std::string& pattern, Handler handler,
                 std::set<std::string> hidden) {
  routes_.push_back(
      Entry{std::move(method), SplitPattern(pattern), std::move(handler), std::move(hidden)});
}

Begun Router::Route(Request& req) const {
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.pattern.size() != req.segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < r.pattern.size() && match; ++i) {
      if (IsParam(r.pattern[i])) {
        // An empty segment fails a parameter. The loop then stops, and the params written so far
        // are thrown away.
        if (req.segments[i].empty()) match = false;
        params[r.pattern[i].substr(1, r.pattern[i].size() - 2)] = req.segments[i];
      } else {
        match = r.pattern[i] == req.segments[i];
      }
    }
    if (!match) continue;
    path_known = true;
    // The path matched here, so if no entry has this method the answer becomes 405, not 404.
    if (r.method != req.method) continue;
    req.params = std::move(params);
    std::string log_path;
    for (const auto& part : r.pattern) {
      log_path += '/';
      if (IsParam(part) && r.hidden.contains(part.substr(1, part.size() - 2))) {
        log_path += '*';
      } else if (IsParam(part)) {
        log_path += req.params[part.substr(1, part.size() - 2)];
      } else {
        log_path += part;
      }
    }
    req.log_path = std::move(log_path);
    return r.handler(req);
  }
  if (path_known) {
    return api::ErrorResponse(405, "method_not_allowed",
                              "This relay does not accept " + req.method + " on this path.");
  }
  return api::ErrorResponse(404, "not_found", "There is no such API path on this relay.");
}

}  // namespace parvelin::relay::http
