#include "relay/secrets.h"

#include <sodium.h>

namespace parvelin::relay {

namespace {

std::string Base64Url(const uint8_t* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string RandomText(size_t bytes) {
  std::array<uint8_t, 64> buf{};
  randombytes_buf(buf.data(), bytes);
  std::string text = Base64Url(buf.data(), bytes);
  sodium_memzero(buf.data(), buf.size());
  return text;
}

}  // namespace

bool InitSecrets() { return sodium_init() >= 0; }

std::string NewId() { return RandomText(16); }

std::string NewToken() { return RandomText(32); }

TokenHash HashToken(std::string_view token) {
  TokenHash h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size());
  return h;
}

bool SameHash(const TokenHash& a, const TokenHash& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewPairingCode() {
  std::string code(kPairingCodeLength, ' ');
  for (char& c : code) {
    c = kPairingAlphabet[randombytes_uniform(static_cast<uint32_t>(kPairingAlphabet.size()))];
  }
  return code;
}

std::string NormalizePairingCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kPairingAlphabet.find(c) == std::string_view::npos) return "";
    code.push_back(c);
    if (code.size() > kPairingCodeLength) return "";
  }
  return code.size() == kPairingCodeLength ? code : "";
}

}  // namespace parvelin::relay
