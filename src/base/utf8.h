// UTF-8: the one decoder of the program.
//
// Decoding follows Go's utf8.DecodeRuneInString, which the texts the agent
// reads and writes were made to match: overlong forms, surrogates, values
// past U+10FFFF and truncated sequences are invalid, and each invalid byte
// decodes as U+FFFD of length 1 (so a stray byte becomes one U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zrn::utf8 {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// U+FFFD written as UTF-8.
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

struct Rune {
  char32_t value;  // U+FFFD when !valid
  size_t size;     // bytes taken: 1..4; 1 when !valid
  bool valid;
};

// Decodes the sequence at the start of `s`, which must not be empty.
Rune decode(std::string_view s);

// True when every byte of `s` belongs to a valid sequence.
bool isValid(std::string_view s);

// Appends code point `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string& out, char32_t c);

}  // namespace zrn::utf8
