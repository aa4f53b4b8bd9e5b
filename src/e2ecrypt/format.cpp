/*
 * Writes and reads the age v1 text header. MarshalWithoutMac and Marshal build the header from
 * stanzas. Parse reads it back line by line through Input, which pulls the source in 4096-byte
 * blocks, keeps a read position in its buffer and counts header bytes against kMaxHeaderSize.
 * Parse rebuilds mac_input from the exact lines received, so the MAC is verified over the same
 * bytes that were sent, and Input keeps what it read beyond the header for TakeBuffered.
 */
#include "e2ecrypt/format.h"

#include <algorithm>

#include "e2ecrypt/e2ecrypt.h"
#include "e2ecrypt/primitives.h"
#include "e2ecrypt/quote.h"

namespace parvelin::e2ecrypt::format {
namespace {

constexpr size_t kBlock = 4096;

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// SplitArgs splits a line (without its "\n") at every single space.
std::vector<std::string> SplitArgs(std::string_view line) {
  // Adjacent, leading or trailing spaces produce empty parts: "-> a  b" splits into "->", "a", "",
  // "b", and the empty part later fails ValidArg, which is how extra spaces are rejected.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      parts.emplace_back(line.substr(start));
      return parts;
    }
    parts.emplace_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

// A valid argument is a non-empty run of printable ASCII from '!' to '~', so spaces and control
// characters are refused.
bool ValidArg(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

std::string_view TrimNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

Error HeaderError(const std::string& text) {
  return Error::WithDetail(ErrorKind::kHeader, "parsing age header: " + text);
}

std::string MarshalWithoutMac(const std::vector<Stanza>& stanzas) {
  std::string out(kIntro);
  for (const Stanza& s : stanzas) {
    out += "-> ";
    out += s.type;
    for (const std::string& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    // Example: a 32-byte body encodes to 43 unpadded columns, a single short line; a 96-byte body
    // gives two full 64-column lines and then the empty closing line.
    std::string body = detail::Base64Encode(s.body);
    for (size_t i = 0; i < body.size(); i += kColumnsPerLine) {
      out += std::string_view(body).substr(i, kColumnsPerLine);
      out += '\n';
    }
    // The body ends with a line shorter than 64 columns, which is empty for a body whose length
    // is a multiple of 48 bytes (the empty body included).
    if (body.size() % kColumnsPerLine == 0) out += '\n';
  }
  out += "---";
  return out;
}

std::string Marshal(const std::vector<Stanza>& stanzas, std::span<const uint8_t, kMacSize> mac) {
  std::string out = MarshalWithoutMac(stanzas);
  out += ' ';
  out += detail::Base64Encode(mac);
  out += '\n';
  return out;
}

// Fill first drops consumed bytes, then appends up to one block; a zero-byte read sets eof_ and
// makes later calls do nothing, and a failed read leaves the buffer as it was.
Status Input::Fill() {
  if (eof_) return Ok();
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kBlock);
  auto n = src_.Read(std::span<uint8_t>(buf_.data() + old, kBlock));
  if (!n) {
    buf_.resize(old);
    return n.error();
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return Ok();
}

Result<std::string> Input::ReadLine() {
  std::string line;
  for (;;) {
    auto begin = buf_.begin() + static_cast<ptrdiff_t>(pos_);
    auto nl = std::find(begin, buf_.end(), static_cast<uint8_t>('\n'));
    // take counts up to and including the "\n", or all buffered bytes when no "\n" has arrived
    // yet.
    size_t take = static_cast<size_t>(nl - begin) + (nl != buf_.end() ? 1 : 0);
    // The check counts every header byte so far and runs before appending, so a source with no
    // newline cannot grow a line past kMaxHeaderSize.
    if (total_ + line.size() + take > kMaxHeaderSize) return HeaderError("header too large");
    line.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
    pos_ += take;
    if (nl != buf_.end()) break;
    if (eof_) {
      // Only an end before any header byte at all is reported as an empty file.
      return HeaderError(line.empty() && total_ == 0 ? "the file is empty"
                                                     : "unexpected end of the header");
    }
    PV_TRY(Fill());
  }
  total_ += line.size();
  return line;
}

Result<size_t> Input::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // When the buffer is used up, Fill reads more; the loop stops short only at the end of the
    // source.
    if (pos_ == buf_.size()) {
      if (eof_) break;
      PV_TRY(Fill());
      continue;
    }
    size_t n = std::min(out.size() - done, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data() + done);
    pos_ += n;
    done += n;
  }
  return done;
}

std::vector<uint8_t> Input::TakeBuffered() {
  std::vector<uint8_t> rest(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

Result<Header> Parse(Input& in) {
  Header h;
  auto intro = in.ReadLine();
  if (!intro) return intro.error();
  // The intro is compared together with its "\n", so a CRLF ending or trailing text fails.
  if (*intro != kIntro) return HeaderError("unexpected intro: " + Quote(*intro));
  h.mac_input = *intro;

  for (;;) {
    auto line = in.ReadLine();
    if (!line) return line.error();
    if (HasPrefix(*line, "---")) {
      std::vector<std::string> parts = SplitArgs(TrimNewline(*line));
      // Checking parts[0] rejects lines such as "----" or "---x"; exactly one argument, the MAC,
      // must follow.
      if (parts[0] != "---" || parts.size() != 2) {
        return HeaderError("malformed closing line: " + Quote(*line));
      }
      auto mac = detail::Base64Decode(parts[1]);
      if (!mac || mac->size() != kMacSize) {
        return HeaderError("malformed closing line: " + Quote(*line));
      }
      std::copy(mac->begin(), mac->end(), h.mac.begin());
      // mac_input stops at "---" without the space and MAC, matching the end of MarshalWithoutMac.
      h.mac_input += "---";
      return h;
    }
    if (!HasPrefix(*line, "->")) return HeaderError("unexpected line: " + Quote(*line));

    std::vector<std::string> parts = SplitArgs(TrimNewline(*line));
    // parts[1] is the stanza type and must be present; every part after "->", the type included,
    // must pass ValidArg.
    if (parts[0] != "->" || parts.size() < 2 ||
        !std::all_of(parts.begin() + 1, parts.end(), ValidArg)) {
      return HeaderError("malformed recipient stanza: " + Quote(*line));
    }
    h.mac_input += *line;
    Stanza s;
    s.type = parts[1];
    s.args.assign(parts.begin() + 2, parts.end());
    // The body: full lines of 64 columns (48 bytes), then one shorter line, maybe empty.
    for (;;) {
      auto body_line = in.ReadLine();
      if (!body_line) return body_line.error();
      auto bytes = detail::Base64Decode(TrimNewline(*body_line));
      if (!bytes) return HeaderError("malformed body line: " + Quote(*body_line));
      // A line that decodes to more than 48 bytes is wider than 64 columns, so it is refused.
      if (bytes->size() > kBytesPerLine) {
        return HeaderError("malformed body line: too long: " + Quote(*body_line));
      }
      h.mac_input += *body_line;
      s.body.insert(s.body.end(), bytes->begin(), bytes->end());
      // Example: a 60-byte body arrives as a 64-column line (48 bytes, continue), then a 16-column
      // line (12 bytes, stop).
      if (bytes->size() < kBytesPerLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

}  // namespace parvelin::e2ecrypt::format
