/*
 * Reads a single-range Range header against a file size and answers whole, partial or
 * unsatisfiable. ParseRange trims blanks, checks the unit case-insensitively and splits at the
 * first dash. Number accepts only plain decimal text of up to 19 digits, so from_chars cannot
 * overflow a uint64_t.
 */
#include "relay/http/range.h"

#include <charconv>

namespace parvelin::relay::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Number reads a whole decimal number that fills all of s.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool StartsWithBytes(std::string_view s) {
  constexpr std::string_view kUnit = "bytes=";
  if (s.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeResult ParseRange(std::optional<std::string_view> header, uint64_t size) {
  RangeResult whole{RangeResult::kWhole, 0, size};
  if (!header) return whole;
  std::string_view h = Trim(*header);
  if (!StartsWithBytes(h)) return whole;
  RangeResult refuse{RangeResult::kUnsatisfiable, 0, 0};
  std::string_view range_text = Trim(h.substr(6));
  size_t dash = range_text.find('-');
  // Any comma means several ranges, and these are refused rather than merged.
  if (dash == std::string_view::npos || range_text.find(',') != std::string_view::npos) return refuse;
  std::string_view a = Trim(range_text.substr(0, dash));
  std::string_view b = Trim(range_text.substr(dash + 1));
  if (a.empty()) {  // the last K bytes
    auto k = Number(b);
    if (!k || *k == 0 || size == 0) return refuse;
    // A suffix longer than the file serves all of it: bytes=-500 on a 200-byte file gives first 0,
    // length 200.
    uint64_t n = *k < size ? *k : size;
    return {RangeResult::kPartial, size - n, n};
  }
  auto first = Number(a);
  // A start at or past the end is unsatisfiable, so on an empty file any byte range is refused.
  if (!first || *first >= size) return refuse;
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = Number(b);
    if (!l || *l < *first) return refuse;
    // An end past the file is clipped: bytes=10-999 on a 100-byte file gives first 10, length 90.
    if (*l < last) last = *l;
  }
  return {RangeResult::kPartial, *first, last - *first + 1};
}

}  // namespace parvelin::relay::http
