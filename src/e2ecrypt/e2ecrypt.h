// e2ecrypt is the system's only contact with cryptography: the age v1 format (binary form) with
// X25519 recipients and identities. Keys travel as the standard's texts: "AGE-SECRET-KEY-1..."
// for an identity, "age1..." for a recipient. Every operation may run on any thread; a stream
// works on the thread that calls it. Payload streams hold a bounded amount of data (about
// 512 KiB at most, whatever the payload's size).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace parvelin::e2ecrypt {

// ErrorKind tells what went wrong while decrypting; it is the detail of the format's own errors
// (Error::Find<ErrorKind>()).
enum class ErrorKind {
  kHeader,   // the header is malformed
  kNoMatch,  // no recipient stanza matches the identity
  kHmac,     // the header's MAC does not verify
  kPayload,  // the payload is damaged, truncated or misses its final chunk
};

// WipeString overwrites a string's bytes with zeros (OPENSSL_cleanse), keeping its length.
void WipeString(std::string& s);

struct KeyPair {
  std::string identity;   // "AGE-SECRET-KEY-1..."
  std::string recipient;  // "age1..."
  ~KeyPair() { WipeString(identity); }
};

// GenerateIdentity makes a fresh X25519 identity and its recipient. The identity text is a
// secret: never log or show it.
Result<KeyPair> GenerateIdentity();

// Recipient is a parsed X25519 public key.
struct Recipient {
  std::array<uint8_t, 32> key;
};

// parseRecipients parses recipient texts in order: "no recipients" for an empty list,
// "invalid recipient %q: %w" for the first text that does not parse (%q is the text quoted and
// escaped, %w the parser's error, kept as the cause).
Result<std::vector<Recipient>> parseRecipients(const std::vector<std::string>& texts);

// Encrypt starts an age v1 payload for the recipients on dst (which must outlive the result):
// the header goes to dst at once; the caller writes plaintext into the returned stream and must
// Close it to finish the payload (Close does not close dst). Nothing is written to dst when a
// recipient fails to parse. Plaintext is held back one chunk (64 KiB) at most. The stream
// remembers its first error.
Result<std::unique_ptr<WriteCloser>> Encrypt(Writer& dst,
                                             const std::vector<std::string>& recipients);

// Decrypt reads and checks the header of src at once with the identity ("invalid identity: %w"
// when it does not parse; a format error with an ErrorKind detail otherwise: kHeader for a
// malformed header or a missing payload nonce, kNoMatch when no stanza is for the identity,
// kHmac when the header's MAC is wrong) and returns the plaintext stream. A read error of src
// comes back wrapped, without an ErrorKind. A chunk's bytes are released only after its tag
// verified; damage shows as a read error with ErrorKind::kPayload (a bad tag, a truncated
// payload, a missing final chunk, data after it). The stream remembers its first error. src must
// outlive the result.
Result<std::unique_ptr<Reader>> Decrypt(Reader& src, const std::string& identity);

// DecryptAny is Decrypt with several identities, tried in order ("no identities" for none).
Result<std::unique_ptr<Reader>> DecryptAny(Reader& src, const std::vector<std::string>& identities);

// kChunkSize is the plaintext in each payload chunk but the last; each chunk carries
// kChunkOverhead bytes more (its tag).
inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kChunkOverhead = 16;
// kSealedChunkSize is a whole sealed chunk: its plaintext and its tag.
inline constexpr size_t kSealedChunkSize = kChunkSize + kChunkOverhead;

// EncryptedSize is the length of a payload whose header (with the payload nonce) has
// header_size bytes and whose plaintext has plain_size: every chunk adds kChunkOverhead, and the
// empty plaintext still has one (empty) chunk.
uint64_t EncryptedSize(uint64_t header_size, uint64_t plain_size);

// HeaderSize is the length of the header and payload nonce at the start of a payload once
// `prefix` holds them all (nullopt while more bytes are needed); a kHeader error when the prefix
// cannot start a header or no header ends within format's size bound.
Result<std::optional<size_t>> HeaderSize(std::span<const uint8_t> prefix);

// ChunkOpener is a decryption that is pushed the payload's chunks (after the header and nonce)
// and writes the plaintext of each verified chunk to its destination, in order and whole. A full
// batch of chunks is held back until more bytes follow; Close opens what is left as the end of
// the payload (and fails with ErrorKind::kPayload when it is not). Damage is a kPayload error;
// the destination's errors come back as they are; the first error is remembered.
class ChunkOpener : public WriteCloser {
 public:
  // Chunks is the number of the next chunk: the first chunk pushed plus the chunks written.
  virtual uint64_t Chunks() const = 0;
  // OpenInPlace is Write for bytes it may change: when they continue the payload at a chunk's
  // start, the whole chunks known not to be the last are opened where they lie and their
  // plaintext is written from there, without a copy; the rest is taken as Write takes it.
  virtual Status OpenInPlace(std::span<uint8_t> data) = 0;
};

// DecryptFrom checks `header` (exactly HeaderSize bytes) with the identity, with Decrypt's
// errors, and starts a ChunkOpener writing to dst (which must outlive it) whose first pushed
// chunk is chunk number first_chunk: 0 for a whole payload, more when a download resumes at a
// chunk boundary (at header.size() + first_chunk * (kChunkSize + kChunkOverhead)).
Result<std::unique_ptr<ChunkOpener>> DecryptFrom(std::span<const uint8_t> header,
                                                 const std::string& identity, Writer& dst,
                                                 uint64_t first_chunk);

// EncryptBytes and DecryptBytes are the in-memory forms, meant for short data (file names).
Result<std::vector<uint8_t>> EncryptBytes(std::span<const uint8_t> plain,
                                          const std::vector<std::string>& recipients);
Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> sealed,
                                          const std::string& identity);

}  // namespace parvelin::e2ecrypt
