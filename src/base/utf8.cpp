/*
 * Converts between UTF-8 bytes and code points. Validation walks a text by the sizes that decode
 * reports, while append does the reverse and checks nothing.
 */
#include "base/utf8.h"

namespace zrn::utf8 {

Rune decode(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a truncated sequence fails here instead of reading past the
  // end.
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // Lead bytes C0 and C1 could only spell values below 0x80, so starting at C2 shuts out overlong
  // pairs.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 80 80 yields 0 and ED A0 80 yields 0xD800; both fall through to the invalid result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  // Size 1 lets a caller's loop advance and retry at the next byte.
  return {kReplacementCharacter, 1, false};
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, nearly all of any text here, need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace zrn::utf8
