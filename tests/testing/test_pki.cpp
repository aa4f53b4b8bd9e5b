/*
 * Wraps the openssl command to build a short-lived test authority and sign server certificates
 * with it. RunOpenssl spawns openssl without a shell and captures stdout and stderr together in a
 * temporary file, whose text becomes the error on failure. Make writes the authority's self-signed
 * EC P-256 certificate and key. Issue then writes a key and signing request, signs it with that
 * authority under the next serial number, and removes the request and extension files.
 */
#include "testing/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// posix_spawnp hands the current environment to openssl through this.
extern char** environ;

namespace parvelin::testing {

Status RunOpenssl(const std::vector<std::string>& args) {
  // Both output streams of openssl go into this one file; it is read back only after the child
  // exits and is unlinked whether the spawn worked or not.
  char out_path[] = "/tmp/pv-openssl-XXXXXX";
  int out = mkstemp(out_path);
  if (out < 0) return Error("mkstemp: " + std::string(std::strerror(errno)));
  std::vector<std::string> argv_s = {"openssl"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from /dev/null, so openssl never waits for input.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out);
  std::ifstream in(out_path);
  std::stringstream text;
  int status = 0;
  if (rc == 0) {
    // Retries waitpid when a signal interrupts it, so status holds the child's real exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    text << in.rdbuf();
  }
  unlink(out_path);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return Error("cannot run openssl: " + std::string(std::strerror(rc)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("openssl " + args.front() + " failed: " + text.str());
  }
  return Ok();
}

Result<TestPki> TestPki::Make(const std::string& dir, const std::string& name) {
  TestPki pki;
  pki.dir_ = dir;
  pki.ca_cert_ = dir + "/" + name + ".pem";
  pki.ca_key_ = dir + "/" + name + ".key";
  PV_TRY(RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", pki.ca_key_, "-out", pki.ca_cert_, "-days", "2", "-subj",
                     "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"}));
  return pki;
}

Result<IssuedCert> TestPki::Issue(const std::string& file, const std::string& common_name,
                                  const std::string& alt_names) {
  IssuedCert c{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
  std::string csr = dir_ + "/" + file + ".csr";
  std::string ext = dir_ + "/" + file + ".ext";
  // The extension file makes the certificate a non-CA server certificate for alt_names; it is
  // flushed and closed before openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << alt_names
                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  PV_TRY(RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", c.key, "-out", csr, "-subj", "/CN=" + common_name}));
  // serial_ starts at 1 and is incremented first, so the first issued certificate gets serial 2,
  // and each later Issue call on this object gets the next number.
  PV_TRY(RunOpenssl({"x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key_, "-set_serial",
                     std::to_string(++serial_), "-days", "2", "-out", c.cert, "-extfile", ext}));
  unlink(csr.c_str());
  unlink(ext.c_str());
  return c;
}

}  // namespace parvelin::testing
