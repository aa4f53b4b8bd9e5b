// parvelin-relay: the relay server. Reads its configuration from the command line and the
// environment, serves until SIGINT or SIGTERM, then stops gracefully; SIGHUP reloads the TLS
// certificate and key. Exit status 1 on a bad flag, a busy address, an unusable data folder or
// certificate, or plain HTTP on a non-loopback address, with one line saying why.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "parvelin/version.h"
#include "relay/config.h"
#include "relay/relay.h"
#include "relay/secrets.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "parvelin-relay: %s\n", text.c_str());
  return 1;
}

// RaiseFileLimit lets the relay hold as many connections as the system allows this process.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace parvelin::relay;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseArgs(args, [](const char* name) { return std::getenv(name); });
  if (!parsed) return Fail(parsed.error().Text());
  if (parsed->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (parsed->version) {
    std::puts("parvelin-relay " PV_VERSION);
    return 0;
  }
  if (!InitSecrets()) return Fail("cannot read the random source");

  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);  // reloads the TLS certificate
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  auto relay = Relay::Start(parsed->config);
  if (!relay) return Fail(relay.error().Text());
  std::printf("listening on %s\n", (*relay)->address().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) == 0 && sig == SIGHUP) {
    (void)(*relay)->ReloadTls();  // logs what became of it
  }
  std::fprintf(stderr, "parvelin-relay: stopping (signal %d)\n", sig);
  (*relay)->Stop();
  return 0;
}
