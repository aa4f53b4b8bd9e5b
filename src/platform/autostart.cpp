/*
 * Reads, writes and removes the XDG autostart entry that starts the program at login.
 * AutostartEntryPath puts it in the autostart folder under ConfigDir, and LaunchAtLogin scans its
 * lines through TrimmedLines. SetLaunchAtLogin either unlinks the entry or writes the text from
 * AutostartEntry, whose Exec line quotes the program path through ExecArgument; ProgramPath
 * supplies that path from /proc/self/exe.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "base/file.h"
#include "platform/paths.h"

namespace parvelin::platform {
namespace {

constexpr const char kEntryName[] = "parvelin.desktop";

// ExecArgument writes one argument of an Exec line: as it is when it holds only characters
// without meaning there, else in double quotes with `"`, `` ` ``, `$` and `\` escaped; then
// every `\` doubled (the escaping of the key's string value) and `%` as `%%` (field codes).
Result<std::string> ExecArgument(const std::string& arg) {
  // An empty argument is never plain, so it comes out as "" rather than vanishing from the Exec
  // line.
  bool plain = !arg.empty();
  for (unsigned char c : arg) {
    // No quoting lets a desktop entry value hold these; a newline would end the Exec line early.
    if (c < 0x20 || c == 0x7f) return Error("the program's path holds a control character");
    // Bytes from 0x80 up count as plain, so UTF-8 names stay unquoted, while a space, quote or `$`
    // forces quoting.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c >= 0x80;
    if (!ok) plain = false;
  }
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    // For example "/opt/my app/run" becomes "\"/opt/my app/run\"" here.
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  // This pass runs over the quoted form, so backslashes added by quoting are doubled too: a `$` in
  // the path becomes `\$` inside the quotes, then `\\$` in the file.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// TrimmedLines calls fn with each line of text without surrounding spaces.
template <typename Fn>
void TrimmedLines(std::istream& in, Fn fn) {
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    // A line of only blanks gives npos for both ends and is passed on as empty.
    fn(b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
  }
}

}  // namespace

Result<std::string> AutostartEntryPath() {
  auto config = ConfigDir();
  if (!config) return config.error();
  return *config + "/autostart/" + kEntryName;
}

bool LaunchAtLogin() {
  auto path = AutostartEntryPath();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  bool on = true;
  bool main_group = false;
  TrimmedLines(in, [&](const std::string& line) {
    // Every group header resets main_group, so switch-off keys in any other group are ignored.
    if (!line.empty() && line.front() == '[') {
      main_group = line == "[Desktop Entry]";
    } else if (main_group && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) {
      on = false;
    }
  });
  return on;
}

Result<std::string> AutostartEntry(const std::string& program) {
  auto exec = ExecArgument(program);
  if (!exec) return exec.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Parvelin\n"
         "Comment=Hand files to friends, live — end-to-end encrypted.\n"
         "Exec=" +
         *exec +
         " --autostart\n"
         "Icon=parvelin\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status SetLaunchAtLogin(bool on, const std::string& program) {
  auto path = AutostartEntryPath();
  if (!path) return path.error();
  if (!on) {
    // A missing entry already means off, so ENOENT counts as success.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return SysError("remove", *path);
    return Ok();
  }
  auto text = AutostartEntry(program);
  if (!text) return text.error();

  std::string dir = path->substr(0, path->find_last_of('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create " + dir + ": " + ec.message());

  // The entry is written to a sibling .tmp file, synced, then renamed over the old one, so the
  // entry is always either the old or the complete new text.
  std::string tmp = *path + ".tmp";
  auto f = File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) return f.error();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  Status st = f->Write(bytes);
  if (st) st = f->Sync();
  if (st) st = f->Close();
  if (st && std::rename(tmp.c_str(), path->c_str()) != 0) st = SysError("rename", tmp);
  // On any failure the temporary file is removed so no .tmp stays in the autostart folder.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::string> ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("read /proc/self/exe: " + ec.message());
  std::string path = p.string();
  // A program replaced on disk while it runs (an upgrade) shows as "PATH (deleted)".
  const std::string deleted = " (deleted)";
  // The size check requires text before the suffix, so only a real path ending in " (deleted)" is
  // cut back.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

}  // namespace parvelin::platform
