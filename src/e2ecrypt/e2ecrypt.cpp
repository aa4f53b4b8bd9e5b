/*
 * Implements the age-format encryption entry points on top of format, x25519, stream and
 * primitives. Encryption first parses every recipient. It then wraps one random file key for each
 * recipient, MACs the header text under a key derived from that file key, appends a random payload
 * nonce and gives a stream writer the payload key derived from the file key and nonce. Decryption
 * runs the other way through OpenHeader: parse the identities, parse the header, unwrap the file
 * key, verify the MAC and read the nonce. It then hands the payload key, plus any bytes already
 * buffered past the nonce, to a stream reader or chunk opener.
 */
#include "e2ecrypt/e2ecrypt.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/memio.h"
#include "e2ecrypt/format.h"
#include "e2ecrypt/primitives.h"
#include "e2ecrypt/quote.h"
#include "e2ecrypt/stream.h"
#include "e2ecrypt/x25519.h"

namespace parvelin::e2ecrypt {
namespace {

// HeaderMac is the MAC of the header's text under the key derived from the file key.
Result<std::array<uint8_t, 32>> HeaderMac(const x25519::FileKey& file_key, std::string_view text) {
  // The MAC key is HKDF-SHA256 of the file key with an empty salt and the info "header", so a
  // header verifies only for whoever recovered that exact file key.
  detail::Secret<detail::kKeySize> key;
  PV_TRY(detail::HkdfSha256(file_key.span(), {}, "header", key.span()));
  return detail::HmacSha256(
      key.span(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The first text that fails to parse rejects the whole list, even if a later identity would have
// matched.
Result<std::vector<x25519::Identity>> ParseIdentities(const std::vector<std::string>& texts) {
  if (texts.empty()) return Error("no identities");
  std::vector<x25519::Identity> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    auto id = x25519::Identity::Parse(text);
    if (!id) return Error::Wrap("invalid identity: ", id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Unwrap finds the file key: identities in order, each tried on the stanzas in order, as the
// reference does. A malformed X25519 stanza met before a match fails the header.
Result<x25519::FileKey> Unwrap(const std::vector<x25519::Identity>& ids,
                               const format::Header& header) {
  for (const x25519::Identity& id : ids) {
    for (const format::Stanza& s : header.stanzas) {
      // A result holding no key means the stanza is not for this identity, so the loop goes on;
      // the first key found returns at once and later stanzas are never examined.
      auto key = id.Unwrap(s);
      if (!key) return key.error();
      if (key->has_value()) return std::move(**key);
    }
  }
  return Error::WithDetail(ErrorKind::kNoMatch, "no identity matched any of the recipients");
}

}  // namespace

void WipeString(std::string& s) { detail::Wipe(s.data(), s.size()); }

Result<KeyPair> GenerateIdentity() {
  PV_ASSIGN_OR_RETURN(auto id, x25519::Identity::Generate());
  return KeyPair{id.Text(), x25519::RecipientText(id.PublicKey())};
}

Result<std::vector<Recipient>> parseRecipients(const std::vector<std::string>& texts) {
  if (texts.empty()) return Error("no recipients");
  std::vector<Recipient> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto key = x25519::ParseRecipient(text);
    if (!key) return Error::Wrap("invalid recipient " + Quote(text) + ": ", key.error());
    out.push_back(Recipient{*key});
  }
  return out;
}

Result<std::unique_ptr<WriteCloser>> Encrypt(Writer& dst,
                                             const std::vector<std::string>& recipients) {
  // Every recipient is parsed before any random bytes are drawn or anything is written, which
  // keeps dst untouched when one recipient is bad.
  PV_ASSIGN_OR_RETURN(std::vector<Recipient> parsed, parseRecipients(recipients));

  x25519::FileKey file_key;
  PV_TRY(detail::RandomBytes(file_key.span()));
  std::vector<format::Stanza> stanzas;
  stanzas.reserve(parsed.size());
  for (const Recipient& r : parsed) {
    PV_ASSIGN_OR_RETURN(format::Stanza s, x25519::Wrap(r.key, file_key));
    stanzas.push_back(std::move(s));
  }
  // The MAC covers the text ending in "---", and Marshal then appends " <base64 mac>\n"; on the
  // reading side Parse rebuilds that same text as mac_input.
  PV_ASSIGN_OR_RETURN(auto mac, HeaderMac(file_key, format::MarshalWithoutMac(stanzas)));
  std::string header = format::Marshal(stanzas, mac);
  std::array<uint8_t, stream::kPayloadNonceSize> nonce{};
  PV_TRY(detail::RandomBytes(nonce));
  // The nonce follows the header's final "\n" directly, and the whole header plus nonce goes to
  // dst in a single Write.
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  PV_TRY(dst.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size())));
  PV_ASSIGN_OR_RETURN(auto key, stream::PayloadKey(file_key.span(), nonce));
  return std::unique_ptr<WriteCloser>(std::make_unique<stream::Writer>(dst, key));
}

Result<std::unique_ptr<Reader>> Decrypt(Reader& src, const std::string& identity) {
  return DecryptAny(src, std::vector<std::string>{identity});
}

namespace {

// Opened is a checked header: the payload key and the bytes read past the nonce.
struct Opened {
  detail::Secret<detail::kKeySize> key;
  std::vector<uint8_t> rest;
};

// OpenHeader reads the header and the payload nonce from src and checks them with the
// identities (errors as Decrypt's).
Result<Opened> OpenHeader(Reader& src, const std::vector<std::string>& identities) {
  auto ids = ParseIdentities(identities);
  if (!ids) return ids.error();

  format::Input in(src);
  auto header = format::Parse(in);
  if (!header) {
    // Errors that already carry an ErrorKind (malformed, too large, truncated header) pass
    // unchanged; only the source's own read errors get the "failed to read header: " prefix and
    // stay without an ErrorKind.
    if (header.error().Find<ErrorKind>()) return header.error();
    return Error::Wrap("failed to read header: ", header.error());
  }
  for (const format::Stanza& s : header->stanzas) {
    // This check runs before any unwrap, so a header that mixes an scrypt stanza with others is
    // rejected even when an X25519 stanza would match.
    if (s.type == "scrypt" && header->stanzas.size() != 1) {
      return format::HeaderError("an scrypt recipient must be the only one");
    }
  }
  auto file_key = Unwrap(*ids, *header);
  if (!file_key) return file_key.error();

  // The MAC can only be checked after a file key is found, because its key derives from that file
  // key; mac_input is the exact text received, so any changed byte before "---" fails here.
  auto mac = HeaderMac(*file_key, header->mac_input);
  if (!mac) return mac.error();
  if (!detail::ConstantTimeEqual(*mac, header->mac)) {
    return Error::WithDetail(ErrorKind::kHmac, "bad header MAC");
  }
  std::array<uint8_t, stream::kPayloadNonceSize> nonce{};
  // ReadFull returns fewer bytes only at the end of the stream, so a short count means the input
  // ended inside the nonce.
  auto n = in.ReadFull(nonce);
  if (!n) return Error::Wrap("failed to read the payload nonce: ", n.error());
  if (*n != nonce.size()) {
    return Error::WithDetail(ErrorKind::kHeader,
                             "failed to read the payload nonce: unexpected end of file");
  }
  auto key = stream::PayloadKey(file_key->span(), nonce);
  if (!key) return key.error();
  // Input reads in blocks and may already hold payload bytes past the nonce; TakeBuffered hands
  // them on, so the payload reader sees them before it reads src again.
  return Opened{std::move(*key), in.TakeBuffered()};
}

}  // namespace

Result<std::unique_ptr<Reader>> DecryptAny(Reader& src,
                                           const std::vector<std::string>& identities) {
  PV_ASSIGN_OR_RETURN(Opened opened, OpenHeader(src, identities));
  return std::unique_ptr<Reader>(std::make_unique<stream::Reader>(src, opened.key, opened.rest));
}

uint64_t EncryptedSize(uint64_t header_size, uint64_t plain_size) {
  // Worked numbers: 0 bytes is 1 chunk, header_size + 16; 65536 bytes is 1 chunk, header_size +
  // 65552; 65537 bytes is 2 chunks, header_size + 65537 + 32.
  uint64_t chunks = plain_size == 0 ? 1 : (plain_size + kChunkSize - 1) / kChunkSize;
  return header_size + plain_size + chunks * kChunkOverhead;
}

Result<std::optional<size_t>> HeaderSize(std::span<const uint8_t> prefix) {
  const std::string_view text(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  const std::string_view intro = format::kIntro;
  // Only as many intro bytes as the prefix holds are compared, so "age-enc" passes and waits for
  // more, while a prefix that departs from the intro fails at once.
  if (text.substr(0, intro.size()) != intro.substr(0, std::min(intro.size(), text.size()))) {
    return format::HeaderError("unexpected intro line");
  }
  // The MAC line is the only one that starts with "---"; stanza lines start with "->" and
  // bodies are base64.
  size_t mac_line = text.find("\n---");
  // end is the "\n" that closes the MAC line; it stays npos while either the MAC line or its end
  // is not yet in the prefix.
  size_t end = mac_line == std::string_view::npos ? mac_line : text.find('\n', mac_line + 1);
  if (end == std::string_view::npos) {
    // A prefix that is already past kMaxHeaderSize without a complete header can never become one,
    // so it fails instead of waiting.
    if (text.size() > format::kMaxHeaderSize) return format::HeaderError("header too long");
    return std::optional<size_t>();
  }
  // Example: if the MAC line's "\n" sits at index 199, the header is 200 bytes and the result is
  // 200 plus the nonce size, returned only once prefix holds that many bytes.
  size_t size = end + 1 + stream::kPayloadNonceSize;
  if (prefix.size() < size) return std::optional<size_t>();
  return std::optional<size_t>(size);
}

Result<std::unique_ptr<ChunkOpener>> DecryptFrom(std::span<const uint8_t> header,
                                                 const std::string& identity, Writer& dst,
                                                 uint64_t first_chunk) {
  BytesReader src(header);
  auto opened = OpenHeader(src, {identity});
  if (!opened) return opened.error();
  // header must end exactly after the nonce; any bytes Input buffered beyond it mean the span was
  // longer than the header, and this is an error, not chunk data.
  if (!opened->rest.empty()) {
    return Error::WithDetail(ErrorKind::kHeader, "data after the payload nonce in the header");
  }
  return std::unique_ptr<ChunkOpener>(
      std::make_unique<stream::Opener>(dst, opened->key, first_chunk));
}

Result<std::vector<uint8_t>> EncryptBytes(std::span<const uint8_t> plain,
                                          const std::vector<std::string>& recipients) {
  VectorWriter dst;
  PV_ASSIGN_OR_RETURN(auto w, Encrypt(dst, recipients));
  PV_TRY(w->Write(plain));
  // Close finishes the payload, so the final chunk reaches dst.data before the bytes are returned.
  PV_TRY(w->Close());
  return std::move(dst.data);
}

Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> sealed,
                                          const std::string& identity) {
  BytesReader src(sealed);
  auto r = Decrypt(src, identity);
  if (!r) return r.error();
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(stream::kChunkSize);
  for (;;) {
    // Read returns 0 only at the end; each nonzero count is plaintext from a verified chunk and is
    // appended to out.
    auto n = (*r)->Read(buf);
    if (!n) {
      // On a failed read, both the partial plaintext and the buffer are wiped before the error
      // returns, so no decrypted bytes stay in freed memory.
      detail::Wipe(out.data(), out.size());
      detail::Wipe(buf.data(), buf.size());
      return n.error();
    }
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  detail::Wipe(buf.data(), buf.size());
  return out;
}

}  // namespace parvelin::e2ecrypt
