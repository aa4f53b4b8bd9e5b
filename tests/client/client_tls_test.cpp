// The relay client over HTTPS against a real parvelin-relay with certificates from a test
// authority: PARVELIN_CA_FILE makes that authority the one trusted (instead of the system's),
// and a certificate that cannot be trusted reaches the user as a sentence with the reason, not
// as a library's error code. A whole download also runs over TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "client/client.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace parvelin::clienttest {
namespace {

using testing::RelayProcess;
using testing::TempDir;
using testing::TestPki;

constexpr const char* kRecipient = "age1q6jw7zhgeus4dct7r7srn8cg3zdydcjlchvy73aterfqzy253gpqcn44a6";
// Every failure case below expects the error text to start with this prefix and then carry a
// reason of more than five characters.
constexpr std::string_view kUntrusted = "The relay's certificate isn't trusted: ";

// CaFileEnv sets PARVELIN_CA_FILE (or unsets it for nullopt) for its lifetime.
class CaFileEnv {
 public:
  // nullopt unsets the variable rather than setting it empty, so the client falls back to the
  // system's authorities; the "system's authorities" case depends on that.
  explicit CaFileEnv(const std::optional<std::string>& file) {
    if (file) {
      setenv("PARVELIN_CA_FILE", file->c_str(), 1);
    } else {
      unsetenv("PARVELIN_CA_FILE");
    }
  }
  // The destructor always unsets, whatever the constructor did, so one case's setting cannot carry
  // into the next iteration or test; a value set before the object existed is not restored.
  ~CaFileEnv() { unsetenv("PARVELIN_CA_FILE"); }
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Returns 0 once at_ reaches the end of s_. n is capped by what remains, so at_ never passes
    // s_.size().
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

class StringSink : public client::DownloadSink {
 public:
  // The status is ignored; this sink only accumulates bytes for the comparison at the end of the
  // transfer test.
  Status Open(int) override { return Ok(); }
  Status Write(std::span<const uint8_t> d) override {
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Ok();
  }
  std::string got;
};

class ClientTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite: two independent authorities share one temporary directory, the first
  // issues both relay certificates, and one relay process is started per certificate.
  static void SetUpTestSuite() {
    dir = new TempDir();
    auto made = TestPki::Make(dir->path(), "test-ca");
    ASSERT_TRUE(made) << made.error().Text();
    auto other = TestPki::Make(dir->path(), "other-ca");
    ASSERT_TRUE(other) << other.error().Text();
    other_ca = other->CaFile();
    ca = made->CaFile();
    auto good = made->Issue("relay", "relay");
    ASSERT_TRUE(good) << good.error().Text();
    auto elsewhere = made->Issue("elsewhere", "elsewhere", "IP:127.0.0.9");
    ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
    auto r1 = RelayProcess::Start({"--tls-cert", good->cert, "--tls-key", good->key});
    ASSERT_TRUE(r1) << r1.error().Text();
    // release() takes the process out of its owning pointer; the static raw pointer then owns it
    // until TearDownTestSuite deletes it.
    relay = r1->release();
    auto r2 = RelayProcess::Start({"--tls-cert", elsewhere->cert, "--tls-key", elsewhere->key});
    ASSERT_TRUE(r2) << r2.error().Text();
    wrong_name_relay = r2->release();
  }
  static void TearDownTestSuite() {
    delete relay;
    delete wrong_name_relay;
    delete dir;
  }

  static inline TempDir* dir = nullptr;
  // Paths of the two authorities' certificate files, used as PARVELIN_CA_FILE values by the cases.
  static inline std::string ca, other_ca;
  static inline RelayProcess* relay = nullptr;
  static inline RelayProcess* wrong_name_relay = nullptr;
};

TEST_F(ClientTlsTest, TrustsTheNamedAuthorityOnlyAndSaysWhyNot) {
  struct Case {
    const char* what;
    std::optional<std::string> ca_file;
    RelayProcess* relay;
    const char* reason;  // empty: registering works
  } cases[] = {
      {"the relay's authority", ca, relay, ""},
      {"the system's authorities", std::nullopt, relay, "certificate"},
      {"another authority", other_ca, relay, "certificate"},
      {"a bundle that cannot be read", dir->path() + "/missing.pem", relay, "PARVELIN_CA_FILE"},
      {"a certificate for another address", ca, wrong_name_relay, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the client is built and held to the end of the iteration, so construction and
    // Register both see this case's authority file.
    CaFileEnv env(c.ca_file);
    client::Client cl(c.relay->BaseURL(), "");
    // Confirms the relay serves HTTPS, so each case goes through TLS rather than plain HTTP.
    ASSERT_EQ(cl.BaseURL().rfind("https://", 0), 0u);
    auto r = cl.Register("Ann", kRecipient);
    // An empty reason marks the one case expected to succeed; every other case must fail with a
    // message that contains its reason.
    if (*c.reason == '\0') {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    const std::string& text = r.error().Text();
    EXPECT_EQ(text.rfind(kUntrusted, 0), 0u) << text;
    EXPECT_GT(text.size(), kUntrusted.size() + 5) << "with the reason: " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // The library's own wording must not reach the user; the reason has to appear inside the
    // client's sentence instead.
    EXPECT_EQ(text.find("SSL certificate problem"), std::string::npos) << text;
    // Trust fails before any HTTP reply exists, so the error must not carry an APIError from the
    // relay.
    EXPECT_EQ(r.error().Find<client::APIError>(), nullptr);
  }
}

TEST_F(ClientTlsTest, FilesTravelOverTls) {
  CaFileEnv env(ca);
  client::Client reg(relay->BaseURL(), "");
  auto a = reg.Register("A", kRecipient);
  auto b = reg.Register("B", kRecipient);
  ASSERT_TRUE(a && b);
  // Both users were registered through one tokenless client; each now acts through a client that
  // holds its own token.
  client::Client ann(relay->BaseURL(), a->Token), bob(relay->BaseURL(), b->Token);
  auto code = ann.CreatePairing();
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(bob.RedeemPairing(code->Code)) << "redeem";
  // 3 << 20 is 3 MiB. Every 4099th byte is set to the low byte of its index, so a lost, repeated
  // or misplaced chunk changes the content.
  std::string payload(3 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>(i);
  StringReader body(payload);
  auto sent = ann.Send({b->UserID}, "bmFtZQ", static_cast<int64_t>(payload.size()), body);
  ASSERT_TRUE(sent) << sent.error().Text();
  auto inbox = bob.Inbox();
  ASSERT_TRUE(inbox && inbox->size() == 1);
  StringSink sink;
  // Resumes at offset 1000, so the ranged request also travels over TLS and the sink must hold
  // exactly the payload from byte 1000 on.
  ASSERT_TRUE(bob.Download((*inbox)[0].ID, 1000, sink));
  EXPECT_TRUE(sink.got == payload.substr(1000));
}

}  // namespace
}  // namespace parvelin::clienttest
