/*
 * Handles X25519 recipients: parsing and printing bech32 recipient and secret-key strings, sealing
 * a file key for a recipient under a one-time ephemeral key, and opening it again with the
 * identity. Wrap and Unwrap both reach the wrapping key through SharedSecret and WrapKey with the
 * same salt order, so what one seals the other can open. Private scalars, shared secrets and
 * derived keys live in Secret buffers, and the decoded bytes of a parsed secret key are wiped on
 * every return.
 */
#include "e2ecrypt/x25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/bech32.h"
#include "e2ecrypt/quote.h"

namespace parvelin::e2ecrypt::x25519 {
namespace {

// HKDF info for WrapKey on both sides; any change makes existing stanzas fail to open.
constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";

// These deleters let unique_ptr free libcrypto objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// PublicOf computes the public key of a private scalar; false when libcrypto fails.
bool PublicOf(const detail::Secret<32>& secret, std::array<uint8_t, 32>& out) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  size_t len = out.size();
  // len goes in as the buffer size and comes back as the bytes written; anything but 32 counts as
  // failure.
  return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == 32;
}

// SharedSecret is X25519(secret, peer); false for a peer share that gives the all-zero secret
// (a low-order point) or when libcrypto fails.
bool SharedSecret(const detail::Secret<32>& secret, const std::array<uint8_t, 32>& peer,
                  detail::Secret<32>& out) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return false;
  }
  // An all-zero result means the peer share was a low-order point; the comparison runs without an
  // early exit.
  static const std::array<uint8_t, 32> kZero{};
  return !detail::ConstantTimeEqual(out.span(), kZero);
}

// WrapKey derives the key that seals the file key from the shared secret and both shares.
Result<detail::Secret<detail::kKeySize>> WrapKey(const detail::Secret<32>& shared,
                                                 const std::array<uint8_t, 32>& ephemeral_public,
                                                 const std::array<uint8_t, 32>& recipient_public) {
  // Salt is the ephemeral public key followed by the recipient's public key; Unwrap passes its own
  // public_ in the second place, so both sides build the same 64 bytes.
  std::array<uint8_t, 64> salt{};
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  detail::Secret<detail::kKeySize> key;
  PV_TRY(detail::HkdfSha256(shared.span(), salt, kLabel, key.span()));
  return key;
}

}  // namespace

Result<std::array<uint8_t, 32>> ParseRecipient(std::string_view text) {
  auto malformed = [&](const std::string& why) {
    // The raw input is run through Quote so control or invisible characters show up escaped in the
    // message.
    return Error("malformed recipient " + Quote(text) + ": " + why);
  };
  auto d = bech32::Decode(text);
  if (!d) return malformed(d.error().Text());
  if (d->hrp != kRecipientHrp) return malformed("invalid type " + Quote(d->hrp));
  if (d->data.size() != 32) return malformed("invalid X25519 public key");
  std::array<uint8_t, 32> key{};
  std::copy(d->data.begin(), d->data.end(), key.begin());
  return key;
}

std::string RecipientText(const std::array<uint8_t, 32>& key) {
  return *bech32::Encode(kRecipientHrp, key);
}

Result<format::Stanza> Wrap(const std::array<uint8_t, 32>& recipient, const FileKey& file_key) {
  detail::Secret<32> ephemeral;
  // A new ephemeral scalar is drawn on each call, so each stanza gets its own wrapping key under
  // the fixed all-zero nonce.
  PV_TRY(detail::RandomBytes(ephemeral.span()));
  std::array<uint8_t, 32> ephemeral_public{};
  if (!PublicOf(ephemeral, ephemeral_public)) return Error("libcrypto: X25519 failed");
  detail::Secret<32> shared;
  if (!SharedSecret(ephemeral, recipient, shared)) {
    return Error("invalid X25519 recipient: low-order public key");
  }
  auto key = WrapKey(shared, ephemeral_public, recipient);
  if (!key) return key.error();
  auto body = detail::SealZeroNonce(key->span(), file_key.span());
  if (!body) return body.error();
  format::Stanza s;
  s.type = kStanzaType;
  // The stanza's single argument is the ephemeral public key in unpadded base64; Unwrap rejects
  // any other argument count.
  s.args.push_back(detail::Base64Encode(ephemeral_public));
  s.body = std::move(*body);
  return s;
}

Result<Identity> Identity::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d) return Error("malformed secret key: " + d.error().Text());
  // Wiper clears the decoded secret on every return after this point, error returns included.
  struct Wiper {
    std::vector<uint8_t>& v;
    ~Wiper() { detail::Wipe(v.data(), v.size()); }
  } wiper{d->data};
  if (d->hrp != kIdentityHrp) return Error("malformed secret key: unknown type " + Quote(d->hrp));
  if (d->data.size() != 32) return Error("malformed secret key: invalid X25519 secret key");
  Identity id;
  std::copy(d->data.begin(), d->data.end(), id.secret_.data());
  if (!PublicOf(id.secret_, id.public_)) return Error("libcrypto: X25519 failed");
  return id;
}

Result<Identity> Identity::Generate() {
  Identity id;
  PV_TRY(detail::RandomBytes(id.secret_.span()));
  if (!PublicOf(id.secret_, id.public_)) return Error("libcrypto: X25519 failed");
  return id;
}

std::string Identity::Text() const { return *bech32::Encode(kIdentityHrp, secret_.span()); }

Result<std::optional<FileKey>> Identity::Unwrap(const format::Stanza& stanza) const {
  // A stanza of another type is an empty result, not an error.
  if (stanza.type != kStanzaType) return std::optional<FileKey>();
  if (stanza.args.size() != 1) {
    return format::HeaderError("invalid X25519 recipient stanza: wrong number of arguments");
  }
  auto share = detail::Base64Decode(stanza.args[0]);
  if (!share) return format::HeaderError("invalid X25519 recipient stanza: malformed share");
  if (share->size() != 32) {
    return format::HeaderError("invalid X25519 recipient stanza: wrong share size");
  }
  std::array<uint8_t, 32> ephemeral_public{};
  std::copy(share->begin(), share->end(), ephemeral_public.begin());
  detail::Secret<32> shared;
  if (!SharedSecret(secret_, ephemeral_public, shared)) {
    return format::HeaderError("invalid X25519 recipient stanza: low-order share");
  }
  if (stanza.body.size() != detail::kFileKeySize + detail::kTagSize) {
    return format::HeaderError("invalid X25519 recipient stanza: incorrect file key size");
  }
  auto key = WrapKey(shared, ephemeral_public, public_);
  if (!key) return key.error();
  FileKey file_key;
  // A tag that fails is an empty result rather than an error: the stanza may be meant for another
  // identity.
  if (!detail::OpenZeroNonce(key->span(), stanza.body, file_key.span())) {
    return std::optional<FileKey>();
  }
  return std::optional<FileKey>(std::move(file_key));
}

}  // namespace parvelin::e2ecrypt::x25519
