// The relay's command line: help, refusals with exit status 1 and one clear line, the
// environment's fallbacks.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "parvelin/version.h"
#include "testing/relay_process.h"

namespace parvelin::relaytest {
namespace {

// Exit status of one relay run, with its standard output and standard error merged in the order
// they were written.
struct Outcome {
  int status;
  std::string output;
};

// RunRelay runs the relay with a shell-free argument list given as one string of test-made
// arguments (no outside input), capturing both output streams.
Outcome RunRelay(const std::string& args, const std::string& env = "") {
  // The `env` assignments come before the command, so they set the relay's environment for this
  // run only; `2>&1` folds error output into the captured text.
  std::string cmd = env + " '" + testing::RelayProcess::Binary() + "' " + args + " 2>&1";
  // The pclose deleter closes the stream if the function leaves early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  // The pointer is released first so the deleter does not close the stream a second time;
  // WEXITSTATUS takes the exit code out of the wait status.
  int st = pclose(p.release());
  return {WEXITSTATUS(st), out};
}

std::string TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so `t` then holds the path of the folder it
  // created.
  std::string t = (std::filesystem::temp_directory_path() / "pv-relay-cli-XXXXXX").string();
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

TEST(RelayCliTest, HelpAndVersion) {
  Outcome help = RunRelay("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(help.output.find("PARVELIN_RELAY_DATA"), std::string::npos);
  Outcome version = RunRelay("--version");
  EXPECT_EQ(version.status, 0);
  // The exact text, so the version must be the whole output and end in a single newline.
  EXPECT_EQ(version.output, std::string("parvelin-relay ") + kVersion + "\n");
  for (const char* flag : {"--tls-cert FILE", "--tls-key FILE", "--allow-plain-http",
                           "PARVELIN_RELAY_TLS_CERT", "PARVELIN_RELAY_TLS_KEY", "SIGHUP"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
}

TEST(RelayCliTest, RefusalsExitWithStatusOne) {
  std::string dir = TempDir();
  std::string file = dir + "/plain-file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  struct Case {
    const char* what;
    std::string args;
    const char* says;
  } cases[] = {
      {"unknown flag", "--data " + dir + " --frobnicate", "unknown flag --frobnicate"},
      {"missing value", "--data", "needs a value"},
      {"bad duration", "--data " + dir + " --retention soon", "is not a duration"},
      {"bad size", "--data " + dir + " --quota lots", "is not a size"},
      {"no data folder", "--listen 127.0.0.1:0", "no data folder"},
      {"data folder is a file", "--listen 127.0.0.1:0 --data " + file, "cannot use the data folder"},
      {"bad address", "--listen nowhere --data " + dir, "cannot listen"},
  };
  // Every case must exit with status 1 and name its fault in a single line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = RunRelay(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // The first newline must be the last character. For example, "unknown flag --frobnicate\n" has
    // 26 characters and its only newline is at index 25.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
  }
  std::filesystem::remove_all(dir);
}

TEST(RelayCliTest, PlainHttpOnlyOnLoopbackAddresses) {
  // Each address is refused before any socket is opened or the data folder is taken.
  std::string dir = TempDir();
  for (const char* listen :
       {"0.0.0.0:0", "[::]:0", ":8470", "192.0.2.10:8470", "[2001:db8::1]:0"}) {
    SCOPED_TRACE(listen);
    // The "/d" folder does not exist beforehand, so the check after the loop shows that no refusal
    // created it.
    Outcome r = RunRelay(std::string("--listen ") + listen + " --data " + dir + "/d");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("--tls-cert"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--allow-plain-http"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/d"));
  std::filesystem::remove_all(dir);
}

TEST(RelayCliTest, BusyPortAndBusyDataFolder) {
  auto relay = testing::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().Text();
  std::string dir = TempDir();
  // This port is already taken by the running relay.
  Outcome port = RunRelay("--listen 127.0.0.1:" + std::to_string((*relay)->Port()) + " --data " + dir);
  EXPECT_EQ(port.status, 1);
  EXPECT_NE(port.output.find("cannot listen on 127.0.0.1:"), std::string::npos) << port.output;
  // This data folder is still held by the running relay.
  Outcome data = RunRelay("--listen 127.0.0.1:0 --data " + (*relay)->DataDir());
  EXPECT_EQ(data.status, 1);
  EXPECT_NE(data.output.find("another parvelin-relay"), std::string::npos) << data.output;
  std::filesystem::remove_all(dir);
}

TEST(RelayCliTest, EnvironmentGivesListenAndData) {
  std::string dir = TempDir();
  // The relay starts from the environment alone; a bad flag afterwards would still refuse, so
  // check the start by asking for a busy port through the environment.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);
  // No arguments at all, so the listen address and the data folder can only come from the
  // environment.
  Outcome r = RunRelay("", "PARVELIN_RELAY_LISTEN=127.0.0.1:" + std::to_string(busy) +
                           " PARVELIN_RELAY_DATA=" + dir + "/d");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot listen on 127.0.0.1:" + std::to_string(busy)),
            std::string::npos)
      << r.output;
  // The data folder is taken before the listen fails, so this shows the environment's data path
  // was used.
  EXPECT_TRUE(std::filesystem::exists(dir + "/d/relay.db"));  // the data folder was taken
  close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parvelin::relaytest
