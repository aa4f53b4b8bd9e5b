// The relay over HTTPS: it serves the certificate it was given, picks up a renewed one without a
// restart (a change of the files, or SIGHUP), keeps serving the old one while the new pair is
// incomplete, takes its files from the environment too, and refuses to start with files it
// cannot use. Certificates come from a test authority made with openssl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "testing/relay_process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace parvelin::relaytest {
namespace {

using testing::IssuedCert;
using testing::RelayProcess;
using testing::TempDir;
using testing::TestPki;
namespace fs = std::filesystem;

struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string subject;  // the served certificate's subject, as "CN = name"
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Fetch makes one request on a fresh connection, trusting only `ca_file`; `old_tls` offers
// only TLS 1.0 and 1.1.
Fetched Fetch(const std::string& url, const std::string& ca_file, bool old_tls = false) {
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c.get(), CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &Discard);
  if (old_tls) {
    curl_easy_setopt(c.get(), CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
    curl_easy_setopt(c.get(), CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  }
  Fetched f;
  f.rc = curl_easy_perform(c.get());
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &f.status);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c.get(), CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
      info->num_of_certs > 0) {
    for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
      std::string line = s->data;
      if (line.rfind("Subject:", 0) == 0) f.subject = line.substr(8);
    }
  }
  return f;
}

// Install puts a certificate and key where the relay reads them, each file replaced at once
// (written beside, then renamed over), the way renewal tools do.
void Install(const IssuedCert& from, const IssuedCert& live, bool cert = true, bool key = true) {
  auto replace = [](const std::string& src, const std::string& dst) {
    fs::copy_file(src, dst + ".new", fs::copy_options::overwrite_existing);
    fs::rename(dst + ".new", dst);
  };
  if (cert) replace(from.cert, live.cert);
  if (key) replace(from.key, live.key);
}

// WaitFor polls `ok` for up to 15 seconds.
bool WaitFor(const std::function<bool()>& ok) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RelayTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TestPki::Make(dir.path());
    ASSERT_TRUE(made) << made.error().Text();
    pki = std::make_unique<TestPki>(std::move(*made));
    live = {dir / "live.pem", dir / "live.key"};
  }

  IssuedCert Issue(const std::string& name) {
    auto c = pki->Issue(name, name);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : IssuedCert{};
  }

  TempDir dir;
  std::unique_ptr<TestPki> pki;
  IssuedCert live;
};

TEST_F(RelayTlsTest, ServesHttpsAndPicksUpRenewedCertificates) {
  Install(Issue("first"), live);
  auto relay = RelayProcess::Start({"--tls-cert", live.cert, "--tls-key", live.key});
  ASSERT_TRUE(relay) << relay.error().Text();
  std::string url = (*relay)->BaseURL() + "/v1/inbox";
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

  Fetched f = Fetch(url, pki->CaFile());
  ASSERT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
  EXPECT_EQ(f.status, 401);  // the API answers over TLS (no token here)
  EXPECT_EQ(f.subject, "CN = first");
  // TLS 1.0 and 1.1 are refused.
  Fetched old = Fetch(url, pki->CaFile(), /*old_tls=*/true);
  EXPECT_NE(old.rc, CURLE_OK);
  EXPECT_EQ(old.status, 0);
  // Plain HTTP on the HTTPS port gets no answer.
  std::string plain = "http://127.0.0.1:" + std::to_string((*relay)->Port()) + "/v1/inbox";
  EXPECT_EQ(Fetch(plain, pki->CaFile()).status, 0);

  // SIGHUP reads the files again even when they did not change.
  (*relay)->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] {
    return Count((*relay)->Log(), "TLS certificate loaded: CN=first") == 1;
  })) << (*relay)->Log();

  // A renewal is served without a restart.
  Install(Issue("second"), live);
  EXPECT_TRUE(WaitFor([&] { return Fetch(url, pki->CaFile()).subject == "CN = second"; }));

  // A new certificate without its key yet: the old pair keeps serving, and says why.
  IssuedCert third = Issue("third");
  const std::string kMismatch = "does not belong to the certificate";
  size_t mismatches = Count((*relay)->Log(), kMismatch);
  Install(third, live, /*cert=*/true, /*key=*/false);
  EXPECT_TRUE(WaitFor([&] { return Count((*relay)->Log(), kMismatch) > mismatches; }))
      << (*relay)->Log();
  Fetched during = Fetch(url, pki->CaFile());
  EXPECT_EQ(during.rc, CURLE_OK);
  EXPECT_EQ(during.subject, "CN = second");
  Install(third, live, /*cert=*/false, /*key=*/true);
  EXPECT_TRUE(WaitFor([&] { return Fetch(url, pki->CaFile()).subject == "CN = third"; }));
  EXPECT_TRUE((*relay)->Running());
  EXPECT_TRUE((*relay)->Stop());
}

TEST_F(RelayTlsTest, TakesItsFilesFromTheEnvironment) {
  Install(Issue("from-env"), live);
  setenv("PARVELIN_RELAY_TLS_CERT", live.cert.c_str(), 1);
  setenv("PARVELIN_RELAY_TLS_KEY", live.key.c_str(), 1);
  auto relay = RelayProcess::Start();
  unsetenv("PARVELIN_RELAY_TLS_CERT");
  unsetenv("PARVELIN_RELAY_TLS_KEY");
  ASSERT_TRUE(relay) << relay.error().Text();
  Fetched f =
      Fetch("https://127.0.0.1:" + std::to_string((*relay)->Port()) + "/v1/inbox", pki->CaFile());
  EXPECT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
  EXPECT_EQ(f.subject, "CN = from-env");
}

// RunRelay runs the relay with test-made arguments (no outside input) and captures its output.
std::pair<int, std::string> RunRelay(const std::string& args) {
  std::string cmd = "'" + RelayProcess::Binary() + "' " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  int st = pclose(p.release());
  return {WEXITSTATUS(st), out};
}

TEST_F(RelayTlsTest, RefusesFilesItCannotUse) {
  IssuedCert a = Issue("a");
  IssuedCert b = Issue("b");
  std::string data = dir / "data";
  std::string base = "--listen 127.0.0.1:0 --data " + data;
  struct Case {
    const char* what;
    std::string args;
    const char* says;
  } cases[] = {
      {"certificate without key", base + " --tls-cert " + a.cert,
       "--tls-cert and --tls-key go together"},
      {"key without certificate", base + " --tls-key " + a.key,
       "--tls-cert and --tls-key go together"},
      {"missing certificate", base + " --tls-cert " + dir / "none.pem" + " --tls-key " + a.key,
       "cannot read the TLS certificate"},
      {"key is not a key", base + " --tls-cert " + a.cert + " --tls-key " + a.cert,
       "cannot use the TLS key"},
      {"certificate is not a certificate", base + " --tls-cert " + a.key + " --tls-key " + a.key,
       "cannot use the TLS certificate"},
      {"another certificate's key", base + " --tls-cert " + a.cert + " --tls-key " + b.key,
       "does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, out] = RunRelay(c.args);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  }
  EXPECT_FALSE(fs::exists(data)) << "refused before taking the data folder";
}

}  // namespace
}  // namespace parvelin::relaytest
