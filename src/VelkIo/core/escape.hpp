// Quoting input in messages: error texts that repeat what a caller or a peer sent pass it
// through escape_controls, so that a message can neither break a log line, nor carry
// terminal control sequences, nor hand a peer bytes it cannot decode.
#pragma once

#include <string>
#include <string_view>

namespace Velk {

// `text` with each control byte (0x00 to 0x1F and 0x7F) written as an escape: \n, \r, \t
// and \0 for those four, \x and two upper-case hexadecimal digits for the others (\x1B).
// Each byte that is not part of well-formed UTF-8 is written as \x and its two digits as
// well (\xFF), so the text stays valid UTF-8 for a peer that decodes it strictly. Printable
// ASCII and well-formed multi-byte sequences stay as they are.
std::string escape_controls(std::string_view text);

}  // namespace Velk
