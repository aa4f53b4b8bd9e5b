// pvcrypt encrypts and decrypts files in the age v1 format with X25519 keys, through e2ecrypt:
//
//   pvcrypt --keygen [-o FILE]                         make an identity file (like age-keygen)
//   pvcrypt -r RECIPIENT [-r RECIPIENT...] [-o OUT] [IN]
//   pvcrypt -d -i IDENTITY_FILE [-i ...] [-o OUT] [IN]
//
// IN and OUT default to standard input and output ("-" names them too). An output file is
// written beside its target and renamed over it only when everything succeeded, so a failed
// run leaves nothing half-written behind. Errors go to standard error; the exit status is 1.
// A regular input file is encrypted straight from windows mapped from the page cache. With a
// core to spare, the output is written behind on a thread of its own (and, when decrypting, the
// input read ahead on another); PVCRYPT_THREADS=1 or =0 forces the choice.
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/pipeline.h"
#include "e2ecrypt/e2ecrypt.h"
#include "e2ecrypt/x25519.h"
#include "mapped_input.h"

namespace parvelin {
namespace {

// kIoBlock is one batch of chunks: it stays in the processor's cache between the read, the
// cipher and the write.
constexpr size_t kIoBlock = 256 << 10;

constexpr const char* kUsage =
    "Usage:\n"
    "  pvcrypt --keygen [-o FILE]\n"
    "  pvcrypt -r RECIPIENT [-r RECIPIENT...] [-o OUTPUT] [INPUT]\n"
    "  pvcrypt -d -i IDENTITY_FILE [-i IDENTITY_FILE...] [-o OUTPUT] [INPUT]\n"
    "\n"
    "  -r, --recipient age1...   encrypt to this recipient (repeatable)\n"
    "  -d, --decrypt             decrypt\n"
    "  -i, --identity FILE       identity file (as age-keygen writes it; repeatable)\n"
    "  -o, --output FILE         write here instead of standard output\n"
    "      --keygen              make a new identity\n"
    "INPUT and OUTPUT default to standard input and output.\n"
    "PVCRYPT_THREADS=1 (or 0) turns the I/O threads on (or off) whatever the load.\n";

// Output is standard output or a file written through a temporary sibling and renamed over its
// target by Commit. A target that exists and is not a regular file (/dev/null, a pipe) is
// written directly.
class Output {
 public:
  ~Output() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  Status Open(const std::string& path, mode_t mode) {
    if (path.empty() || path == "-") {
      auto f = File::Open("/dev/stdout", O_WRONLY);
      if (!f) return f.error();
      file_ = std::move(*f);
      return Ok();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      auto f = File::Open(path, O_WRONLY);
      if (!f) return f.error();
      file_ = std::move(*f);
      return Ok();
    }
    std::string tmpl = path + ".pvcrypt-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return SysError("create", tmpl);
    ::close(fd);
    tmp_ = tmpl;
    target_ = path;
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(tmp_.c_str(), mode & ~mask) != 0) return SysError("chmod", tmp_);
    auto f = File::Open(tmp_, O_WRONLY | O_TRUNC);
    if (!f) return f.error();
    file_ = std::move(*f);
    return Ok();
  }

  File& file() { return file_; }
  // Temp is the file being written before Commit renames it (empty when written directly).
  const std::string& temp() const { return tmp_; }

  // Commit closes the file and puts it in place.
  Status Commit() {
    PV_TRY(file_.Close());
    if (tmp_.empty()) return Ok();
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return SysError("rename", tmp_);
    tmp_.clear();
    return Ok();
  }

 private:
  File file_;
  std::string tmp_, target_;
};

bool IsRegular(const File& f) {
  struct stat st;
  return ::fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode);
}

// UseThreads says whether the read-ahead and write-behind threads pay: only with a core to
// spare. On a machine whose cores are all busy they add hand-offs and copies between cores
// (measured: about 15% more CPU time) and the run gets slower, not faster. PVCRYPT_THREADS=1 or
// =0 forces the choice.
bool UseThreads() {
  if (const char* v = std::getenv("PVCRYPT_THREADS"); v != nullptr && *v != '\0') {
    return std::string(v) != "0";
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  const int cpus = CPU_COUNT(&set);
  double load = 0;
  if (::getloadavg(&load, 1) != 1) return false;
  return cpus >= 2 && load < cpus - 0.5;
}

Result<File> OpenInput(const std::string& path) {
  if (path.empty() || path == "-") return File::Open("/dev/stdin", O_RDONLY);
  auto f = File::Open(path, O_RDONLY);
  if (f) ::posix_fadvise(f->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return f;
}

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

Status Keygen(const std::string& out_path) {
  auto keys = e2ecrypt::GenerateIdentity();
  if (!keys) return keys.error();
  std::string text = "# created: " + Rfc3339Now() + "\n# public key: " + keys->recipient + "\n" +
                     keys->identity + "\n";
  File out;
  bool to_terminal = false;
  if (out_path.empty() || out_path == "-") {
    auto f = File::Open("/dev/stdout", O_WRONLY);
    if (!f) return f.error();
    out = std::move(*f);
    to_terminal = ::isatty(STDOUT_FILENO) != 0;
  } else {
    // Never overwrite a key file: that would lose its identity for good.
    auto f = File::Open(out_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f) return f.error();
    out = std::move(*f);
  }
  Status st = out.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  e2ecrypt::WipeString(text);
  PV_TRY(st);
  PV_TRY(out.Close());
  if (!to_terminal) std::fprintf(stderr, "Public key: %s\n", keys->recipient.c_str());
  return Ok();
}

// ReadIdentities reads identity files: one identity per line; empty lines and lines starting
// with "#" are skipped.
Result<std::vector<std::string>> ReadIdentities(const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  for (const std::string& path : paths) {
    auto f = File::Open(path, O_RDONLY);
    if (!f) return f.error();
    auto size = f->Size();
    if (!size) return size.error();
    if (*size > (1u << 24)) return Error(path + ": identity file too large");
    std::string text(*size, '\0');
    size_t got = 0;
    while (got < text.size()) {
      auto n = f->Read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got));
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    text.resize(got);
    size_t line_no = 0, at = 0;
    size_t found = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      // Check it now, to name the line of a bad one.
      auto id = e2ecrypt::x25519::Identity::Parse(line);
      if (!id) {
        e2ecrypt::WipeString(line);
        e2ecrypt::WipeString(text);
        return Error(path + ": error at line " + std::to_string(line_no) + ": " +
                     id.error().Text());
      }
      ids.push_back(line);
      e2ecrypt::WipeString(line);
      ++found;
    }
    e2ecrypt::WipeString(text);
    if (found == 0) return Error(path + ": no identities found");
  }
  return ids;
}

Status Encrypt(const std::vector<std::string>& recipients, const std::string& in_path,
               const std::string& out_path) {
  if (recipients.empty()) return Error("no recipients (use -r)");
  auto parsed = e2ecrypt::parseRecipients(recipients);
  if (!parsed) return parsed.error();
  if ((out_path.empty() || out_path == "-") && ::isatty(STDOUT_FILENO)) {
    return Error("refusing to write binary output to a terminal; use -o");
  }
  auto in = OpenInput(in_path);
  if (!in) return in.error();
  Output out;
  PV_TRY(out.Open(out_path, 0666));
  // A regular file is sealed straight from windows mapped from the page cache: no read copy.
  // With a core to spare, the sealed batches are written by another thread; otherwise this one
  // takes turns sealing and writing.
  std::optional<pipeline::WriteBehind> behind;
  if (UseThreads()) behind.emplace(out.file());
  Writer& sink = behind ? static_cast<Writer&>(*behind) : out.file();
  auto w = e2ecrypt::Encrypt(sink, recipients);
  if (!w) return w.error();
  if (IsRegular(*in)) {
    MappedInput::OnShrink(out.temp());
    MappedInput mapped(in->fd(), in_path.empty() ? "standard input" : in_path);
    for (;;) {
      auto block = mapped.Next();
      if (!block) return block.error();
      if (block->empty()) break;
      PV_TRY((*w)->Write(*block));
    }
  } else {
    // The stream seals a batch of chunks at a time and writes each batch in one piece.
    std::vector<uint8_t> buf(kIoBlock);
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      PV_TRY((*w)->Write(std::span<const uint8_t>(buf.data(), *n)));
    }
  }
  PV_TRY((*w)->Close());
  if (behind) PV_TRY(behind->Close());
  return out.Commit();
}

Status Decrypt(const std::vector<std::string>& identity_files, const std::string& in_path,
               const std::string& out_path) {
  if (identity_files.empty()) return Error("no identity file (use -i)");
  auto ids = ReadIdentities(identity_files);
  if (!ids) return ids.error();
  auto in = OpenInput(in_path);
  if (!in) return in.error();
  // With a core to spare, a regular file is read ahead on a thread of its own and the plaintext
  // is opened straight into the write-behind slots, written by a third thread.
  const bool threads = UseThreads();
  std::optional<pipeline::ReadAhead> ahead;
  if (threads && IsRegular(*in)) ahead.emplace(*in);
  Reader& src = ahead ? static_cast<Reader&>(*ahead) : *in;
  auto r = e2ecrypt::DecryptAny(src, *ids);
  for (std::string& id : *ids) e2ecrypt::WipeString(id);
  if (!r) return r.error();
  Output out;
  PV_TRY(out.Open(out_path, 0666));
  if (!threads) {
    // A block takes a whole batch of chunks, opened straight into it.
    std::vector<uint8_t> buf(kIoBlock);
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      PV_TRY(out.file().Write(std::span<const uint8_t>(buf.data(), *n)));
    }
    return out.Commit();
  }
  pipeline::WriteBehind behind(out.file());
  for (bool end = false; !end;) {
    auto slot = behind.Acquire();
    if (!slot) return slot.error();
    size_t got = 0;
    while (got < slot->size()) {
      auto n = (*r)->Read(slot->subspan(got));
      if (!n) return n.error();
      if (*n == 0) {
        end = true;
        break;
      }
      got += *n;
    }
    behind.Submit(got);
  }
  PV_TRY(behind.Close());
  return out.Commit();
}

int Main(int argc, char** argv) {
  bool keygen = false, decrypt = false;
  std::vector<std::string> recipients, identities;
  std::string out_path;
  const option long_opts[] = {
      {"keygen", no_argument, nullptr, 'k'},
      {"decrypt", no_argument, nullptr, 'd'},
      {"recipient", required_argument, nullptr, 'r'},
      {"identity", required_argument, nullptr, 'i'},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":dr:i:o:h", long_opts, nullptr)) != -1) {
    switch (c) {
      case 'k':
        keygen = true;
        break;
      case 'd':
        decrypt = true;
        break;
      case 'r':
        recipients.emplace_back(optarg);
        break;
      case 'i':
        identities.emplace_back(optarg);
        break;
      case 'o':
        out_path = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        std::fprintf(stderr, "pvcrypt: error: option %s needs an argument\n%s", argv[optind - 1],
                     kUsage);
        return 1;
      default:
        std::fprintf(stderr, "pvcrypt: error: unknown option %s\n%s", argv[optind - 1], kUsage);
        return 1;
    }
  }
  std::vector<std::string> rest(argv + optind, argv + argc);
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "pvcrypt: error: %s\n", text.c_str());
    return 1;
  };
  if (rest.size() > 1) return fail("too many arguments; give one input at most");
  std::string in_path = rest.empty() ? "" : rest[0];
  if (keygen) {
    if (decrypt || !recipients.empty() || !identities.empty() || !rest.empty()) {
      return fail("--keygen takes only -o");
    }
    Status st = Keygen(out_path);
    return st ? 0 : fail(st.error().Text());
  }
  if (decrypt) {
    if (!recipients.empty()) return fail("-r cannot be used with -d");
    Status st = Decrypt(identities, in_path, out_path);
    return st ? 0 : fail(st.error().Text());
  }
  if (!identities.empty()) return fail("-i needs -d");
  if (recipients.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  Status st = Encrypt(recipients, in_path, out_path);
  return st ? 0 : fail(st.error().Text());
}

}  // namespace
}  // namespace parvelin

int main(int argc, char** argv) { return parvelin::Main(argc, argv); }
