// The age test vectors (C2SP CCTV testkit), one case per vector file: every vector for X25519
// identities in the binary form must give its expected result; armored, scrypt and hybrid
// post-quantum vectors are skipped (this implementation has none of those).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2ecrypt/e2ecrypt.h"

namespace parvelin::e2ecrypt {
namespace {

namespace fs = std::filesystem;

// Vectors outside the plain X25519 set whose result depends only on the X25519 identities and
// rules this implementation has: an X25519 stanza with a hybrid-sized share (a header failure),
// and an scrypt stanza beside an X25519 one (scrypt must stand alone: a header failure).
const std::set<std::string> kAlsoInScope = {"hybrid_x25519_arg", "scrypt_and_x25519"};

constexpr const char* kDefaultIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

std::string TestkitDir() {
  if (const char* env = std::getenv("PV_TESTKIT_DIR"); env != nullptr && *env != '\0') return env;
  return PV_SOURCE_DIR "/../shared/testdata/age-testkit";
}

std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(TestkitDir(), ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.empty() || name[0] == '.' || name == "README.md" ||
        name.rfind("LICENSE", 0) == 0) {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Vector {
  std::multimap<std::string, std::string> fields;
  std::vector<uint8_t> body;  // the age file, inflated when it was compressed
  bool unknown_key = false;

  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> buf(1 << 20);
  int rc;
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << "inflate: " << rc;
    out.insert(out.end(), buf.begin(),
               buf.begin() + static_cast<ptrdiff_t>(buf.size() - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

Vector Load(const std::string& name) {
  std::ifstream f(TestkitDir() + "/" + name, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Vector v;
  const uint8_t sep[] = {'\n', '\n'};
  auto split = std::search(all.begin(), all.end(), std::begin(sep), std::end(sep));
  std::string head(all.begin(), split);
  if (split != all.end()) v.body.assign(split + 2, all.end());
  static const std::set<std::string> known = {"expect",     "payload", "file key",   "identity",
                                              "passphrase", "armored", "compressed", "comment"};
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (!known.count(key)) v.unknown_key = true;
    v.fields.emplace(key, line.substr(colon + 2));
  }
  if (v.Get("compressed") == "zlib") v.body = Inflate(v.body);
  return v;
}

// ChunkedReader hands out a byte string in reads of at most `step` bytes, as a pipe would.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(const std::vector<uint8_t>& data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

const char* KindName(const ErrorKind* k) {
  if (k == nullptr) return "(no kind)";
  switch (*k) {
    case ErrorKind::kHeader:
      return "header failure";
    case ErrorKind::kNoMatch:
      return "no match";
    case ErrorKind::kHmac:
      return "HMAC failure";
    case ErrorKind::kPayload:
      return "payload failure";
  }
  return "?";
}

class TestkitTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TestkitTest, Vector) {
  const std::string& name = GetParam();
  Vector v = Load(name);
  if (v.unknown_key) GTEST_SKIP() << "unknown header key";
  if (v.Get("armored") == "yes") GTEST_SKIP() << "armored vector (binary form only)";
  std::vector<std::string> identities;
  bool other_identity = false;
  for (auto [it, end] = v.fields.equal_range("identity"); it != end; ++it) {
    if (it->second.rfind("AGE-SECRET-KEY-1", 0) == 0) {
      identities.push_back(it->second);
    } else {
      other_identity = true;
    }
  }
  if (!kAlsoInScope.count(name)) {
    if (v.fields.count("passphrase")) GTEST_SKIP() << "scrypt vector (X25519 only)";
    if (other_identity) GTEST_SKIP() << "hybrid post-quantum vector (X25519 only)";
  }
  if (identities.empty()) identities.push_back(kDefaultIdentity);
  const std::string expect = v.Get("expect");
  ASSERT_FALSE(expect.empty());

  // Read with small reads from a trickling source and with chunk-sized reads from a fast one:
  // both paths of the payload reader must agree.
  for (auto [src_step, read_size] :
       {std::pair<size_t, size_t>{7, 1000}, std::pair<size_t, size_t>{1 << 20, 1 << 20}}) {
    SCOPED_TRACE("source step " + std::to_string(src_step) + ", read size " +
                 std::to_string(read_size));
    ChunkedReader src(v.body, src_step);
    auto r = DecryptAny(src, identities);
    if (!r) {
      const ErrorKind* kind = r.error().Find<ErrorKind>();
      EXPECT_EQ(KindName(kind), expect) << r.error().Text();
      EXPECT_NE(expect, "success");
      continue;
    }
    ASSERT_TRUE(expect == "success" || expect == "payload failure")
        << "header accepted, expected " << expect;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr), 1);
    std::vector<uint8_t> buf(read_size);
    std::optional<Error> err;
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        err = n.error();
        // The stream remembers its error.
        auto again = (*r)->Read(buf);
        EXPECT_FALSE(again);
        if (!again) {
          EXPECT_EQ(again.error().Text(), err->Text());
        }
        break;
      }
      if (*n == 0) break;
      EVP_DigestUpdate(h.get(), buf.data(), *n);
    }
    uint8_t digest[32];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(h.get(), digest, &digest_len);
    if (expect == "success") {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err) << "payload accepted";
      EXPECT_STREQ(KindName(err->Find<ErrorKind>()), "payload failure") << err->Text();
    }
    EXPECT_EQ(Hex(digest, sizeof digest), v.Get("payload"));
  }
}

INSTANTIATE_TEST_SUITE_P(AgeTestkit, TestkitTest, ::testing::ValuesIn(VectorNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string s = p.param;
                           for (char& c : s) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

// The folder must be there and hold the whole suite, or the table above would pass vacuously.
TEST(TestkitFolder, HoldsTheX25519BinarySet) {
  std::vector<std::string> names = VectorNames();
  EXPECT_GE(names.size(), 143u) << "testkit folder: " << TestkitDir();
  for (const char* must : {"x25519", "stream_257_chunks", "hmac_bad", "stream_no_final"}) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), must) != names.end()) << must;
  }
}

}  // namespace
}  // namespace parvelin::e2ecrypt
