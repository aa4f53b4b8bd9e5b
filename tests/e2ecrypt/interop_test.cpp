// Interoperation with the reference age tools (Debian's age and age-keygen): files we encrypt
// open with age, files age encrypts open with us, for several recipients and sizes around the
// chunk boundaries, with keys made by either side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "e2ecrypt/e2ecrypt.h"

extern char** environ;

namespace parvelin::e2ecrypt {
namespace {

namespace fs = std::filesystem;

// RunTool starts argv[0] (found on PATH) with argv, stdout to out_path when given, and returns its
// exit status (-1 when it could not start or did not exit normally).
int RunTool(const std::vector<std::string>& argv, const std::string& out_path = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::string out;
  auto f = File::Open(path, O_RDONLY);
  if (!f) return out;
  char buf[1 << 16];
  for (;;) {
    auto n = f->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// KeyLine returns what follows `prefix` on the line of an identity file that starts with it.
std::string KeyLine(const std::string& file_text, const std::string& prefix) {
  size_t at = 0;
  while (at < file_text.size()) {
    size_t end = file_text.find('\n', at);
    if (end == std::string::npos) end = file_text.size();
    std::string line = file_text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    at = end + 1;
  }
  return "";
}

// EncryptFile and DecryptFile stream between files through the library.
Status EncryptFile(const std::string& in, const std::string& out,
                   const std::vector<std::string>& recipients) {
  auto src = File::Open(in, O_RDONLY);
  if (!src) return src.error();
  auto dst = File::Open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dst) return dst.error();
  auto w = Encrypt(*dst, recipients);
  if (!w) return w.error();
  auto n = Copy(**w, *src);
  if (!n) return n.error();
  PV_TRY((*w)->Close());
  return dst->Close();
}

Status DecryptFile(const std::string& in, const std::string& out, const std::string& identity) {
  auto src = File::Open(in, O_RDONLY);
  if (!src) return src.error();
  auto dst = File::Open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dst) return dst.error();
  auto r = Decrypt(*src, identity);
  if (!r) return r.error();
  auto n = Copy(*dst, **r);
  if (!n) return n.error();
  return dst->Close();
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/pv-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // age's keys.
    ASSERT_EQ(RunTool({"age-keygen", "-o", dir_ + "/age.key"}), 0) << "is age installed?";
    std::string text = ReadText(dir_ + "/age.key");
    age_identity_ = "AGE-SECRET-KEY-1" + KeyLine(text, "AGE-SECRET-KEY-1");
    age_recipient_ = KeyLine(text, "# public key: ");
    ASSERT_EQ(age_identity_.size(), 74u) << text;
    ASSERT_EQ(age_recipient_.size(), 62u) << text;
    // Ours, written as an identity file age reads.
    auto ours = GenerateIdentity();
    ASSERT_TRUE(ours);
    our_identity_ = ours->identity;
    our_recipient_ = ours->recipient;
    WriteText(dir_ + "/our.key", "# public key: " + our_recipient_ + "\n" + our_identity_ + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string age_identity_, age_recipient_, our_identity_, our_recipient_;
};

TEST_F(InteropTest, KeysAgreeAcrossImplementations) {
  // age derives the same recipient from our identity...
  ASSERT_EQ(RunTool({"age-keygen", "-y", dir_ + "/our.key"}, dir_ + "/y.txt"), 0);
  EXPECT_EQ(ReadText(dir_ + "/y.txt"), our_recipient_ + "\n");
  // ...and we accept age's recipient.
  auto parsed = parseRecipients({age_recipient_});
  EXPECT_TRUE(parsed) << parsed.error().Text();
}

TEST_F(InteropTest, OursEncryptsAgeDecrypts) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string plain = Pattern(size);
    WriteText(dir_ + "/plain", plain);
    ASSERT_TRUE(EncryptFile(dir_ + "/plain", dir_ + "/sealed", {age_recipient_, our_recipient_}));
    for (const char* key : {"/age.key", "/our.key"}) {
      SCOPED_TRACE(key);
      std::remove((dir_ + "/out").c_str());
      ASSERT_EQ(RunTool({"age", "-d", "-i", dir_ + key, "-o", dir_ + "/out", dir_ + "/sealed"}), 0);
      EXPECT_TRUE(ReadText(dir_ + "/out") == plain);
    }
  }
}

TEST_F(InteropTest, AgeEncryptsOursDecrypts) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string plain = Pattern(size);
    WriteText(dir_ + "/plain", plain);
    std::remove((dir_ + "/sealed").c_str());
    ASSERT_EQ(RunTool({"age", "-r", age_recipient_, "-r", our_recipient_, "-o", dir_ + "/sealed",
                       dir_ + "/plain"}),
              0);
    for (const std::string* identity : {&age_identity_, &our_identity_}) {
      auto st = DecryptFile(dir_ + "/sealed", dir_ + "/out", *identity);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(ReadText(dir_ + "/out") == plain);
    }
    // A third key matches neither stanza.
    auto other = GenerateIdentity();
    auto st = DecryptFile(dir_ + "/sealed", dir_ + "/out", other->identity);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().Find<ErrorKind>(), nullptr);
    EXPECT_EQ(*st.error().Find<ErrorKind>(), ErrorKind::kNoMatch);
  }
}

TEST_F(InteropTest, AgeRefusesWhatWeRefuse) {
  // A payload cut inside its second chunk: we and age both fail.
  std::string plain = Pattern(200000);
  WriteText(dir_ + "/plain", plain);
  ASSERT_TRUE(EncryptFile(dir_ + "/plain", dir_ + "/sealed", {age_recipient_}));
  std::string sealed = ReadText(dir_ + "/sealed");
  WriteText(dir_ + "/cut", sealed.substr(0, sealed.size() - 200000 + 65536 + 16 + 2 * 16));
  EXPECT_NE(RunTool({"age", "-d", "-i", dir_ + "/age.key", "-o", dir_ + "/out", dir_ + "/cut"}), 0);
  auto st = DecryptFile(dir_ + "/cut", dir_ + "/out", age_identity_);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Find<ErrorKind>(), nullptr);
  EXPECT_EQ(*st.error().Find<ErrorKind>(), ErrorKind::kPayload);
}

}  // namespace
}  // namespace parvelin::e2ecrypt
