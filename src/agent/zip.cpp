// zipDir on libzip. The walk opens nothing itself: each regular file becomes a source that
// libzip opens (without following links) and streams while it writes the archive, so memory
// stays bounded and only one file is open at a time.
#include "agent/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/file.h"
#include "platform/paths.h"

namespace parvelin::agent {
namespace {

// removeAll deletes a folder tree; errors are ignored.
void removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The empty archive: libzip deletes an archive without entries instead of writing it.
constexpr uint8_t kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};

// baseName is the last element of a path, trailing slashes ignored ("/" for a root, "." for an
// empty text).
std::string baseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// fileSource streams one regular file into its archive entry.
struct fileSource {
  std::string path;
  struct stat st {};
  int fd = -1;
  zip_error_t err{};
  std::string* first_error;  // the walk's record of the first failure with its path

  void fail(int ze, const char* op) {
    int e = errno;
    zip_error_set(&err, ze, e);
    if (first_error->empty()) *first_error = std::string(op) + " " + path + ": " + std::strerror(e);
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<fileSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        s->fd = ::open(s->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (s->fd < 0) {
          s->fail(ZIP_ER_OPEN, "open");
          return -1;
        }
        struct stat now {};
        if (::fstat(s->fd, &now) != 0 || !S_ISREG(now.st_mode)) {
          if (errno == 0) errno = EINVAL;
          s->fail(ZIP_ER_OPEN, "open");
          ::close(s->fd);
          s->fd = -1;
          return -1;
        }
        return 0;
      }
      case ZIP_SOURCE_READ: {
        for (;;) {
          ssize_t n = ::read(s->fd, data, len);
          if (n >= 0) return n;
          if (errno != EINTR) {
            s->fail(ZIP_ER_READ, "read");
            return -1;
          }
        }
      }
      case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* zs = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
        if (zs == nullptr) return -1;
        zip_stat_init(zs);
        zs->size = static_cast<zip_uint64_t>(s->st.st_size);
        zs->mtime = s->st.st_mtime;
        zs->comp_method = ZIP_CM_STORE;
        zs->encryption_method = ZIP_EM_NONE;
        zs->valid =
            ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      case ZIP_SOURCE_FREE:
        if (s->fd >= 0) ::close(s->fd);
        zip_error_fini(&s->err);
        std::unique_ptr<fileSource>{s};  // libzip hands ownership back here
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

class zipWriter {
 public:
  explicit zipWriter(zip_t* za) : za_(za) {}
  ~zipWriter() {
    if (za_ != nullptr) zip_discard(za_);
  }

  int entries() const { return entries_; }
  std::string& first_error() { return first_error_; }

  Status AddDir(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (idx < 0) return writerError();
    ++entries_;
    return finishEntry(static_cast<zip_uint64_t>(idx), st);
  }

  Status AddFile(const std::string& name, const std::string& path, const struct stat& st) {
    auto state = std::make_unique<fileSource>(fileSource{path, st, -1, {}, &first_error_});
    zip_error_init(&state->err);
    zip_source_t* src = zip_source_function(za_, &fileSource::Callback, state.get());
    if (src == nullptr) {
      zip_error_fini(&state->err);
      return writerError();
    }
    state.release();  // the source owns it now and frees it with ZIP_SOURCE_FREE
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return writerError();
    }
    ++entries_;
    return finishEntry(static_cast<zip_uint64_t>(idx), st);
  }

  // Close writes the archive (reading every file now) and frees the handle.
  Status Close() {
    zip_t* za = std::exchange(za_, nullptr);
    if (zip_close(za) == 0) return Ok();
    std::string text = first_error_.empty() ? zip_strerror(za) : first_error_;
    zip_discard(za);
    return Error(text);
  }

 private:
  Status finishEntry(zip_uint64_t idx, const struct stat& st) {
    if (zip_set_file_compression(za_, idx, ZIP_CM_DEFLATE, 0) != 0) return writerError();
    auto attrs = static_cast<zip_uint32_t>(st.st_mode & 0xffff) << 16;
    if (zip_file_set_external_attributes(za_, idx, 0, ZIP_OPSYS_UNIX, attrs) != 0) {
      return writerError();
    }
    if (zip_file_set_mtime(za_, idx, st.st_mtime, 0) != 0) return writerError();
    return Ok();
  }

  Error writerError() { return Error(zip_strerror(za_)); }

  zip_t* za_;
  int entries_ = 0;
  std::string first_error_;
};

// walk adds the tree below dir (whose entry name is `name`, empty for the given folder itself)
// depth first, names in lexical order, without following links.
Status walk(zipWriter& w, const std::string& dir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return SysError("open", dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) return SysError("readdir", dir);
  d.reset();
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir == "/" ? "/" + n : dir + "/" + n;
    std::string entry = name.empty() ? n : name + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
    if (S_ISDIR(st.st_mode)) {
      PV_TRY(w.AddDir(entry + "/", st));
      PV_TRY(walk(w, path, entry));
    } else if (S_ISREG(st.st_mode)) {
      PV_TRY(w.AddFile(entry, path, st));
    }
  }
  return Ok();
}

}  // namespace

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Zipped> zipDir(const std::string& path) {
  std::string tmpl = platform::TempDir() + "/pv-zip-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  std::string tmp = tmpl;
  auto fail = [&](Error e) -> Result<Zipped> {
    removeAll(tmp);
    return e;
  };

  std::string folder = baseName(path);
  std::string archive = tmp + "/" + folder + ".zip";
  // libzip writes beside the file it is given under that name plus ".XXXXXX", which would pass
  // 255 bytes for a long folder name; so it writes a short name, renamed once complete.
  std::string partial = tmp + "/partial";
  {
    // Created here so that a bad name fails before any work.
    auto f = File::Open(archive, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f) return fail(f.error());
  }
  int zerr = 0;
  zip_t* za = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e(std::string("zip ") + archive + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return fail(e);
  }
  zipWriter w(za);

  // Names are relative to the folder's parent: a path given with a trailing slash names the
  // folder itself as the parent, so its entries carry no folder prefix.
  bool trailing_slash = path.size() > 1 && path.back() == '/';
  std::string prefix = trailing_slash || folder == "." || folder == "/" ? "" : folder;
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  struct stat st {};
  Status walked = Ok();
  if (::lstat(root.c_str(), &st) != 0) {
    walked = SysError("lstat", root);
  } else if (S_ISDIR(st.st_mode)) {
    walked = walk(w, root, prefix);
  }
  // A link given as the folder is not followed: the archive stays empty.
  if (!walked) {
    (void)w.Close();
    return fail(walked.error());
  }
  if (w.entries() == 0) {
    // zip_close would remove an archive without entries; write the empty directory record.
    auto f = File::Open(archive, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return fail(f.error());
    if (auto s = f->Write(kEmptyZip); !s) return fail(s.error());
    if (auto s = f->Close(); !s) return fail(s.error());
  } else if (auto s = w.Close(); !s) {
    return fail(s.error());
  } else if (::rename(partial.c_str(), archive.c_str()) != 0) {
    return fail(SysError("rename", partial));
  }
  return Zipped{archive, [tmp] { removeAll(tmp); }};
}

}  // namespace parvelin::agent
