/*
 * Chooses TLS or plain HTTP. A configured certificate wins, and a load failure returns the
 * loader's error. Without one, plain HTTP is allowed by the flag or on a loopback listen address.
 */
#include "relay/transport_security.h"

#include "relay/http/listen.h"

namespace parvelin::relay {

Result<std::unique_ptr<http::TlsIdentity>> PrepareTls(const Config& config) {
  if (!config.tls_cert.empty()) {
    auto identity = http::TlsIdentity::Load(config.tls_cert, config.tls_key);
    if (!identity) return identity.error();
    return std::move(*identity);
  }
  // With the flag set, the listen address is never examined.
  if (config.allow_plain_http) return std::unique_ptr<http::TlsIdentity>();
  auto loopback = http::IsLoopback(config.listen);
  if (!loopback) return loopback.error();
  if (!*loopback) {
    return Error("refusing to serve plain HTTP on " + config.listen +
                 ", which is not a loopback address: give --tls-cert FILE and --tls-key FILE, "
                 "or --allow-plain-http when a reverse proxy in front terminates TLS");
  }
  return std::unique_ptr<http::TlsIdentity>();
}

}  // namespace parvelin::relay
