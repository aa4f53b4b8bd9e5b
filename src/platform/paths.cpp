/*
 * Reads the user's folders from the environment at each call, with the base-directory fallbacks.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace parvelin::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables both give an empty string, so callers treat them alike.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return Error("$HOME is not defined");
  return home;
}

Result<std::string> ConfigDir() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME falls through to $HOME/.config.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string TempDir() {
  std::string tmp = Env("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : tmp;
}

}  // namespace parvelin::platform
