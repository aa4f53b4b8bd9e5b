// The start-up settings read from the environment: the download folder, the relay URL that
// pre-fills registration, whether the installation is packaged (its relay fixed), and the main
// window's position. Each function reads the environment when called.
#pragma once

#include <cstdint>
#include <string>

namespace parvelin::shell {

// envInt reads the variable `name` as a base-10 integer: an optional "+" or "-", then decimal
// digits only, within int64. `ok` is false (and the value 0) for an unset, empty or malformed
// text, including one with spaces.
struct EnvInt {
  int64_t value = 0;
  bool ok = false;
};
EnvInt envInt(const char* name);

// downloadDir is "PARVELIN_DOWNLOAD_DIR" exactly as set, else $HOME + "/Downloads", else "."
// when there is no home folder.
std::string downloadDir();

// Server is the relay URL offered for registration: "PARVELIN_SERVER" exactly as set, else the
// build's default. `packaged` is true exactly when the variable is unset or empty.
struct Server {
  std::string prefill;
  bool packaged = true;
};
Server server(const std::string& default_url);

// WindowPosition: centred, unless "PARVELIN_WINDOW_X" parses (envInt); then at (X, Y) with Y
// from "PARVELIN_WINDOW_Y" when that parses, else 40.
struct WindowPosition {
  bool centred = true;
  int64_t x = 0;
  int64_t y = 0;
};
WindowPosition windowPosition();

}  // namespace parvelin::shell
