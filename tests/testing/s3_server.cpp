/*
 * Launches s3rver under node, learns its port, and reads its store folder directly so tests can
 * see stored objects and unfinished multipart uploads without S3 requests. Start checks for the
 * npm install, makes root_ with a store/ folder, spawns server.js with the store path and the
 * bucket, and reads the first line of its output pipe. Spawn, ReadLine and StopChild come from
 * child.h. The destructor stops the process and removes root_. The listing methods all walk
 * root_/store/bucket_.
 */
#include "testing/s3_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/child.h"

namespace parvelin::testing {

namespace {

// s3rver keeps an object KEY as the file "KEY._S3rver_object" and the parts of multipart
// uploads under "._S3rver_uploads/ID" in the bucket's folder.
constexpr std::string_view kObjectSuffix = "._S3rver_object";
constexpr const char* kUploadsDir = "._S3rver_uploads";

std::string ScriptDir() {
  if (const char* env = std::getenv("PV_S3_SERVER_DIR"); env && *env) return env;
  // PV_S3_SERVER_DIR is the default compiled into the build; a non-empty environment variable
  // overrides it.
  return PV_S3_SERVER_DIR;
}

}  // namespace

Result<std::unique_ptr<S3Server>> S3Server::Start(const std::string& bucket) {
  std::string dir = ScriptDir();
  if (!std::filesystem::exists(dir + "/node_modules/s3rver")) {
    return Error(dir + "/node_modules/s3rver is missing: run scripts/setup");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "pv-s3-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp: " + std::string(strerror(errno)));
  std::unique_ptr<S3Server> s(new S3Server());
  s->root_ = tmpl;
  s->bucket_ = bucket;
  // store/ must exist before launch because the server is given it as its storage folder.
  std::filesystem::create_directory(s->root_ + "/store");
  // s3rver's listing continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
  auto child =
      Spawn({"node", "--openssl-legacy-provider", dir + "/server.js", s->root_ + "/store", bucket},
            s->root_ + "/server.log");
  if (!child) return child.error();
  s->pid_ = child->pid;
  auto line = ReadLine(child->out_fd, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // The pipe's read end is closed after the one line, whatever the result.
  close(child->out_fd);
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  // pid_ is already set, so returning drops s and its destructor stops the child and removes the
  // folder.
  if (!line || line->rfind(kPrefix, 0) != 0) {
    std::string why = line ? "unexpected line: " + *line : line.error().Text();
    return Error("s3rver did not start (" + why + "): " + s->Log());
  }
  s->port_ = std::atoi(line->c_str() + kPrefix.size());
  return s;
}

S3Server::~S3Server() {
  if (pid_ > 0) StopChild(pid_);
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string S3Server::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> S3Server::PendingUploads() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(root_ + "/store/" + bucket_ + "/" + kUploadsDir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t S3Server::PartsOf(const std::string& upload_id) const {
  // A part N is the file "N", and "N.md5" once it arrived whole.
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           root_ + "/store/" + bucket_ + "/" + kUploadsDir + "/" + upload_id, ec)) {
    // Only ".md5" files count, so files "1", "1.md5" and "2" give 1 part.
    if (e.path().extension() == ".md5") ++n;
  }
  return n;
}

std::vector<std::string> S3Server::Objects() const {
  std::vector<std::string> out;
  std::error_code ec;
  std::string base = root_ + "/store/" + bucket_;
  for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), base, ec).string();
    // The path must be strictly longer than the suffix, so a file named only the suffix yields no
    // empty key; part files such as "1.md5" never match.
    if (rel.size() > kObjectSuffix.size() &&
        rel.compare(rel.size() - kObjectSuffix.size(), kObjectSuffix.size(), kObjectSuffix) == 0) {
      out.push_back(rel.substr(0, rel.size() - kObjectSuffix.size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string S3Server::Log() const { return Tail(root_ + "/server.log", 8000); }

}  // namespace parvelin::testing
