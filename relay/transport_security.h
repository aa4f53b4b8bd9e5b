// PrepareTls decides how the relay speaks to its clients before any socket is opened: HTTPS
// with the operator's certificate and key (Config::tls_cert, tls_key), or plain HTTP, which is
// served only on a loopback address unless the operator says that a TLS-terminating reverse
// proxy is in front (Config::allow_plain_http). Gives the loaded identity, or nullptr for
// plain HTTP; an error (one line for the operator) when the files cannot be used or plain HTTP
// would face the network.
#pragma once

#include <memory>

#include "base/result.h"
#include "relay/config.h"
#include "relay/http/tls.h"

namespace parvelin::relay {

Result<std::unique_ptr<http::TlsIdentity>> PrepareTls(const Config& config);

}  // namespace parvelin::relay
