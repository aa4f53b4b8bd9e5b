// transfer_bench measures the relay client's streaming upload and download of a large payload
// against a local scripted relay, side by side with curl moving the same bytes to the same
// server: wall time (median and best of the runs) and peak resident memory of each process.
//
//   transfer_bench [--size-mib N] [--runs R] [--dir D]
//
// It runs itself in three other modes, one process each, so that every measured process holds
// only its own transfer: --serve SIZE (the server; prints its port), --upload URL FILE
// (Client::Send of FILE), --download URL SIZE OUT (xfer::FetchToPart into OUT), and
// --send URL FILE (xfer::Send: the encryption streamed into the upload).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "client/client.h"
#include "e2ecrypt/e2ecrypt.h"
#include "testing/scripted_server.h"
#include "xfer/download.h"
#include "xfer/upload.h"

extern char** environ;

namespace {

using namespace parvelin;
namespace fs = std::filesystem;
namespace pt = parvelin::testing;

constexpr const char* kToken = "bench-token";

// Fill writes the payload's bytes at offset into out, the same for the file on disk and the
// served download: a pattern whose period (kPeriod, an odd length) never lines up with a chunk
// or a buffer. The server copies it from a table rather than computing each byte, so that making
// the bytes costs it little next to the clients measured: a byte-by-byte pattern took the server
// a third of a second per GiB, and the figures then showed which client left it more CPU.
constexpr size_t kPeriod = (size_t{1} << 20) + 7;
constexpr size_t kTable = kPeriod + (size_t{1} << 20);  // any copy of up to 1 MiB fits

const std::vector<char>& Table() {
  static const std::vector<char> table = [] {
    std::vector<char> t(kTable);
    for (size_t i = 0; i < t.size(); ++i) {
      uint64_t x = (i % kPeriod) * 0x9E3779B97F4A7C15ull;
      t[i] = static_cast<char>(x >> 56);
    }
    return t;
  }();
  return table;
}

void Fill(uint64_t offset, std::span<char> out) {
  const std::vector<char>& t = Table();
  for (size_t done = 0; done < out.size();) {
    size_t at = static_cast<size_t>((offset + done) % kPeriod);
    size_t n = std::min(out.size() - done, kTable - at);
    std::memcpy(out.data() + done, t.data() + at, n);
    done += n;
  }
}

int Serve(uint64_t size) {
  pt::ScriptedServer::Options opts;
  opts.keep_alive = true;
  opts.body_limit = 0;  // count request bodies, keep none
  pt::ScriptedServer server(opts);
  server.SetHandler([size](const pt::Recorded& req) {
    if (req.method == "PUT") {
      return pt::Reply::JSON(200, R"({"files":[{"id":"f1","recipient_id":"u1"}]})");
    }
    pt::Reply r;
    r.content_type = "application/octet-stream";
    r.gen_size = size;
    r.gen = Fill;
    return r;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }  // runs until the driver closes our stdin
  return 0;
}

int Upload(const std::string& url, const std::string& path) {
  client::Client c(url, kToken);
  auto f = File::Open(path, O_RDONLY);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().Text().c_str()), 1;
  auto size = f->Size();
  auto r = c.Send({"u1"}, "bmFtZQ", static_cast<int64_t>(*size), *f);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
  return 0;
}

int Download(const std::string& url, uint64_t size, const std::string& out) {
  client::Client c(url, kToken);
  Status st = xfer::FetchToPart(c, "f1", static_cast<int64_t>(size), out);
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Text().c_str()), 1;
  return 0;
}

int SendEncrypted(const std::string& url, const std::string& path) {
  client::Client c(url, kToken);
  auto me = e2ecrypt::GenerateIdentity();
  auto bob = e2ecrypt::GenerateIdentity();
  client::Friend f;
  f.ID = "u1";
  f.Pubkey = bob->recipient;
  int64_t last = 0;
  auto r = xfer::Send(c, me->recipient, path, {f}, [&](int64_t done, int64_t) { last = done; });
  if (!r) return std::fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
  return last == r->size ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
};

// Spawn runs argv to its end and measures it.
Run Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", args[0].c_str());
    std::exit(1);
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool SameFiles(const std::string& a, const std::string& b) {
  auto fa = File::Open(a, O_RDONLY), fb = File::Open(b, O_RDONLY);
  if (!fa || !fb) return false;
  std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
  for (;;) {
    auto na = fa->Read(ba), nb = fb->Read(bb);
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
  }
}

int Drive(const std::string& self, uint64_t size, int runs, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string payload = (dir / "payload.bin").string();
  const std::string out_curl = (dir / "curl.out").string();
  const std::string out_ours = (dir / "ours.out").string();
  {
    auto f = File::Open(payload, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      Fill(off, std::span<char>(buf.data(), n));
      if (!f->Write(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), n))) return 1;
    }
  }

  // The server, in a process of its own; its port comes on a pipe.
  int to_srv[2], from_srv[2];
  if (pipe(to_srv) != 0 || pipe(from_srv) != 0) return 1;
  pid_t srv = fork();
  if (srv == 0) {
    dup2(to_srv[0], 0);
    dup2(from_srv[1], 1);
    close(to_srv[1]);
    close(from_srv[0]);
    execl(self.c_str(), self.c_str(), "--serve", std::to_string(size).c_str(), nullptr);
    _exit(127);
  }
  close(to_srv[0]);
  close(from_srv[1]);
  char portbuf[16] = {};
  if (read(from_srv[0], portbuf, sizeof portbuf - 1) <= 0) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi(portbuf));
  const std::string auth = std::string("Authorization: Bearer ") + kToken;

  struct Row {
    const char* name;
    std::vector<std::string> argv;
    const std::string* out;  // a file removed before every run
    std::vector<double> times;
    long rss = 0;
  };
  std::vector<Row> rows = {
      {"upload   curl -T",
       {"curl", "-sS", "-f", "-H", auth, "-H", "Expect:", "-T", payload, "-o", "/dev/null",
        url + "/v1/files?name=bmFtZQ&to=u1"},
       nullptr,
       {},
       0},
      {"upload   Client::Send", {self, "--upload", url, payload}, nullptr, {}, 0},
      {"download curl -o",
       {"curl", "-sS", "-f", "-H", auth, "-o", out_curl, url + "/v1/files/f1"},
       &out_curl,
       {},
       0},
      {"download FetchToPart",
       {self, "--download", url, std::to_string(size), out_ours},
       &out_ours,
       {},
       0},
      {"send     xfer::Send (encrypt + upload)", {self, "--send", url, payload}, nullptr, {}, 0},
  };
  // The two clients of each pair take turns at going first, so that neither always meets the
  // memory the other one just left (first writes into fresh memory cost more on a virtual machine).
  for (int i = 0; i < runs; ++i) {
    const std::vector<size_t> order =
        i % 2 == 0 ? std::vector<size_t>{0, 1, 2, 3, 4} : std::vector<size_t>{1, 0, 3, 2, 4};
    for (size_t k : order) {
      Row& row = rows[k];
      if (row.out) fs::remove(*row.out);
      Run r = Spawn(row.argv);
      row.times.push_back(r.seconds);
      row.rss = std::max(row.rss, r.max_rss_kib);
    }
  }
  bool same = SameFiles(out_curl, out_ours);
  close(to_srv[1]);
  waitpid(srv, nullptr, 0);

  std::printf("payload %.0f MiB, %d runs, server %s\n", static_cast<double>(size) / (1 << 20), runs,
              url.c_str());
  std::printf("%-40s %10s %10s %12s %14s\n", "", "median s", "best s", "MiB/s (best)",
              "peak RSS MiB");
  for (const Row& row : rows) {
    double best = *std::min_element(row.times.begin(), row.times.end());
    std::printf("%-40s %10.2f %10.2f %12.0f %14.1f\n", row.name, Median(row.times), best,
                static_cast<double>(size) / (1 << 20) / best, static_cast<double>(row.rss) / 1024);
  }
  auto ratio = [&](size_t ours, size_t curl) {
    return Median(rows[ours].times) / Median(rows[curl].times);
  };
  std::printf("upload ratio (ours/curl, medians):   %.2f\n", ratio(1, 0));
  std::printf("download ratio (ours/curl, medians): %.2f\n", ratio(3, 2));
  std::printf("downloaded files identical: %s\n", same ? "yes" : "NO");
  fs::remove(payload);
  fs::remove(out_curl);
  fs::remove(out_ours);
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--serve" && a.size() == 2) return Serve(std::stoull(a[1]));
  if (!a.empty() && a[0] == "--upload" && a.size() == 3) return Upload(a[1], a[2]);
  if (!a.empty() && a[0] == "--download" && a.size() == 4) {
    return Download(a[1], std::stoull(a[2]), a[3]);
  }
  if (!a.empty() && a[0] == "--send" && a.size() == 3) return SendEncrypted(a[1], a[2]);
  uint64_t mib = 1024;
  int runs = 3;
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir =
      fs::path(tmp && *tmp ? tmp : "/tmp") / ("pv-transfer-bench-" + std::to_string(getpid()));
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--size-mib")
      mib = std::stoull(a[i + 1]);
    else if (a[i] == "--runs")
      runs = std::stoi(a[i + 1]);
    else if (a[i] == "--dir")
      dir = a[i + 1];
  }
  std::string self = fs::canonical("/proc/self/exe").string();
  int rc = Drive(self, mib << 20, runs, dir);
  fs::remove_all(dir);
  return rc;
}
