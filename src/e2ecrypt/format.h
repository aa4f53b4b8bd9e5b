// format is the age v1 wire format: the text header (intro line, recipient stanzas, the MAC
// line) and the reading of it from a byte stream. Parsing is strict, as the reference is:
// canonical unpadded base64, stanza bodies wrapped at exactly 64 columns and ended by a short
// (possibly empty) line, arguments of printable ASCII, LF line ends only. Anything else is a
// header error. The header's MAC covers its bytes up to and including "---".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace parvelin::e2ecrypt::format {

inline constexpr std::string_view kIntro = "age-encryption.org/v1\n";
inline constexpr size_t kColumnsPerLine = 64;
inline constexpr size_t kBytesPerLine = kColumnsPerLine / 4 * 3;
inline constexpr size_t kMacSize = 32;
// kMaxHeaderSize bounds what a header may hold (many thousands of recipients fit), so that a
// hostile source cannot make the reader buffer without end.
inline constexpr size_t kMaxHeaderSize = 1 << 20;

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<uint8_t> body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::array<uint8_t, kMacSize> mac{};
  std::string mac_input;  // the header's bytes up to and including "---"
};

// MarshalWithoutMac is the header text that the MAC covers: intro, stanzas, "---".
std::string MarshalWithoutMac(const std::vector<Stanza>& stanzas);

// Marshal is the whole header: MarshalWithoutMac, " ", base64 of mac, "\n".
std::string Marshal(const std::vector<Stanza>& stanzas, std::span<const uint8_t, kMacSize> mac);

// Input reads a source in small blocks for the header and keeps what it read past it, which
// TakeBuffered hands on to the payload reader.
class Input {
 public:
  explicit Input(Reader& src) : src_(src) {}

  // ReadLine returns the next line with its "\n"; kHeader errors for an end of the stream before
  // the "\n" or for a header beyond kMaxHeaderSize; read errors of the source as they are.
  Result<std::string> ReadLine();
  // ReadFull fills out completely; returns how many bytes there were (fewer at the end).
  Result<size_t> ReadFull(std::span<uint8_t> out);
  // TakeBuffered returns (and forgets) the bytes read from the source but not yet consumed.
  std::vector<uint8_t> TakeBuffered();
  Reader& src() { return src_; }

 private:
  Status Fill();

  Reader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t total_ = 0;  // bytes consumed by ReadLine
  bool eof_ = false;
};

// Parse reads a header from in. Errors carry ErrorKind::kHeader unless the source failed.
Result<Header> Parse(Input& in);

// HeaderError makes a header error: "parsing age header: " + text, with ErrorKind::kHeader.
Error HeaderError(const std::string& text);

}  // namespace parvelin::e2ecrypt::format
