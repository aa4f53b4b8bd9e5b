#include "e2ecrypt/x25519.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "e2ecrypt/bech32.h"
#include "e2ecrypt/quote.h"

namespace parvelin::e2ecrypt::x25519 {
namespace {

constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";

// WrapKey derives the key that seals the file key from the shared secret and both shares.
detail::Secret<detail::kKeySize> WrapKey(const detail::Secret<32>& shared,
                                         const std::array<uint8_t, 32>& ephemeral_public,
                                         const std::array<uint8_t, 32>& recipient_public) {
  std::array<uint8_t, 64> salt{};
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  detail::Secret<detail::kKeySize> key;
  detail::HkdfSha256(shared.span(), salt, kLabel, key.span());
  return key;
}

}  // namespace

Result<std::array<uint8_t, 32>> ParseRecipient(std::string_view text) {
  auto malformed = [&](const std::string& why) {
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
  randombytes_buf(ephemeral.data(), ephemeral.size());
  std::array<uint8_t, 32> ephemeral_public{};
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral.data());
  detail::Secret<32> shared;
  if (crypto_scalarmult(shared.data(), ephemeral.data(), recipient.data()) != 0) {
    return Error("invalid X25519 recipient: low-order public key");
  }
  auto key = WrapKey(shared, ephemeral_public, recipient);
  format::Stanza s;
  s.type = kStanzaType;
  s.args.push_back(detail::Base64Encode(ephemeral_public));
  s.body = detail::SealZeroNonce(key.span(), file_key.span());
  return s;
}

Result<Identity> Identity::Parse(std::string_view text) {
  auto d = bech32::Decode(text);
  if (!d) return Error("malformed secret key: " + d.error().Text());
  struct Wiper {
    std::vector<uint8_t>& v;
    ~Wiper() { sodium_memzero(v.data(), v.size()); }
  } wiper{d->data};
  if (d->hrp != kIdentityHrp) return Error("malformed secret key: unknown type " + Quote(d->hrp));
  if (d->data.size() != 32) return Error("malformed secret key: invalid X25519 secret key");
  Identity id;
  std::copy(d->data.begin(), d->data.end(), id.secret_.data());
  crypto_scalarmult_base(id.public_.data(), id.secret_.data());
  return id;
}

Result<Identity> Identity::Generate() {
  PV_TRY(detail::InitSodium());
  Identity id;
  randombytes_buf(id.secret_.data(), id.secret_.size());
  crypto_scalarmult_base(id.public_.data(), id.secret_.data());
  return id;
}

std::string Identity::Text() const { return *bech32::Encode(kIdentityHrp, secret_.span()); }

Result<std::optional<FileKey>> Identity::Unwrap(const format::Stanza& stanza) const {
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
  if (crypto_scalarmult(shared.data(), secret_.data(), ephemeral_public.data()) != 0) {
    return format::HeaderError("invalid X25519 recipient stanza: low-order share");
  }
  if (stanza.body.size() != detail::kFileKeySize + detail::kTagSize) {
    return format::HeaderError("invalid X25519 recipient stanza: incorrect file key size");
  }
  auto key = WrapKey(shared, ephemeral_public, public_);
  FileKey file_key;
  if (!detail::OpenZeroNonce(key.span(), stanza.body, file_key.span())) {
    return std::optional<FileKey>();
  }
  return std::optional<FileKey>(std::move(file_key));
}

}  // namespace parvelin::e2ecrypt::x25519
