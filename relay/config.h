// Config is everything the relay's operator can set: where it listens, where it keeps its data,
// and the policies (wait periods, retention, limits, quotas). It comes from the command line,
// with PARVELIN_RELAY_LISTEN and PARVELIN_RELAY_DATA as fallbacks for the two main flags and a
// PARVELIN_RELAY_* variable for each limit on what one client may hold or try.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parvelin::relay {

// kRegistrationWindowMs is the period over which registrations_per_address counts.
inline constexpr int64_t kRegistrationWindowMs = 3600'000;

struct Config {
  std::string listen = "127.0.0.1:8470";  // HOST:PORT; port 0 picks a free port
  std::string data_dir;                   // required
  // The records in PostgreSQL ("postgresql://..."), shared by every instance; empty: SQLite in
  // data_dir.
  std::string database;
  // The ciphertexts in an S3-compatible object store ("s3://BUCKET[/PREFIX]"), shared by every
  // instance; empty: files in data_dir. The endpoint ("" is AWS itself) and signing region.
  std::string blob_store;
  std::string s3_endpoint;
  std::string s3_region = "us-east-1";

  int64_t pairing_wait_ms = 25'000;         // how long one pairing wait stays open
  int64_t pairing_code_ttl_ms = 10 * 60'000; // how long a pairing code can be redeemed
  int redeem_attempts = 10;                 // failed redeems allowed per account per window
  int64_t redeem_window_ms = 10 * 60'000;   // the window of redeem_attempts
  int64_t online_window_ms = 30'000;        // a device seen this recently is online
  int64_t retention_ms = 20 * 60'000;       // a recipient's time to start a download
  int64_t resume_window_ms = 24 * 3600'000; // time to finish a download once started
  int64_t history_ms = 7 * 24 * 3600'000LL; // finished outbox entries stay listed this long
  int default_max_files = 10;               // a new friend's limits
  int64_t default_max_bytes = 2LL << 30;
  int64_t quota_bytes = 20LL << 30;         // per account, files waiting at the relay
  int64_t min_free_bytes = 1LL << 30;       // uploads are refused below this free space
  int threads = 0;                          // event-loop threads; 0: one per core
  int max_connections = 10'000;
  int64_t idle_timeout_s = 90;              // an idle connection is closed after this
  bool access_log = true;

  // What one client may hold or try (each also read from a PARVELIN_RELAY_* variable).
  int64_t delivered_grace_ms = 3600'000;  // a delivered file can still be fetched this long
  int64_t upload_stall_ms = 30'000;       // an upload without progress this long is dropped
  int uploads_per_account = 4;            // uploads in flight per account
  int registrations_per_address = 10;     // new accounts per client address per hour
  int connections_per_address = 64;       // open connections per client address
  int64_t header_timeout_ms = 30'000;     // a request's headers must be in within this
  std::vector<std::string> trust_proxy;   // proxies whose X-Forwarded-For names the client
  // HTTPS: the certificate (chain) and key files, PEM; both empty for plain HTTP, which is
  // served only on a loopback address unless allow_plain_http (a TLS-terminating proxy in front).
  std::string tls_cert;
  std::string tls_key;
  bool allow_plain_http = false;
};

// ParseResult is what the command line asked for: a Config to run with, or help to print.
struct ParseResult {
  Config config;
  bool help = false;
  bool version = false;
};

// ParseArgs reads flags ("--flag value" or "--flag=value") over the environment's fallbacks
// (getenv is called with a variable's name and returns nullptr when unset). Errors name the
// flag and what is wrong with it.
Result<ParseResult> ParseArgs(const std::vector<std::string>& args,
                              const std::function<const char*(const char*)>& getenv);

// UsageText is the --help text.
std::string UsageText();

// ParseDuration reads "250ms", "25s", "20m", "24h", "7d" or a plain number of seconds.
Result<int64_t> ParseDurationMs(const std::string& text);

// ParseBytes reads "2GiB", "500MiB", "10KiB", "1GB", "1048576" (bytes).
Result<int64_t> ParseBytes(const std::string& text);

}  // namespace parvelin::relay
