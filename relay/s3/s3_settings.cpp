#include "relay/s3/s3_settings.h"

#include <string_view>

namespace parvelin::relay::s3 {

namespace {

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool ValidBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!LowerOrDigit(b.front()) || !LowerOrDigit(b.back())) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (!LowerOrDigit(c) && c != '.' && c != '-') return false;
    // A dot may not follow a dot or a hyphen, and a hyphen may not follow a dot: "a..b", "a-.b"
    // and "a.-b" all fail.
    if (c == '.' && i > 0 && (b[i - 1] == '.' || b[i - 1] == '-')) return false;
    if (c == '-' && i > 0 && b[i - 1] == '.') return false;
  }
  return true;
}

// ValidPrefix accepts "a/b" and "a/b/" (segments of [A-Za-z0-9._-], none empty, none "." or
// "..").
bool ValidPrefix(std::string_view p) {
  if (p.empty()) return true;
  // Only one trailing slash is dropped, so "a/b//" keeps an empty last segment and fails, and "/"
  // alone becomes empty and fails below.
  if (p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.size() > 512) return false;
  size_t start = 0;
  // The test uses <= so that the last segment, which has no slash after it, is checked too; start
  // then becomes size + 1 and the loop ends. A leading slash gives an empty first segment, which
  // is rejected.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = LowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

bool ValidRegion(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!LowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

// ValidEndpoint accepts "http://" or "https://" followed by a host and an optional port, with
// no path, query, fragment or user information.
bool ValidEndpoint(std::string_view e) {
  std::string_view rest;
  // rfind(x, 0) == 0 is a prefix test.
  if (e.rfind("https://", 0) == 0) {
    rest = e.substr(8);
  } else if (e.rfind("http://", 0) == 0) {
    rest = e.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : rest) {
    // Because '/', '?', '#' and '@' are not in this set, any path, query, fragment or user
    // information is rejected. The port is not checked as a number.
    bool ok = LowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':' ||
              c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<BlobStoreLocation> ParseBlobStore(const std::string& text) {
  constexpr std::string_view kScheme = "s3://";
  const std::string usage = "--blob-store: expected s3://BUCKET[/PREFIX], got \"" + text + "\"";
  if (text.rfind(kScheme, 0) != 0) return Error(usage);
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view bucket = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!ValidBucket(bucket)) {
    return Error("--blob-store: \"" + std::string(bucket) +
                 "\" is not a bucket name (3 to 63 lower-case letters, digits, dots and hyphens)");
  }
  if (!ValidPrefix(prefix)) {
    return Error("--blob-store: the prefix \"" + std::string(prefix) +
                 "\" may hold only letters, digits, \".\", \"-\", \"_\" and \"/\" between names");
  }
  BlobStoreLocation loc{std::string(bucket), std::string(prefix)};
  // The prefix is stored ending in '/', so a key is simply prefix + key.
  if (!loc.prefix.empty() && loc.prefix.back() != '/') loc.prefix += '/';
  return loc;
}

Result<S3Settings> MakeS3Settings(const std::string& blob_store, const std::string& endpoint,
                                  const std::string& region, int64_t part_size,
                                  const std::function<const char*(const char*)>& getenv) {
  auto loc = ParseBlobStore(blob_store);
  if (!loc) return loc.error();
  S3Settings s;
  s.bucket = loc->bucket;
  s.prefix = loc->prefix;
  // An empty flag keeps kDefaultRegion, which is valid, so the error below only ever quotes a
  // non-empty flag value.
  if (!region.empty()) s.region = region;
  if (!ValidRegion(s.region)) {
    return Error("--s3-region: \"" + region + "\" is not a region name (such as us-east-1)");
  }
  s.endpoint = endpoint;
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  if (s.endpoint.empty()) s.endpoint = "https://s3." + s.region + ".amazonaws.com";
  if (!ValidEndpoint(s.endpoint)) {
    return Error("--s3-endpoint: expected http(s)://HOST[:PORT], got \"" + endpoint + "\"");
  }
  // Both bounds are inclusive: exactly 5 MiB (5242880) is accepted.
  if (part_size < kMinPartSize || part_size > kMaxPartSize) {
    return Error("--s3-part-size: must be between 5 MiB and 5 GiB");
  }
  s.part_size = part_size;
  auto env = [&](const char* name) {
    const char* v = getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  s.access_key = env("AWS_ACCESS_KEY_ID");
  s.secret_key = env("AWS_SECRET_ACCESS_KEY");
  s.session_token = env("AWS_SESSION_TOKEN");
  // AWS_SESSION_TOKEN may be unset; only the key pair is required.
  if (s.access_key.empty() || s.secret_key.empty()) {
    return Error("--blob-store " + blob_store +
                 " needs the credentials in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  return s;
}

}  // namespace parvelin::relay::s3
