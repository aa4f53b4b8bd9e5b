// Log writes the relay's lines to standard error, each stamped with the time. Much of what is
// logged comes from clients (paths, addresses, causes that quote them), so LogLine escapes
// control characters and non-ASCII bytes as \xHH: one call is always exactly one line, and no
// client can forge a line or send codes to an operator's terminal.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::relay {

// EscapeControls writes bytes below 0x20, 0x7f and bytes from 0x80 as \xHH.
std::string EscapeControls(std::string_view text);

// EscapeQuoted also escapes '"' and '\' (for a field written between quotes).
std::string EscapeQuoted(std::string_view text);
// AppendEscapedQuoted appends what EscapeQuoted returns.
void AppendEscapedQuoted(std::string& out, std::string_view text);

// LogLine writes the time, a space, `text` with its controls escaped and a newline, in one
// write(2) so that lines from several threads never mix.
void LogLine(std::string_view text);

}  // namespace parvelin::relay
