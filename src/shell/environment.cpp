/*
 * Reads start-up values from environment variables and treats an unset variable like an empty one.
 * envInt checks the text character by character before from_chars converts it and checks the
 * range.
 */
#include "shell/environment.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/paths.h"

namespace parvelin::shell {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

EnvInt envInt(const char* name) {
  std::string text = Env(name);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone "+" or "-" leaves no digits and fails.
  if (digits.empty()) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  // Parse with the sign in front so that the most negative value stays in range.
  std::string signed_text(negative ? "-" : "");
  signed_text.append(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // Out of range fails: "-9223372036854775808" parses, but "9223372036854775808" does not.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return {};
  return {v, true};
}

std::string downloadDir() {
  std::string dir = Env("PARVELIN_DOWNLOAD_DIR");
  if (!dir.empty()) return dir;
  auto home = platform::HomeDir();
  if (!home) return ".";
  return *home + "/Downloads";
}

Server server(const std::string& default_url) {
  std::string v = Env("PARVELIN_SERVER");
  if (v.empty()) return {default_url, true};
  return {v, false};
}

WindowPosition windowPosition() {
  EnvInt x = envInt("PARVELIN_WINDOW_X");
  if (!x.ok) return {};
  EnvInt y = envInt("PARVELIN_WINDOW_Y");
  // Y is read only after X parsed; X=100 with Y unset gives (100, 40).
  return {false, x.value, y.ok ? y.value : 40};
}

}  // namespace parvelin::shell
