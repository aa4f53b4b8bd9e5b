/*
 * Turns the command line and the environment into a Config. ParseArgs takes PARVELIN_RELAY_LISTEN
 * and PARVELIN_RELAY_DATA first, then lets TakeTlsFlags remove the TLS flags, then applies each
 * guard's environment variable, and finally walks the remaining arguments, so a flag always
 * overrides its environment value. Every setter is a closure that holds a reference to one field
 * of the Config being built, and all of them run inside ParseArgs. Durations and sizes share
 * SplitNumber and MulFits, which refuse negative numbers and products that would overflow int64_t.
 */
#include "relay/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <thread>

namespace parvelin::relay {

namespace {

// SplitNumber splits "25s" into 25 and "s"; false when there is no leading integer.
bool SplitNumber(const std::string& text, int64_t& number, std::string& unit) {
  // from_chars accepts a leading '-' but no '+' or space. The unit is whatever follows the digits,
  // so "25 s" gives the unit " s", which neither unit table holds. Too many digits fail with
  // result_out_of_range.
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [p, ec] = std::from_chars(begin, end, number);
  // A text with no leading digit, such as "s" or "", fails at p == begin. Negative numbers are
  // refused here, so every caller gets a value of 0 or more.
  if (ec != std::errc() || p == begin || number < 0) return false;
  unit.assign(p, end);
  return true;
}

// a and b are never negative here, because SplitNumber refuses negatives and every unit is
// positive. So a <= max / b is enough to prove that a * b fits, and b == 0 only guards the
// division. For example, a day count above max / 86'400'000 is refused instead of wrapping.
bool MulFits(int64_t a, int64_t b) {
  return b == 0 || a <= std::numeric_limits<int64_t>::max() / b;
}

// TakeTlsFlags moves the HTTPS settings (--tls-cert, --tls-key, --allow-plain-http and their
// environment fallbacks) into c and leaves the other arguments for the general loop.
Status TakeTlsFlags(std::vector<std::string>& args,
                    const std::function<const char*(const char*)>& getenv, Config& c) {
  // The environment is read before the flags, so --tls-cert or --tls-key given on the command line
  // replaces the variable's value.
  if (const char* v = getenv("PARVELIN_RELAY_TLS_CERT"); v && *v) c.tls_cert = v;
  if (const char* v = getenv("PARVELIN_RELAY_TLS_KEY"); v && *v) c.tls_key = v;
  std::vector<std::string> rest;
  // rest collects every argument that is not a TLS flag. It replaces args only when all checks
  // pass.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--allow-plain-http") {
      c.allow_plain_http = true;
      continue;
    }
    std::string* target = nullptr;
    std::string flag;
    // Both names are tried, matching either the bare flag or the flag followed by '=' (rfind at 0
    // is a starts-with test). A longer word such as "--tls-certs" matches neither.
    for (auto [name, field] : {std::pair{"--tls-cert", &c.tls_cert}, {"--tls-key", &c.tls_key}}) {
      if (a == name || a.rfind(std::string(name) + "=", 0) == 0) {
        target = field;
        flag = name;
      }
    }
    if (target == nullptr) {
      rest.push_back(a);
      continue;
    }
    // A match longer than the flag can only be the "--flag=value" form, because the bare form has
    // exactly the flag's length. "--tls-cert=" yields an empty value, which is refused below.
    if (a.size() > flag.size()) {
      *target = a.substr(flag.size() + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return Error("flag " + flag + " needs a value (see --help)");
    }
    if (target->empty()) return Error("flag " + flag + ": must not be empty");
  }
  // A certificate without a key, or a key without a certificate, is an error. Both empty means
  // plain HTTP.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return Error("--tls-cert and --tls-key go together: give both files (see --help)");
  }
  args = std::move(rest);
  return Ok();
}

}  // namespace

// A bare number counts as seconds through the "" entry. For example, "25" gives 25 * 1000 =
// 25'000, "20m" gives 20 * 60'000 = 1'200'000, and "500ms" gives 500.
Result<int64_t> ParseDurationMs(const std::string& text) {
  int64_t n = 0;
  std::string unit;
  static const std::map<std::string, int64_t> kUnits = {
      {"ms", 1}, {"", 1000}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  // "1.5h" fails here: SplitNumber reads 1 and leaves the unit ".5h", which is not in the table.
  // Unit case matters, so "20M" is refused.
  if (!SplitNumber(text, n, unit) || !kUnits.contains(unit) || !MulFits(n, kUnits.at(unit))) {
    return Error("\"" + text + "\" is not a duration (examples: 500ms, 25s, 20m, 24h, 7d)");
  }
  return n * kUnits.at(unit);
}

// Binary and decimal units are both accepted. For example, "2GiB" is 2 << 30 = 2'147'483'648, and
// "2GB" is 2'000'000'000.
Result<int64_t> ParseBytes(const std::string& text) {
  int64_t n = 0;
  std::string unit;
  static const std::map<std::string, int64_t> kUnits = {
      {"", 1},           {"B", 1},          {"KiB", 1LL << 10},  {"MiB", 1LL << 20},
      {"GiB", 1LL << 30}, {"TiB", 1LL << 40}, {"KB", 1000},        {"MB", 1'000'000},
      {"GB", 1'000'000'000}, {"TB", 1'000'000'000'000}};
  if (!SplitNumber(text, n, unit) || !kUnits.contains(unit) || !MulFits(n, kUnits.at(unit))) {
    return Error("\"" + text + "\" is not a size (examples: 1048576, 500MiB, 2GiB)");
  }
  return n * kUnits.at(unit);
}

// The defaults named in this text are repeated from Config's member initializers, so a changed
// default needs both places.
std::string UsageText() {
  return R"(Usage: parvelin-relay --data DIR [--listen HOST:PORT] [options]

The Parvelin relay: keeps the end-to-end encrypted files that friends send each other until
they are fetched, and the accounts, pairings and friendships behind them.

  --listen HOST:PORT      address to listen on (default 127.0.0.1:8470; port 0 picks a free
                          port); environment PARVELIN_RELAY_LISTEN
  --data DIR              folder for the database and the stored files (created if missing);
                          environment PARVELIN_RELAY_DATA
  --database URL          keep the records in PostgreSQL (postgresql://USER@HOST:PORT/DB) instead
                          of SQLite in the data folder, so that several relay instances can
                          share them (default: none); environment PARVELIN_RELAY_DATABASE
  --blob-store s3://BUCKET[/PREFIX]
                          keep the stored files in an S3-compatible object store instead of
                          the data folder, so that several relay instances can share them
                          (default: none); environment PARVELIN_RELAY_BLOB_STORE. Credentials
                          come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
                          AWS_SESSION_TOKEN
  --s3-endpoint URL       the object store's address, http(s)://HOST[:PORT] (default: AWS
                          itself); environment PARVELIN_RELAY_S3_ENDPOINT
  --s3-region REGION      the region requests are signed for (default us-east-1); environment
                          PARVELIN_RELAY_S3_REGION
  --pairing-wait DUR      how long one pairing wait stays open (default 25s)
  --pairing-code-ttl DUR  how long a pairing code can be redeemed (default 10m)
  --redeem-attempts N     wrong pairing codes allowed per account, and per client address, per
                          10 minutes (default 10)
  --online-window DUR     a device seen this recently counts as online (default 30s)
  --retention DUR         time a recipient has to start downloading a file (default 20m)
  --resume-window DUR     time to finish a download once started (default 24h)
  --history DUR           how long finished entries stay in a sender's outbox (default 7d)
  --default-max-files N   files a new friend may have waiting at once (default 10)
  --default-max-bytes SZ  largest file a new friend may send (default 2GiB)
  --quota SZ              storage per account for files waiting at the relay (default 20GiB)
  --min-free SZ           refuse uploads when the disk would have less free (default 1GiB)
  --threads N             event-loop threads (default: one per processor core)
  --max-connections N     open connections at most (default 10000)
  --idle-timeout DUR      close a connection idle this long (default 90s)
  --no-access-log         do not write one line per request to standard error
  --tls-cert FILE         serve HTTPS with this certificate (PEM; the server's certificate
                          first, then its intermediates); environment PARVELIN_RELAY_TLS_CERT
  --tls-key FILE          the certificate's private key (PEM, no passphrase); environment
                          PARVELIN_RELAY_TLS_KEY. A renewed pair is picked up without a
                          restart: on SIGHUP, or within seconds of the files changing
  --allow-plain-http      serve plain HTTP on a non-loopback address, for a reverse proxy in
                          front that terminates TLS; without TLS the relay otherwise listens
                          only on loopback addresses
  --help                  show this text
  --version               show the version

What one client may hold or try (each flag also read from the environment variable named):
  --delivered-grace DUR   a delivered file can still be fetched (resumed) this long before it
                          is deleted (default 1h); PARVELIN_RELAY_DELIVERED_GRACE
  --upload-stall DUR      drop an upload whose body stops coming for this long, or brings less
                          than 16 KiB in that time, and free what it reserved (default 30s);
                          PARVELIN_RELAY_UPLOAD_STALL
  --uploads-per-account N uploads one account may have in flight at once (default 4); one
                          account's uploads may also reserve at most an eighth of the free
                          disk space; PARVELIN_RELAY_UPLOADS_PER_ACCOUNT
  --registrations-per-address N
                          accounts one client address may register per hour (default 10);
                          PARVELIN_RELAY_REGISTRATIONS_PER_ADDRESS
  --connections-per-address N
                          open connections from one client address (default 64); more are
                          closed at once; PARVELIN_RELAY_CONNECTIONS_PER_ADDRESS
  --header-timeout DUR    a request's headers must arrive within this time of the connection
                          opening or of the previous answer (default 30s);
                          PARVELIN_RELAY_HEADER_TIMEOUT
  --trust-proxy ADDR[,ADDR]
                          a reverse proxy in front of the relay: for requests from these
                          addresses the client address is the last one in X-Forwarded-For,
                          and their connections do not count against a per-address limit
                          (default: none; X-Forwarded-For is ignored);
                          PARVELIN_RELAY_TRUST_PROXY
  Wrong pairing codes (--redeem-attempts) are counted per account and per client address.

DUR is a number with ms, s, m, h or d (25s, 20m); SZ a number of bytes, or with KiB, MiB, GiB,
TiB (or KB, MB, GB, TB). On start the relay prints "listening on HOST:PORT" to standard output.
SIGINT or SIGTERM stops it gracefully; SIGHUP reloads the TLS certificate and key.
)";
}

Result<ParseResult> ParseArgs(const std::vector<std::string>& given,
                              const std::function<const char*(const char*)>& getenv) {
  ParseResult r;
  Config& c = r.config;
  if (const char* v = getenv("PARVELIN_RELAY_LISTEN"); v && *v) c.listen = v;
  if (const char* v = getenv("PARVELIN_RELAY_DATA"); v && *v) c.data_dir = v;
  std::vector<std::string> args = given;
  // While --help is among the arguments, the TLS flags are not taken out, and their pairing and
  // values are not checked.
  if (std::find(args.begin(), args.end(), "--help") == args.end()) {
    PV_TRY(TakeTlsFlags(args, getenv, c));
  }

  // Each factory returns a setter bound by reference to one field. duration allows 0, so --history
  // 0 or --delivered-grace 0 are accepted. positive_duration refuses 0.
  auto duration = [](int64_t& out) {
    return [&out](const std::string& v) -> Status {
      auto d = ParseDurationMs(v);
      if (!d) return d.error();
      out = *d;
      return Ok();
    };
  };
  auto positive_duration = [](int64_t& out) {
    return [&out](const std::string& v) -> Status {
      auto d = ParseDurationMs(v);
      if (!d) return d.error();
      if (*d <= 0) return Error("must be longer than 0");
      out = *d;
      return Ok();
    };
  };
  auto bytes = [](int64_t& out) {
    return [&out](const std::string& v) -> Status {
      auto b = ParseBytes(v);
      if (!b) return b.error();
      out = *b;
      return Ok();
    };
  };
  // The whole text must be consumed and fall within [min, max]. For example, "10x", " 10" and
  // "+10" fail, and --threads 65 gives "not a whole number from 1 to 64".
  auto integer = [](int& out, int min, int max) {
    return [&out, min, max](const std::string& v) -> Status {
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max) {
        return Error("\"" + v + "\" is not a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max));
      }
      out = n;
      return Ok();
    };
  };
  auto text = [](std::string& out) {
    return [&out](const std::string& v) -> Status {
      if (v.empty()) return Error("must not be empty");
      out = v;
      return Ok();
    };
  };
  // addresses reads a comma-separated list of IP addresses, kept in inet_ntop's form.
  auto addresses = [](std::vector<std::string>& out) {
    // Parsing builds a new list and, on success, replaces the field. A flag's list therefore
    // replaces the one from the environment instead of adding to it.
    return [&out](const std::string& v) -> Status {
      std::vector<std::string> list;
      size_t start = 0;
      // The test uses <= so the text after the last comma is also read. A trailing comma yields an
      // empty piece, which is skipped.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string one = v.substr(start, comma - start);
        start = comma + 1;
        // If the piece is only blanks, find_first_not_of returns npos and the erase clears it. On
        // an empty string, find_last_not_of + 1 wraps to 0, so the second erase is harmless.
        one.erase(0, one.find_first_not_of(" \t"));
        one.erase(one.find_last_not_of(" \t") + 1);
        if (one.empty()) continue;
        // 16 bytes holds an IPv6 address, the larger of the two forms.
        unsigned char raw[16];
        char printed[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET, one.c_str(), raw) == 1) {
          // Each address is re-printed by inet_ntop so that equal addresses compare equal as text.
          // For example, "2001:DB8:0::1" becomes "2001:db8::1".
          inet_ntop(AF_INET, raw, printed, sizeof printed);
        } else if (inet_pton(AF_INET6, one.c_str(), raw) == 1) {
          inet_ntop(AF_INET6, raw, printed, sizeof printed);
        } else {
          return Error("\"" + one + "\" is not an IP address");
        }
        list.push_back(printed);
      }
      // A value made only of commas and blanks is refused instead of clearing the list.
      if (list.empty()) return Error("must name at least one IP address");
      out = std::move(list);
      return Ok();
    };
  };
  // The limits on one client, each with its environment variable (read before the flags).
  struct Guard {
    const char* flag;
    const char* env;
    std::function<Status(const std::string&)> set;
  };
  // Each guard has both a flag and a variable. The variable is applied by the loop below, and the
  // flag is matched later through g.flag, so the flag wins.
  const std::vector<Guard> guards = {
      {"--delivered-grace", "PARVELIN_RELAY_DELIVERED_GRACE", duration(c.delivered_grace_ms)},
      {"--upload-stall", "PARVELIN_RELAY_UPLOAD_STALL", positive_duration(c.upload_stall_ms)},
      {"--uploads-per-account", "PARVELIN_RELAY_UPLOADS_PER_ACCOUNT",
       integer(c.uploads_per_account, 1, 10'000)},
      {"--registrations-per-address", "PARVELIN_RELAY_REGISTRATIONS_PER_ADDRESS",
       integer(c.registrations_per_address, 1, 1'000'000)},
      {"--connections-per-address", "PARVELIN_RELAY_CONNECTIONS_PER_ADDRESS",
       integer(c.connections_per_address, 1, 1'000'000)},
      {"--header-timeout", "PARVELIN_RELAY_HEADER_TIMEOUT", positive_duration(c.header_timeout_ms)},
      {"--trust-proxy", "PARVELIN_RELAY_TRUST_PROXY", addresses(c.trust_proxy)},
      {"--database", "PARVELIN_RELAY_DATABASE",
       [&c](const std::string& v) -> Status {
         if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0) {
           return Error("must be a postgresql:// address");
         }
         c.database = v;
         return Ok();
       }},
      {"--blob-store", "PARVELIN_RELAY_BLOB_STORE",
       [&c](const std::string& v) -> Status {
         if (v.rfind("s3://", 0) != 0) return Error("must be an s3://BUCKET[/PREFIX] address");
         c.blob_store = v;
         return Ok();
       }},
      {"--s3-endpoint", "PARVELIN_RELAY_S3_ENDPOINT",
       [&c](const std::string& v) -> Status {
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
           return Error("must be an http:// or https:// address");
         }
         c.s3_endpoint = v;
         return Ok();
       }},
      {"--s3-region", "PARVELIN_RELAY_S3_REGION", text(c.s3_region)},
  };
  for (const auto& g : guards) {
    // An empty variable counts as unset, like a null one.
    if (const char* v = getenv(g.env); v && *v) {
      // The error names the variable rather than a flag, so the operator knows where the bad value
      // came from.
      if (Status s = g.set(v); !s) return Error(std::string(g.env) + ": " + s.error().Text());
    }
  }
  // --idle-timeout is parsed as a duration in milliseconds, seeded from the default in seconds and
  // converted back after the loop.
  int64_t idle_ms = c.idle_timeout_s * 1000;
  const std::map<std::string, std::function<Status(const std::string&)>> with_value = {
      {"--listen", text(c.listen)},
      {"--data", text(c.data_dir)},
      {"--pairing-wait", positive_duration(c.pairing_wait_ms)},
      {"--pairing-code-ttl", positive_duration(c.pairing_code_ttl_ms)},
      {"--redeem-attempts", integer(c.redeem_attempts, 1, 1'000'000)},
      {"--online-window", positive_duration(c.online_window_ms)},
      {"--retention", positive_duration(c.retention_ms)},
      {"--resume-window", positive_duration(c.resume_window_ms)},
      {"--history", duration(c.history_ms)},
      {"--default-max-files", integer(c.default_max_files, 0, 1'000'000)},
      {"--default-max-bytes", bytes(c.default_max_bytes)},
      {"--quota", bytes(c.quota_bytes)},
      {"--min-free", bytes(c.min_free_bytes)},
      {"--threads", integer(c.threads, 1, 64)},
      {"--max-connections", integer(c.max_connections, 16, 1'000'000)},
      {"--idle-timeout", positive_duration(idle_ms)},
  };

  // Arguments are handled left to right, and a repeated flag overwrites the earlier value.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    // --help, -h and --version return at once. Later arguments are not checked, and no data folder
    // is required.
    if (flag == "--help" || flag == "-h") {
      r.help = true;
      return r;
    }
    if (flag == "--version") {
      r.version = true;
      return r;
    }
    if (flag == "--no-access-log") {
      c.access_log = false;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    auto it = with_value.find(flag);
    const std::function<Status(const std::string&)>* set =
        it == with_value.end() ? nullptr : &it->second;
    for (const auto& g : guards) {
      if (flag == g.flag) set = &g.set;
    }
    // Positional arguments and misspelled flags both end up here.
    if (set == nullptr) {
      return Error("unknown flag " + flag + " (see --help)");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error("flag " + flag + " needs a value (see --help)");
      // The next argument is the value even if it starts with "--". For example, "--data --listen"
      // sets the data folder to "--listen".
      value = args[++i];
    }
    if (Status s = (*set)(value); !s) {
      return Error("flag " + flag + ": " + s.error().Text());
    }
  }
  // Rounds up to whole seconds. For example, "1500ms" gives (1500 + 999) / 1000 = 2, and "90s"
  // gives 90.
  c.idle_timeout_s = (idle_ms + 999) / 1000;
  // The data folder is checked only after both its environment variable and the flags have had
  // their turn.
  if (c.data_dir.empty()) {
    return Error("no data folder given: use --data DIR or set PARVELIN_RELAY_DATA (see --help)");
  }
  // threads can still be 0 only from its default, because --threads requires at least 1.
  // hardware_concurrency may return 0, hence the max with 1.
  if (c.threads == 0) {
    c.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return r;
}

}  // namespace parvelin::relay
