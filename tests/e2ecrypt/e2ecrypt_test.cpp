// The operations of e2ecrypt: key texts, error texts, round trips across chunk boundaries,
// streaming with bounded buffering, damage detection and remembered errors.
#include "e2ecrypt/e2ecrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/bech32.h"
#include "base/memio.h"
#include "e2ecrypt/format.h"
#include "e2ecrypt/quote.h"

namespace parvelin::e2ecrypt {
namespace {

// The testkit's identity and an unrelated valid recipient.
constexpr const char* kIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

// Collects every written byte and counts every Write call, failed calls included. With fail_after
// >= 0, calls after the first fail_after calls return "disk full" and store nothing; fail_after 1
// lets the first call through and fails every later one.
class VectorWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    ++writes;
    if (fail_after >= 0 && static_cast<int>(writes) > fail_after) return Error("disk full");
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Ok();
  }
  std::vector<uint8_t> bytes;
  size_t writes = 0;
  int fail_after = -1;
};

// Deterministic bytes. i * 31 alone repeats every 256 bytes, and the i >> 8 term shifts each
// 256-byte block: byte 0 is 0, while byte 256 is (7936 + 1) mod 256 = 1.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return v;
}

// Makes a fresh key pair and records a test failure if generation fails.
KeyPair NewKeys() {
  auto k = GenerateIdentity();
  EXPECT_TRUE(k) << k.error().Text();
  return *k;
}

// ReadAll reads a plaintext stream to its end or first error, with reads of read_size bytes.
struct ReadOutcome {
  std::vector<uint8_t> plain;
  std::optional<Error> err;
};
// A read that returns 0 means end of stream. On the first error, the plaintext released so far is
// kept along with that error.
ReadOutcome ReadAll(Reader& r, size_t read_size) {
  ReadOutcome out;
  std::vector<uint8_t> buf(read_size);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.plain.insert(out.plain.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Returns an empty vector when encryption fails, after recording the failure.
std::vector<uint8_t> Seal(std::span<const uint8_t> plain, const std::vector<std::string>& to) {
  auto sealed = EncryptBytes(plain, to);
  EXPECT_TRUE(sealed) << sealed.error().Text();
  return sealed ? *sealed : std::vector<uint8_t>{};
}

TEST(KeysTest, GeneratedKeysHaveTheStandardTextsAndWorkTogether) {
  KeyPair k = NewKeys();
  // rfind(prefix, 0) == 0 checks that the text starts with prefix.
  EXPECT_EQ(k.identity.rfind("AGE-SECRET-KEY-1", 0), 0u);
  EXPECT_EQ(k.identity.size(), 74u);
  EXPECT_EQ(k.recipient.rfind("age1", 0), 0u);
  EXPECT_EQ(k.recipient.size(), 62u);
  auto parsed = parseRecipients({k.recipient});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 1u);
  std::string msg = "hello";
  auto sealed =
      Seal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
           {k.recipient});
  auto plain = DecryptBytes(sealed, k.identity);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), msg);
  EXPECT_NE(NewKeys().identity, k.identity);
}

// Decoding and encoding again must give back exactly the same text, upper case included.
TEST(KeysTest, IdentityTextRoundTripsThroughBech32) {
  auto d = bech32::Decode(kIdentity);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->hrp, "AGE-SECRET-KEY-");
  EXPECT_EQ(d->data.size(), 32u);
  auto again = bech32::Encode(d->hrp, d->data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kIdentity);
}

TEST(KeysTest, Bech32RejectsMalformedTexts) {
  std::string bad_sum = kIdentity;
  // Replaces the last character with another character from the alphabet, so only the checksum is
  // wrong.
  bad_sum.back() = bad_sum.back() == 'Q' ? 'P' : 'Q';
  std::string mixed = kIdentity;
  // Lowercases one character after the 16-character prefix while the rest stays upper case.
  mixed[20] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[20])));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {bad_sum, "invalid checksum"},
      {mixed, "mixed case"},
      {"age1", "separator '1' at invalid position"},
      {"noseparator", "separator '1' at invalid position"},
      {"1qqqqqqqqq", "separator '1' at invalid position"},
      {"age1qqqqqqqqqbqq", "invalid character in data part at position 13"},
      {"a12uel5m", "invalid checksum"},
  };
  // In "age1qqqqqqqqqbqq", 'b' is not in the bech32 alphabet; positions count from the start of
  // the whole text, so 'a' is 0, the nine q's are 4 to 12 and 'b' is 13.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = bech32::Decode(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.error);
  }
  // A standard vector with an empty data part.
  auto ok = bech32::Decode("A12UEL5L");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->hrp, "A");
  EXPECT_TRUE(ok->data.empty());
}

// Each bad list must fail in parseRecipients and in Encrypt with the same text, and Encrypt must
// write no byte. Recipients are quoted with newlines and quotes escaped, and a non-empty list
// keeps the parse error as the cause.
TEST(ErrorsTest, RecipientAndIdentityErrorsSayWhatIsWrong) {
  KeyPair k = NewKeys();
  std::string identity_as_recipient = k.identity;
  struct Case {
    std::vector<std::string> recipients;
    std::string text;
  } cases[] = {
      {{}, "no recipients"},
      {{k.recipient, "age1bad"},
       "invalid recipient \"age1bad\": malformed recipient \"age1bad\": separator '1' at invalid "
       "position"},
      {{""}, "invalid recipient \"\": malformed recipient \"\": separator '1' at invalid position"},
      {{"age1\n\"x\""},
       "invalid recipient \"age1\\n\\\"x\\\"\": malformed recipient \"age1\\n\\\"x\\\"\": "
       "separator '1' at invalid position"},
      {{k.recipient + "q"},
       "invalid recipient \"" + k.recipient + "q\": malformed recipient \"" + k.recipient +
           "q\": invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseRecipients(c.recipients);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), c.text);
    VectorWriter dst;
    auto w = Encrypt(dst, c.recipients);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), c.text);
    EXPECT_TRUE(dst.bytes.empty()) << "nothing may be written";
    if (!c.recipients.empty()) {
      EXPECT_NE(w.error().Cause(), nullptr) << "%w keeps the cause";
    }
  }
  // An identity given as a recipient: the wrong type; the message names the type only.
  auto wrong = parseRecipients({k.identity});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("invalid type \"AGE-SECRET-KEY-\""), std::string::npos);
}

// Decrypt checks the identity before it reads the source. The error carries no ErrorKind, so it
// cannot be mistaken for damaged data, and it keeps its cause.
TEST(ErrorsTest, DecryptWithAMalformedIdentityFailsFirst) {
  KeyPair k = NewKeys();
  auto sealed = Seal({}, {k.recipient});
  std::string lower = k.identity;
  // An all-lowercase text is valid bech32, so this identity fails on its type, which is reported
  // in lower case.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  struct Case {
    std::string identity;
    std::string text;
  } cases[] = {
      {"not a key", "invalid identity: malformed secret key: separator '1' at invalid position"},
      {k.recipient, "invalid identity: malformed secret key: unknown type \"age\""},
      {lower, "invalid identity: malformed secret key: unknown type \"age-secret-key-\""},
      {"", "invalid identity: malformed secret key: separator '1' at invalid position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BytesReader src(sealed);
    auto r = Decrypt(src, c.identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(r.error().Find<ErrorKind>(), nullptr);
    EXPECT_NE(r.error().Cause(), nullptr);
    // The secret never shows in the message.
    EXPECT_EQ(r.error().Text().find(k.identity.substr(20)), std::string::npos);
  }
}

// The sizes sit around the 65536-byte chunk. Writes of 4097 never line up with a chunk, and writes
// of 4 MiB cover several chunks at once.
TEST(RoundTripTest, EverySizeAroundTheChunkBoundaries) {
  KeyPair a = NewKeys(), b = NewKeys();
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 2 * 65536, 3 * 1024 * 1024 + 17};
  for (size_t size : sizes) {
    std::vector<uint8_t> plain = Pattern(size);
    for (size_t write_size : {size_t{4097}, size_t{1} << 22}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", writes of " + std::to_string(write_size));
      VectorWriter dst;
      auto w = Encrypt(dst, {a.recipient, b.recipient});
      ASSERT_TRUE(w) << w.error().Text();
      for (size_t off = 0; off < plain.size(); off += write_size) {
        size_t n = std::min(write_size, plain.size() - off);
        ASSERT_TRUE((*w)->Write(std::span<const uint8_t>(plain).subspan(off, n)));
      }
      ASSERT_TRUE((*w)->Close());
      // At least one chunk, even for no data: 0 gives 1 chunk, 65536 gives 1 and 65537 gives 2.
      // The header is then the total minus the 16-byte nonce, the plaintext and 16 bytes of tag
      // per chunk.
      size_t chunks = std::max<size_t>(1, (size + 65535) / 65536);
      size_t header = dst.bytes.size() - 16 - size - 16 * chunks;
      // The bound covers this header, which has two recipients.
      EXPECT_LT(header, 400u) << "ciphertext = header + nonce + chunks with 16-byte tags";
      for (const KeyPair* k : {&a, &b}) {
        for (size_t read_size : {size_t{1000}, size_t{1} << 20}) {
          BytesReader src(dst.bytes, 5000);
          auto r = Decrypt(src, k->identity);
          ASSERT_TRUE(r) << r.error().Text();
          ReadOutcome out = ReadAll(**r, read_size);
          ASSERT_FALSE(out.err) << out.err->Text();
          EXPECT_TRUE(out.plain == plain);
        }
      }
    }
  }
}

// Even empty plaintext gives a non-empty ciphertext.
TEST(RoundTripTest, EmptyBytesMakeAValidPayload) {
  KeyPair k = NewKeys();
  auto sealed = EncryptBytes({}, {k.recipient});
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_FALSE(sealed->empty());
  auto plain = DecryptBytes(*sealed, k.identity);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(plain->empty());
}

// A third identity fails in Decrypt itself with kNoMatch, while either listed identity still opens
// the data.
TEST(RoundTripTest, AThirdIdentityFailsBeforeAnyStream) {
  KeyPair a = NewKeys(), b = NewKeys(), c = NewKeys();
  auto sealed = Seal(Pattern(100), {a.recipient, b.recipient});
  BytesReader src(sealed);
  auto r = Decrypt(src, c.identity);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Find<ErrorKind>(), nullptr);
  EXPECT_EQ(*r.error().Find<ErrorKind>(), ErrorKind::kNoMatch);
  EXPECT_EQ(r.error().Text(), "no identity matched any of the recipients");
  auto any = DecryptBytes(sealed, b.identity);
  EXPECT_TRUE(any);
}

// Checks that the writer holds back at most one chunk of plaintext.
TEST(StreamTest, EncryptionHoldsBackAtMostOneChunk) {
  KeyPair k = NewKeys();
  VectorWriter dst;
  auto w = Encrypt(dst, {k.recipient});
  ASSERT_TRUE(w);
  size_t header = dst.bytes.size();
  EXPECT_GT(header, 16u) << "the header and nonce go out at once";
  std::vector<uint8_t> plain = Pattern(1 << 20);
  for (size_t off = 0; off < plain.size(); off += 1000) {
    size_t n = std::min<size_t>(1000, plain.size() - off);
    ASSERT_TRUE((*w)->Write(std::span<const uint8_t>(plain).subspan(off, n)));
    // Everything but the pending chunk is already sealed and out.
    ASSERT_LE(off + n - (dst.bytes.size() - header) / 65552 * 65536, 65536u);
  }
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close()) << "a second Close does nothing";
  // Write after Close must fail.
  auto after = (*w)->Write(plain);
  EXPECT_FALSE(after);
}

TEST(StreamTest, AWriteErrorIsRemembered) {
  KeyPair k = NewKeys();
  VectorWriter dst;
  // Assumes that Encrypt writes the header and nonce in one call.
  dst.fail_after = 1;  // the header goes through, the first chunk fails
  auto w = Encrypt(dst, {k.recipient});
  ASSERT_TRUE(w);
  std::vector<uint8_t> plain = Pattern(200000);
  // 200000 bytes are more than one chunk, so this Write has to seal a chunk and hits the failing
  // write.
  auto s = (*w)->Write(plain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "disk full");
  auto again = (*w)->Write(std::span<const uint8_t>(plain).first(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "disk full");
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "disk full");
}

// Damage anywhere must be caught; plaintext comes out only for chunks that verified before it.
TEST(DamageTest, TruncationAndFlippedBytesAreCaught) {
  KeyPair k = NewKeys();
  std::vector<uint8_t> plain = Pattern(3 * 65536 + 100);  // four chunks, the last one short
  auto sealed = Seal(plain, {k.recipient});
  // Find the payload: after the header's "\n" that ends the MAC line, then the 16-byte nonce.
  std::string_view text(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  // "\n---" starts the MAC line; the newline that ends that line plus the 16-byte nonce give the
  // offset of chunk 1.
  size_t payload = text.find("\n---") + 1;
  payload = text.find('\n', payload) + 1 + 16;
  // enc is one sealed chunk: 65536 bytes of plaintext plus a 16-byte tag.
  const size_t enc = 65536 + 16;
  struct Case {
    std::string name;
    size_t cut;   // keep this many bytes (SIZE_MAX: all)
    size_t flip;  // flip the low bit of this byte (SIZE_MAX: none)
    ErrorKind kind;
    size_t released;  // plaintext bytes that come out before the error
    bool at_open;     // Decrypt itself fails
  } cases[] = {
      {"cut in the intro", 10, SIZE_MAX, ErrorKind::kHeader, 0, true},
      {"cut in the nonce", payload - 5, SIZE_MAX, ErrorKind::kHeader, 0, true},
      {"cut right after the nonce", payload, SIZE_MAX, ErrorKind::kPayload, 0, false},
      {"cut inside chunk 1", payload + 1000, SIZE_MAX, ErrorKind::kPayload, 0, false},
      {"cut after chunk 1", payload + enc, SIZE_MAX, ErrorKind::kPayload, 65536, false},
      {"cut after chunk 3", payload + 3 * enc, SIZE_MAX, ErrorKind::kPayload, 3 * 65536, false},
      {"cut one byte of the tag", sealed.size() - 1, SIZE_MAX, ErrorKind::kPayload, 3 * 65536,
       false},
      {"flip in the intro", SIZE_MAX, 3, ErrorKind::kHeader, 0, true},
      {"flip in the MAC", SIZE_MAX, payload - 20, ErrorKind::kHmac, 0, true},
      {"flip in the nonce", SIZE_MAX, payload - 1, ErrorKind::kPayload, 0, false},
      {"flip in chunk 1", SIZE_MAX, payload + 5, ErrorKind::kPayload, 0, false},
      {"flip in chunk 2", SIZE_MAX, payload + enc + 5, ErrorKind::kPayload, 65536, false},
      {"flip in the last tag", SIZE_MAX, sealed.size() - 1, ErrorKind::kPayload, 3 * 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad(
        sealed.begin(), sealed.begin() + static_cast<ptrdiff_t>(std::min(c.cut, sealed.size())));
    // The MAC line ends "--- " + 43 base64 characters + "\n", and its "\n" is at payload - 17, so
    // payload - 20 is the third character from the end of the MAC text.
    if (c.flip == payload - 20) {
      // A character of the MAC's text: swap it for another base64 letter, so that the line
      // still parses and only the MAC is wrong.
      bad[c.flip] = bad[c.flip] == 'A' ? 'B' : 'A';
    } else if (c.flip != SIZE_MAX) {
      bad[c.flip] ^= 1;
    }
    // 777 is smaller than a chunk, and 1 << 17 covers exactly two chunks.
    for (size_t read_size : {size_t{777}, size_t{1} << 17}) {
      BytesReader src(bad);
      auto r = Decrypt(src, k.identity);
      if (c.at_open) {
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().Find<ErrorKind>(), nullptr) << r.error().Text();
        EXPECT_EQ(*r.error().Find<ErrorKind>(), c.kind) << r.error().Text();
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      ReadOutcome out = ReadAll(**r, read_size);
      ASSERT_TRUE(out.err);
      ASSERT_NE(out.err->Find<ErrorKind>(), nullptr) << out.err->Text();
      EXPECT_EQ(*out.err->Find<ErrorKind>(), c.kind) << out.err->Text();
      EXPECT_EQ(out.plain.size(), c.released);
      EXPECT_TRUE(std::equal(out.plain.begin(), out.plain.end(), plain.begin()));
      std::vector<uint8_t> buf(10);
      // A later Read must give back the same error text.
      auto again = (*r)->Read(buf);
      ASSERT_FALSE(again) << "the stream remembers its error";
      EXPECT_EQ(again.error().Text(), out.err->Text());
    }
    // DecryptBytes fails even when a prefix of the chunks verified.
    auto bytes = DecryptBytes(bad, k.identity);
    EXPECT_FALSE(bytes) << "DecryptBytes gives all or nothing";
  }
}

// Long payloads are opened in batches of chunks: a damaged chunk anywhere in a
// batch still releases exactly the chunks before it.
TEST(DamageTest, ADamagedChunkInsideABatchStopsTheReleaseThere) {
  KeyPair k = NewKeys();
  const size_t chunks = 41;
  // 40 full chunks and a 41st chunk of 5 bytes.
  std::vector<uint8_t> plain = Pattern((chunks - 1) * 65536 + 5);
  auto sealed = Seal(plain, {k.recipient});
  // Everything before chunk 0: the total minus the plaintext and one 16-byte tag per chunk.
  const size_t payload = sealed.size() - plain.size() - chunks * 16;
  for (size_t bad :
       {size_t{0}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{39}, size_t{40}}) {
    std::vector<uint8_t> damaged = sealed;
    // Flips the high bit of the third byte of chunk bad; exactly bad * 65536 bytes must come out.
    damaged[payload + bad * (65536 + 16) + 2] ^= 0x80;
    // Reads of 777 bytes, 1 MiB (16 chunks) and 3 MiB (48 chunks, more than the whole payload).
    for (size_t read_size : {size_t{777}, size_t{1} << 20, size_t{3} << 20}) {
      SCOPED_TRACE("chunk " + std::to_string(bad) + ", reads of " + std::to_string(read_size));
      BytesReader src(damaged, 100000);
      auto r = Decrypt(src, k.identity);
      ASSERT_TRUE(r) << r.error().Text();
      ReadOutcome out = ReadAll(**r, read_size);
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->Text(), "failed to decrypt and authenticate payload chunk");
      EXPECT_EQ(out.plain.size(), bad * 65536);
      EXPECT_TRUE(std::equal(out.plain.begin(), out.plain.end(), plain.begin()));
    }
  }
}

// The push form, as a download that decrypts while it arrives uses it: the header is measured
// from a growing prefix, the ciphertext's length follows from the plaintext's, and the chunks
// can be pushed from any chunk boundary on in pieces of any size, copied or opened where they lie.
TEST(ChunkOpenerTest, OpensFromAnyChunkBoundaryInPiecesOfAnySize) {
  KeyPair k = NewKeys();
  const size_t enc = kChunkSize + kChunkOverhead;
  for (size_t size : {size_t{0}, size_t{1}, kChunkSize, kChunkSize + 1, 16 * kChunkSize,
                      17 * kChunkSize, 33 * kChunkSize + 5}) {
    std::vector<uint8_t> plain = Pattern(size);
    auto sealed = Seal(plain, {k.recipient});
    size_t header = 0;
    // HeaderSize gives an empty optional while it needs more bytes, and a length once the header
    // is complete. That length includes the nonce, because chunk offsets below start right at
    // header.
    for (size_t n = 0; n <= sealed.size(); ++n) {
      auto h = HeaderSize(std::span<const uint8_t>(sealed).first(n));
      ASSERT_TRUE(h) << h.error().Text();
      if (h->has_value()) {
        header = **h;
        break;
      }
    }
    ASSERT_GT(header, 0u);
    // EncryptedSize must give the full length from just the header and the plaintext length.
    EXPECT_EQ(EncryptedSize(header, size), sealed.size());
    const size_t chunks = std::max<size_t>(1, (size + kChunkSize - 1) / kChunkSize);
    for (size_t first : {size_t{0}, size_t{1}, chunks / 2, chunks - 1}) {
      // With 0 or 1 byte there is only one chunk, so first == 1 is skipped.
      if (first >= chunks) continue;
      struct Pieces {
        size_t size;
        bool in_place;
      };
      for (Pieces p : {Pieces{7777, false}, Pieces{size_t{1} << 20, false}, Pieces{8 * enc, true},
                       Pieces{7777, true}, Pieces{3 * enc + 5, true}}) {
        SCOPED_TRACE("size " + std::to_string(size) + " from chunk " + std::to_string(first) +
                     " in pieces of " + std::to_string(p.size) + (p.in_place ? " in place" : ""));
        VectorWriter dst;
        auto o =
            DecryptFrom(std::span<const uint8_t>(sealed).first(header), k.identity, dst, first);
        ASSERT_TRUE(o) << o.error().Text();
        for (size_t off = header + first * enc; off < sealed.size(); off += p.size) {
          size_t n = std::min(p.size, sealed.size() - off);
          std::vector<uint8_t> piece(sealed.begin() + static_cast<ptrdiff_t>(off),
                                     sealed.begin() + static_cast<ptrdiff_t>(off + n));
          ASSERT_TRUE(p.in_place ? (*o)->OpenInPlace(piece) : (*o)->Write(piece));
          // Before Close, output grows only by whole plaintext chunks. Even after the last piece,
          // the final chunk waits for Close.
          EXPECT_EQ(dst.bytes.size() % kChunkSize, 0u) << "only whole chunks before the end";
          // Chunks counts from chunk 0, including the chunks skipped before first.
          EXPECT_EQ((*o)->Chunks(), first + dst.bytes.size() / kChunkSize);
        }
        ASSERT_TRUE((*o)->Close());
        EXPECT_EQ((*o)->Chunks(), chunks);
        EXPECT_TRUE(std::equal(dst.bytes.begin(), dst.bytes.end(),
                               plain.begin() + static_cast<ptrdiff_t>(first * kChunkSize),
                               plain.end()));
      }
    }
  }
}

TEST(ChunkOpenerTest, DamageAndTruncationLeaveOnlyVerifiedChunksBehind) {
  KeyPair k = NewKeys(), other = NewKeys();
  const size_t enc = kChunkSize + kChunkOverhead;
  const size_t chunks = 20;  // more than one batch, the last chunk short
  std::vector<uint8_t> plain = Pattern((chunks - 1) * kChunkSize + 9);
  auto sealed = Seal(plain, {k.recipient});
  // Offset of chunk 0, nonce included, derived from the sizes.
  const size_t header = sealed.size() - plain.size() - chunks * kChunkOverhead;
  std::span<const uint8_t> head = std::span<const uint8_t>(sealed).first(header);
  struct Case {
    std::string name;
    size_t cut;   // push this many payload bytes (SIZE_MAX: all)
    size_t flip;  // flip a bit of this payload byte (SIZE_MAX: none)
    std::string error;
    size_t written;   // plaintext chunks written before the error, pushed in pieces of 10000
    size_t in_place;  // the same, opened in place from pieces of 8 chunks
  } cases[] = {
      {"nothing pushed", 0, SIZE_MAX, "payload truncated: the final chunk is missing", 0, 0},
      {"cut at a chunk boundary", 19 * enc, SIZE_MAX,
       "payload truncated: the final chunk is missing", 16, 18},
      {"cut inside the last chunk", 19 * enc + 3, SIZE_MAX,
       "failed to decrypt and authenticate payload chunk", 16, 19},
      {"flip in chunk 2", SIZE_MAX, 2 * enc + 7, "failed to decrypt and authenticate payload chunk",
       0, 2},
      {"flip in chunk 17", SIZE_MAX, 17 * enc + 7,
       "failed to decrypt and authenticate payload chunk", 16, 17},
      {"flip in the last tag", SIZE_MAX, sealed.size() - header - 1,
       "failed to decrypt and authenticate payload chunk", 16, 19},
  };
  for (bool in_place : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_place ? " (in place)" : ""));
      std::vector<uint8_t> payload(sealed.begin() + static_cast<ptrdiff_t>(header), sealed.end());
      payload.resize(std::min(c.cut, payload.size()));
      if (c.flip != SIZE_MAX) payload[c.flip] ^= 0x40;
      VectorWriter dst;
      auto o = DecryptFrom(head, k.identity, dst, 0);
      ASSERT_TRUE(o) << o.error().Text();
      Status st = Ok();
      const size_t piece = in_place ? 8 * enc : 10000;
      // Stops at the first failing push; Close runs only if every push succeeded.
      for (size_t off = 0; off < payload.size() && st; off += piece) {
        std::span<uint8_t> part =
            std::span<uint8_t>(payload).subspan(off, std::min(piece, payload.size() - off));
        st = in_place ? (*o)->OpenInPlace(part) : (*o)->Write(part);
      }
      if (st) st = (*o)->Close();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      ASSERT_NE(st.error().Find<ErrorKind>(), nullptr);
      EXPECT_EQ(*st.error().Find<ErrorKind>(), ErrorKind::kPayload);
      EXPECT_EQ(dst.bytes.size(), (in_place ? c.in_place : c.written) * kChunkSize);
      EXPECT_TRUE(std::equal(dst.bytes.begin(), dst.bytes.end(), plain.begin()));
      // A second Close must repeat the stored error.
      auto again = (*o)->Close();
      ASSERT_FALSE(again) << "the stream remembers its error";
      EXPECT_EQ(again.error().Text(), c.error);
    }
  }

  VectorWriter dst;
  // A wrong identity fails in DecryptFrom with kNoMatch, and a header one byte short fails with
  // kHeader.
  auto wrong = DecryptFrom(head, other.identity, dst, 0);
  ASSERT_FALSE(wrong);
  ASSERT_NE(wrong.error().Find<ErrorKind>(), nullptr);
  EXPECT_EQ(*wrong.error().Find<ErrorKind>(), ErrorKind::kNoMatch);
  auto short_header = DecryptFrom(head.first(header - 1), k.identity, dst, 0);
  ASSERT_FALSE(short_header);
  EXPECT_EQ(*short_header.error().Find<ErrorKind>(), ErrorKind::kHeader);
}

// Text that cannot begin a header is refused at once, but a valid intro with an unfinished stanza
// asks for more bytes.
TEST(ChunkOpenerTest, HeaderSizeRefusesWhatCannotStartAHeader) {
  const std::string garbage = "GET / HTTP/1.1\r\n";
  auto h = HeaderSize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
  ASSERT_FALSE(h);
  EXPECT_EQ(*h.error().Find<ErrorKind>(), ErrorKind::kHeader);
  const std::string start = "age-encryption.org/v1\n-> X25519 abc\n";
  auto more = HeaderSize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(start.data()), start.size()));
  ASSERT_TRUE(more);
  EXPECT_FALSE(more->has_value());
}

// An I/O error of the source is wrapped with "failed to read header: " and carries no ErrorKind,
// so it is not reported as damaged data.
TEST(DamageTest, ReadErrorsOfTheSourceComeBackAsTheyAre) {
  class Failing final : public Reader {
   public:
    Result<size_t> Read(std::span<uint8_t>) override { return Error("read /x: I/O error"); }
  } src;
  auto r = Decrypt(src, kIdentity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to read header: read /x: I/O error");
  EXPECT_EQ(r.error().Find<ErrorKind>(), nullptr);
}

TEST(FormatTest, BodiesWrapAtSixtyFourColumnsAndParseBack) {
  // 48 bytes fill exactly one unpadded 64-character base64 line, so 47, 48, 49, 96 and 100 land on
  // both sides of line ends.
  for (size_t len : {0, 1, 47, 48, 49, 96, 100, 1000}) {
    SCOPED_TRACE(len);
    format::Stanza s{"test", {"a", "b"}, Pattern(len)};
    std::array<uint8_t, 32> mac{};
    std::string text = format::Marshal({s}, mac);
    BytesReader src(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 3);
    format::Input in(src);
    auto h = format::Parse(in);
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_EQ(h->stanzas.size(), 1u);
    EXPECT_EQ(h->stanzas[0].type, "test");
    EXPECT_EQ(h->stanzas[0].args, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(h->stanzas[0].body == s.body);
    // mac_input covers the text up to "---"; the line then holds a space and the 32 MAC bytes as
    // 43 unpadded base64 characters.
    EXPECT_EQ(h->mac_input + " " + std::string(43, 'A') + "\n", text);
  }
}

TEST(FormatTest, AnOverlongHeaderIsRefused) {
  std::string text(format::kIntro);
  text += "-> x\n";
  std::string full_line(64, 'A');
  while (text.size() <= format::kMaxHeaderSize) text += full_line + "\n";
  BytesReader src(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto r = Decrypt(src, kIdentity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parsing age header: header too large");
}

TEST(QuoteTest, EscapesWhatCannotBeSeen) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\x01\x7f", "\"\\n\\r\\t\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},
      {"x\xe2\x80\xaey", "\"x\\u202ey\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(ConcurrencyTest, OperationsRunOnManyThreadsAtOnce) {
  KeyPair k = NewKeys();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own element of ok, and only after all 20 rounds succeed; i % 2
    // alternates between the shared identity and the fresh one.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto fresh = GenerateIdentity();
        std::vector<uint8_t> plain = Pattern(static_cast<size_t>(100 * i + t));
        auto sealed = EncryptBytes(plain, {k.recipient, fresh->recipient});
        if (!sealed) return;
        auto back = DecryptBytes(*sealed, i % 2 ? k.identity : fresh->identity);
        if (!back || *back != plain) return;
      }
      ok[static_cast<size_t>(t)] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace parvelin::e2ecrypt
