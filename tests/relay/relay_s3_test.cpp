// Tests of the relay's object-store client against s3rver, an S3-compatible server started on
// loopback by the test (tests/testing/s3_server.h): streamed and multipart puts, pushed
// uploads that stay invisible until complete, aborted uploads leaving no parts, ranged gets,
// and failures that say what happened without revealing the secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "relay/s3/s3_client.h"
#include "relay/s3/s3_settings.h"
#include "testing/child.h"
#include "testing/s3_server.h"

namespace parvelin::relay::s3 {
namespace {

using parvelin::testing::S3Server;

// Each part of a multipart upload holds kMinPartSize bytes here, so the three-parts cases (2 *
// kPart + 7) give two full parts and a 7-byte tail, and small bodies stay under one part.
constexpr int64_t kPart = kMinPartSize;

// Gives a byte that depends only on the seed and the position, so Pattern can rebuild any slice of
// a body without storing it. Multiplication binds tighter than ^, so (i + 1) is scaled before the
// seed is mixed in, and the final shift keeps the top 8 bits of the product.
uint8_t PatternByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
  x ^= x >> 29;
  return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ULL >> 56);
}

// Rebuilds `size` pattern bytes starting at position `from`, matching what PatternReader would
// have produced at that offset; this is how the ranged gets are checked without keeping whole
// bodies.
std::vector<uint8_t> Pattern(uint64_t seed, size_t size, size_t from = 0) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = PatternByte(seed, from + i);
  return out;
}

// PatternReader yields `size` pattern bytes, or stops short after `stop_at` bytes.
class PatternReader final : public Reader {
 public:
  // A reader built with a size below the Put's declared length is how the short-body cases are
  // made, since this class has no stop point of its own.
  PatternReader(uint64_t seed, int64_t size) : seed_(seed), left_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Hands out min(left_, buf.size()) bytes, so a drained reader returns 0 and never fails; for
    // example 1000 bytes read into 4096-byte buffers come back as 1000, then 0.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    // pos_ continues across calls, so the bytes split over several reads are the same as one
    // Pattern(seed, size).
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(seed_, pos_ + i);
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  uint64_t seed_;
  int64_t left_;
  uint64_t pos_ = 0;
};

class FailingReader final : public Reader {
 public:
  // Fails on the first read with a distinctive text, which the Put failure cases then look for
  // inside the client's error.
  Result<size_t> Read(std::span<uint8_t>) override { return Error("disk on fire"); }
};

class BytesWriter final : public Writer {
 public:
  // Collects everything it is given into `bytes`; with fail_after_ set, it refuses once the total
  // has reached that count.
  Status Write(std::span<const uint8_t> data) override {
    // The check runs before appending, so a single write can carry the total past the limit; with
    // a limit of 1 MiB, one write starting at 1,048,000 bytes is still taken whole, and only the
    // next is refused.
    if (fail_after_ >= 0 && static_cast<int64_t>(bytes.size()) >= fail_after_) {
      return Error("sink refused");
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Ok();
  }
  std::vector<uint8_t> bytes;
  // -1 turns the refusal off.
  int64_t fail_after_ = -1;
};

// StatusOf is the HTTP status of a failed request's S3Failure, -1 without one.
int StatusOf(const Status& st) {
  // A successful status has no error to search, so it yields nullptr, and StatusOf then reports -1
  // just as for an error without an S3Failure.
  const S3Failure* f = st ? nullptr : st.error().Find<S3Failure>();
  return f == nullptr ? -1 : f->status;
}
// Answers whether a request failure is flagged as unavailable; nullopt when the status succeeded
// or carries no S3Failure, which lets EXPECT_EQ tell "not an S3 failure" apart from false.
std::optional<bool> Unavailable(const Status& st) {
  const S3Failure* f = st ? nullptr : st.error().Find<S3Failure>();
  if (f == nullptr) return std::nullopt;
  return f->Unavailable();
}

class S3ClientTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. The unique_ptr is released into a raw static that
  // TearDownTestSuite deletes; if Start fails the pointer stays null, and each SetUp stops on
  // that.
  static void SetUpTestSuite() {
    auto s = S3Server::Start("pv-blobs");
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // Each test gets a fresh client with the same settings, while objects written by earlier tests
    // stay on the shared server, which is why every test uses its own keys.
    auto c = S3Client::Create(Settings());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  static S3Settings Settings() {
    S3Settings s;
    s.endpoint = server_->Endpoint();
    s.bucket = server_->Bucket();
    // Listed prepends the same "relay/", so the two must change together.
    s.prefix = "relay/";
    s.access_key = S3Server::kAccessKey;
    s.secret_key = S3Server::kSecretKey;
    s.part_size = kPart;
    return s;
  }
  std::vector<uint8_t> GetAll(const std::string& key) {
    BytesWriter w;
    // Offset 0 with no length reads the whole object. EXPECT is used rather than ASSERT because
    // this helper returns a value; on failure it returns whatever arrived.
    Status st = client_->Get(key, 0, std::nullopt, w);
    EXPECT_TRUE(st) << st.error().Text();
    return w.bytes;
  }
  // Checks the server's own listing rather than the client's view, so an object left by a failed
  // put is seen even if the client reports nothing.
  static bool Listed(const std::string& key) {
    auto objects = server_->Objects();
    return std::find(objects.begin(), objects.end(), "relay/" + key) != objects.end();
  }

  static S3Server* server_;
  std::unique_ptr<S3Client> client_;
};

S3Server* S3ClientTest::server_ = nullptr;

TEST_F(S3ClientTest, PutStreamsSmallAndMultipartBodiesAndGetReadsAnyRange) {
  struct Case {
    const char* key;
    int64_t size;
  } cases[] = {{"empty", 0}, {"small", 1000}, {"one-part", kPart}, {"three-parts", 2 * kPart + 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The seed is the size, so each case writes different bytes, and Pattern(c.size, c.size)
    // rebuilds exactly this body.
    PatternReader body(c.size, c.size);
    Status st = client_->Put(c.key, body, c.size);
    ASSERT_TRUE(st) << st.error().Text() << server_->Log();
    auto size = client_->Head(c.key);
    // Head is a Result holding an optional size: the call must succeed and the object must exist
    // before **size is read.
    ASSERT_TRUE(size && *size) << (size ? "" : size.error().Text());
    EXPECT_EQ(**size, c.size);
    EXPECT_TRUE(GetAll(c.key) == Pattern(c.size, c.size)) << "the bytes differ";
    EXPECT_TRUE(Listed(c.key));
    // For "small", from = 1000 - 10 = 990, so the tail is bytes 990..999. The middle range starts
    // at kPart - 5 with length 10, so it spans bytes kPart-5 through kPart+4 and crosses the first
    // part boundary; only "three-parts" is larger than kPart + 5.
    if (c.size > 10) {
      // The tail from an offset (a resumed download), and a range across a part boundary.
      uint64_t from = static_cast<uint64_t>(c.size) - 10;
      BytesWriter tail;
      ASSERT_TRUE(client_->Get(c.key, from, std::nullopt, tail));
      EXPECT_EQ(tail.bytes, Pattern(c.size, 10, from));
      if (c.size > kPart + 5) {
        BytesWriter middle;
        ASSERT_TRUE(client_->Get(c.key, kPart - 5, 10, middle));
        EXPECT_EQ(middle.bytes, Pattern(c.size, 10, kPart - 5));
      }
    }
  }
  // Every multipart put above must have completed its upload, so none is left open on the server.
  EXPECT_TRUE(server_->PendingUploads().empty());
}

TEST_F(S3ClientTest, PushedUploadIsInvisibleUntilClosed) {
  // Two full parts plus 12345 bytes, so the pushed upload must turn multipart.
  const int64_t size = 2 * kPart + 12345;
  auto up = client_->BeginUpload("pushed");
  auto data = Pattern(7, static_cast<size_t>(size));
  // Odd-sized pieces, as a network delivers them.
  size_t at = 0, piece = 1;
  while (at < data.size()) {
    size_t n = std::min(piece, data.size() - at);
    ASSERT_TRUE(up->Write({data.data() + at, n}));
    at += n;
    // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524, 88573, 265720, 797161,
    // 2391484; the next would be 7174453, which is over 3,000,000, so the sequence restarts at 1
    // and keeps giving writes that do not line up with part boundaries.
    piece = piece * 3 + 1 > 3'000'000 ? 1 : piece * 3 + 1;
  }
  // Once more than a part has been written, a multipart upload exists with an id, yet the object
  // itself has not appeared.
  EXPECT_FALSE(up->UploadId().empty());
  EXPECT_EQ(server_->PendingUploads().size(), 1u);
  EXPECT_FALSE(*client_->Head("pushed"));  // not visible before Close
  Status st = up->Close();
  ASSERT_TRUE(st) << st.error().Text();
  // Written counts all bytes accepted across every Write call, so it must equal the full size.
  EXPECT_EQ(up->Written(), size);
  EXPECT_TRUE(server_->PendingUploads().empty());
  EXPECT_TRUE(GetAll("pushed") == data);

  // A small pushed upload is one plain PUT.
  auto small = client_->BeginUpload("pushed-small");
  ASSERT_TRUE(small->Write(std::span<const uint8_t>(data.data(), 100)));
  // 100 bytes never fill a part, so no multipart upload is begun and there is no id; Close sends
  // the body in one request.
  EXPECT_TRUE(small->UploadId().empty());
  ASSERT_TRUE(small->Close());
  EXPECT_EQ(**client_->Head("pushed-small"), 100);
}

TEST_F(S3ClientTest, AbandonedUploadsLeaveNoPartsAndNoObject) {
  {
    // Dropped at the end of this block without Close, which the test expects to abort the
    // multipart upload it has begun.
    auto up = client_->BeginUpload("dropped");
    auto data = Pattern(3, kPart + 10);
    ASSERT_TRUE(up->Write(data));
    EXPECT_EQ(server_->PendingUploads().size(), 1u);
  }  // destroyed without Close: aborted
  EXPECT_TRUE(server_->PendingUploads().empty());
  EXPECT_FALSE(*client_->Head("dropped"));

  // An upload left behind by a process that died is aborted by its id.
  auto up = client_->BeginUpload("orphan");
  ASSERT_TRUE(up->Write(Pattern(4, kPart)));
  // The id is what a later process would need to clean up an upload its predecessor left open.
  std::string id = up->UploadId();
  ASSERT_EQ(server_->PendingUploads(), std::vector<std::string>{id});
  Status st = client_->AbortUpload("orphan", id);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(server_->PendingUploads().empty());
  // Aborting an upload that is already gone still returns success, so cleanup can be repeated.
  EXPECT_TRUE(client_->AbortUpload("orphan", id));  // gone already: no error
  // Destroying the handle after its upload was aborted by id must neither fail nor bring the
  // object into being.
  up.reset();
  EXPECT_FALSE(*client_->Head("orphan"));
}

TEST_F(S3ClientTest, ABodyThatFailsOrEndsEarlyStoresNothing) {
  struct Case {
    const char* key;
    int64_t declared;
    int64_t actual;  // -1: the reader fails
  } cases[] = {{"short-small", 1000, 999},
               {"short-multipart", 2 * kPart, 2 * kPart - 1},
               {"failing-small", 10, -1},
               {"failing-multipart", 2 * kPart, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A reader of `actual` bytes is one byte short of the declared length in both short cases; for
    // failing cases this reader is built empty and unused.
    PatternReader short_body(1, c.actual < 0 ? 0 : c.actual);
    FailingReader failing;
    // The cast gives both operands of ?: the same type, Reader&, so either body can be bound.
    Reader& body = c.actual < 0 ? static_cast<Reader&>(failing) : short_body;
    Status st = client_->Put(c.key, body, c.declared);
    ASSERT_FALSE(st);
    if (c.actual < 0) {
      // The reader's own error text must reach the caller through the client's error.
      EXPECT_NE(st.error().Text().find("disk on fire"), std::string::npos) << st.error().Text();
    }
    EXPECT_FALSE(*client_->Head(c.key));
    EXPECT_FALSE(Listed(c.key));
    // A failed multipart put must abort what it began, not leave parts behind.
    EXPECT_TRUE(server_->PendingUploads().empty());
  }
}

TEST_F(S3ClientTest, MissingObjectsAndBadRanges) {
  BytesWriter w;
  Status st = client_->Get("nothing-here", 0, std::nullopt, w);
  ASSERT_FALSE(st);
  // A missing object is a definite 404 and not flagged as unavailable, so a caller would not retry
  // it.
  EXPECT_EQ(StatusOf(st), 404);
  EXPECT_EQ(Unavailable(st), false);
  EXPECT_FALSE(*client_->Head("nothing-here"));
  // Deleting a missing object is not an error.
  EXPECT_TRUE(client_->Delete("nothing-here"));

  PatternReader body(2, 100);
  ASSERT_TRUE(client_->Put("doomed", body, 100));
  // Offset 100 on a 100-byte object starts past the last byte (99), so the store answers 416.
  st = client_->Get("doomed", 100, std::nullopt, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(StatusOf(st), 416);
  ASSERT_TRUE(client_->Delete("doomed"));
  EXPECT_FALSE(*client_->Head("doomed"));
  EXPECT_FALSE(Listed("doomed"));

  // A sink that refuses stops the download with its own error.
  PatternReader big(5, 3 * kPart);
  ASSERT_TRUE(client_->Put("big", big, 3 * kPart));
  BytesWriter refusing;
  // 1 << 20 is 1 MiB, well under the 3 * kPart body, so the refusal comes mid-download.
  refusing.fail_after_ = 1 << 20;
  st = client_->Get("big", 0, std::nullopt, refusing);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("sink refused"), std::string::npos);
  // The download must stop at the refusal instead of reading the rest and discarding it.
  EXPECT_LT(refusing.bytes.size(), static_cast<size_t>(3 * kPart));
}

// ReadAll pulls everything from a reader in small reads.
Result<std::vector<uint8_t>> ReadAll(Reader& r, size_t chunk) {
  // Returns at the first zero-length read, which PatternReader-like sources use for the end; any
  // read error is passed back as it is.
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST_F(S3ClientTest, RangeReadersHandBytesOnAsTheyArePulled) {
  const int64_t size = 2 * kPart + 99;
  PatternReader body(11, size);
  ASSERT_TRUE(client_->Put("pulled", body, size));
  struct Case {
    uint64_t first;
    std::optional<uint64_t> length;
    // Expected lengths: the whole object, 10 bytes across the first part boundary, and the last 3
    // bytes from size - 3.
    size_t expect;
  } cases[] = {{0, std::nullopt, static_cast<size_t>(size)},
               {kPart - 5, 10, 10},
               {static_cast<uint64_t>(size) - 3, std::nullopt, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto reader = client_->OpenRange("pulled", c.first, c.length);
    ASSERT_TRUE(reader) << reader.error().Text();
    // Reads of 1000 bytes each make the reader hand over its bytes in many small pieces rather
    // than in one.
    auto bytes = ReadAll(**reader, 1000);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_TRUE(*bytes == Pattern(11, c.expect, c.first)) << "the bytes differ";
  }
  // The store's refusals come before any byte.
  struct Refusal {
    const char* key;
    uint64_t first;
    int status;
  } refusals[] = {{"no-such-object", 0, 404}, {"pulled", static_cast<uint64_t>(size), 416}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.key);
    auto reader = client_->OpenRange(r.key, r.first, std::nullopt);
    // The refusal is returned from OpenRange itself, before any Read is made.
    ASSERT_FALSE(reader);
    const S3Failure* f = reader.error().Find<S3Failure>();
    EXPECT_EQ(f == nullptr ? -1 : f->status, r.status) << reader.error().Text();
  }
  // A reader dropped half-way leaves the client working.
  {
    auto reader = client_->OpenRange("pulled", 0, std::nullopt);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buf(4096);
    // Only 4096 bytes of the object are read before the reader is destroyed.
    ASSERT_TRUE((*reader)->Read(buf));
  }
  // The same client still answers after a reader was dropped with most of its object unread.
  EXPECT_EQ(**client_->Head("pulled"), size);
}

TEST_F(S3ClientTest, ListNamesTheObjectsUnderThePrefixPageByPage) {
  // A separate client with its own prefix, so only the keys written here fall under it.
  S3Settings settings = Settings();
  settings.prefix = "listing/";
  auto client = S3Client::Create(settings);
  ASSERT_TRUE(client);
  std::vector<std::string> keys = {"a", "b/c", "d-e_f.g", "z"};
  for (size_t i = 0; i < keys.size(); ++i) {
    // Key i gets i * 10 bytes with seed i, so "a" is empty and each key's size is distinct.
    PatternReader body(i, static_cast<int64_t>(i) * 10);
    ASSERT_TRUE((*client)->Put(keys[i], body, static_cast<int64_t>(i) * 10));
  }
  PatternReader other(9, 5);
  ASSERT_TRUE(client_->Put("not-listed", other, 5));  // under another prefix
  // A page size of 1 forces one request per object and 3 forces a partial last page; each must
  // yield the same four keys, with the prefix removed, in this order, which is also their sorted
  // order.
  for (int page : {1000, 3, 1}) {
    SCOPED_TRACE(page);
    auto list = (*client)->List(page);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      // Keys are compared without the "listing/" prefix.
      EXPECT_EQ((*list)[i].key, keys[i]);
      EXPECT_EQ((*list)[i].size, static_cast<int64_t>(i) * 10);
    }
  }
  // A pending multipart upload is not an object yet.
  auto up = (*client)->BeginUpload("pending");
  ASSERT_TRUE(up->Write(Pattern(1, kPart)));
  // The upload handle is still open here; its written part must not appear in List.
  EXPECT_EQ((*client)->List()->size(), keys.size());
}

TEST_F(S3ClientTest, KeysOutsideTheSafeAlphabetAreRefusedUnsent) {
  for (const char* key :
       {"", "../up", "a//b", "a/./b", "/lead", "trail/", "sp ace", "q?x=1", "pct%2F"}) {
    SCOPED_TRACE(key);
    BytesWriter w;
    Status st = client_->Get(key, 0, std::nullopt, w);
    ASSERT_FALSE(st);
    // The refusal is recognized by its text, which names the problem.
    EXPECT_NE(st.error().Text().find("not a valid object key"), std::string::npos);
  }
  // A key made only of allowed characters gets through: Head succeeds and reports no such object.
  EXPECT_TRUE(*client_->Head("a/b.c-d_e") == std::nullopt);
}

TEST_F(S3ClientTest, FailuresNameTheCauseAndNeverTheSecret) {
  S3Settings wrong_key = Settings();
  wrong_key.access_key = "NOSUCHKEY";
  wrong_key.secret_key = "very-secret-value";
  // A loopback port that the test expects nobody to be listening on, so the connection is refused.
  auto port = parvelin::testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  S3Settings unreachable = Settings();
  unreachable.endpoint = "http://127.0.0.1:" + std::to_string(*port);
  unreachable.secret_key = "very-secret-value";
  // The store may refuse a request before it has read the body; the refusal is the cause
  // then, not the bytes it never took.
  struct Case {
    const char* name;
    S3Settings settings;
    int status;
    int64_t size;
  } cases[] = {{"unknown access key", wrong_key, 403, 10},
               {"unknown access key, refused before the body", wrong_key, 403, 4 << 20},
               {"nobody listening", unreachable, 0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = S3Client::Create(c.settings);
    ASSERT_TRUE(client);
    PatternReader body(1, c.size);
    Status st = (*client)->Put("x", body, c.size);
    ASSERT_FALSE(st);
    EXPECT_EQ(StatusOf(st), c.status) << st.error().Text();
    // Only the unreachable case, with status 0 because no HTTP answer came back, is flagged as
    // unavailable.
    EXPECT_EQ(Unavailable(st), c.status == 0);
    EXPECT_EQ(st.error().Text().find("very-secret-value"), std::string::npos);
    // The error names the method and the key the client was given.
    EXPECT_NE(st.error().Text().find("PUT x"), std::string::npos) << st.error().Text();
  }
}

TEST(S3SettingsTest, BlobStoreLocations) {
  struct Case {
    std::string text;
    std::string bucket;  // empty: refused
    std::string prefix;
  } cases[] = {
      {"s3://pv-blobs", "pv-blobs", ""},
      {"s3://pv-blobs/", "pv-blobs", ""},
      {"s3://pv.blobs-1/relay/eu", "pv.blobs-1", "relay/eu/"},
      {"s3://pv-blobs/relay/", "pv-blobs", "relay/"},
      {"s3://PV-Blobs", "", ""},
      {"s3://ab", "", ""},
      {"s3://-bucket", "", ""},
      {"s3://bucket..x", "", ""},
      {"s3://bucket/../x", "", ""},
      {"s3://bucket/a//b", "", ""},
      {"s3://bucket/a b", "", ""},
      {"s3://bucket/a?x", "", ""},
      {"https://bucket", "", ""},
      {"s3://", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseBlobStore(c.text);
    // An empty expected bucket means the text must be refused.
    ASSERT_EQ(r.has_value(), !c.bucket.empty()) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(r->bucket, c.bucket);
      EXPECT_EQ(r->prefix, c.prefix);
    } else {
      // rfind(..., 0) == 0 checks that the message starts with the flag name, so the user sees
      // which flag was wrong.
      EXPECT_EQ(r.error().Text().rfind("--blob-store", 0), 0u) << r.error().Text();
    }
  }
}

TEST(S3SettingsTest, FlagsAndCredentials) {
  // Stands in for the process environment, so the test neither reads nor changes the real
  // variables.
  auto env = [](const char* name) -> const char* {
    if (std::strcmp(name, "AWS_ACCESS_KEY_ID") == 0) return "AKID";
    if (std::strcmp(name, "AWS_SECRET_ACCESS_KEY") == 0) return "s3cr3t:with:colons";
    return nullptr;
  };
  // With an empty endpoint and region, the defaults us-east-1 and its endpoint are filled in; "x"
  // becomes the prefix "x/", and the secret is kept verbatim, colons included.
  auto s = MakeS3Settings("s3://pv-blobs/x", "", "", kDefaultPartSize, env);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->endpoint, "https://s3.us-east-1.amazonaws.com");
  EXPECT_EQ(s->region, "us-east-1");
  EXPECT_EQ(s->prefix, "x/");
  EXPECT_EQ(s->access_key, "AKID");
  EXPECT_EQ(s->secret_key, "s3cr3t:with:colons");

  // A trailing slash on the endpoint is dropped, and the given region and part size are kept.
  s = MakeS3Settings("s3://pv-blobs", "http://127.0.0.1:9000/", "eu-west-3", 16 << 20, env);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(s->region, "eu-west-3");
  EXPECT_EQ(s->part_size, 16 << 20);

  auto none = [](const char*) -> const char* { return nullptr; };
  struct Case {
    std::string endpoint, region;
    int64_t part;
    bool with_env;
    std::string names;
  } cases[] = {
      {"ftp://x", "", kDefaultPartSize, true, "--s3-endpoint"},
      {"http://h/path", "", kDefaultPartSize, true, "--s3-endpoint"},
      {"http://user@h", "", kDefaultPartSize, true, "--s3-endpoint"},
      {"", "EU West", kDefaultPartSize, true, "--s3-region"},
      {"", "", 1 << 20, true, "--s3-part-size"},
      {"", "", kDefaultPartSize, false, "AWS_ACCESS_KEY_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    auto r = MakeS3Settings("s3://pv-blobs", c.endpoint, c.region, c.part,
                            c.with_env ? std::function<const char*(const char*)>(env) : none);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.names), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace parvelin::relay::s3
