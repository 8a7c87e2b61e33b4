/*
 * Turns the bytes of an INP file into classified records and reads the numbers in their fields.
 * decodeINPLines leads the way: it checks the bytes as UTF-8 or converts them from Windows-1250,
 * applies the character substitutions and has splitINPText cut the result. The order matters,
 * since substitution keys are compared with UTF-8 text and a substituted value may itself hold a
 * semicolon or a line feed. looksLikeWholeSale takes a shorter way and cuts the raw bytes. No
 * state is kept between calls.
 */
#include "inp/inp.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace zrn {
namespace {

// Code points of the bytes 0x80..0xFF in Windows-1250; 0xFFFD for the five
// bytes the code page leaves undefined. 0x00..0x7F are ASCII.
constexpr std::array<char16_t, 128> kWindows1250High = {
    // 0x80
    0x20AC,
    0xFFFD,
    0x201A,
    0xFFFD,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0xFFFD,
    0x2030,
    0x0160,
    0x2039,
    0x015A,
    0x0164,
    0x017D,
    0x0179,
    // 0x90
    0xFFFD,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0xFFFD,
    0x2122,
    0x0161,
    0x203A,
    0x015B,
    0x0165,
    0x017E,
    0x017A,
    // 0xA0
    0x00A0,
    0x02C7,
    0x02D8,
    0x0141,
    0x00A4,
    0x0104,
    0x00A6,
    0x00A7,
    0x00A8,
    0x00A9,
    0x015E,
    0x00AB,
    0x00AC,
    0x00AD,
    0x00AE,
    0x017B,
    // 0xB0
    0x00B0,
    0x00B1,
    0x02DB,
    0x0142,
    0x00B4,
    0x00B5,
    0x00B6,
    0x00B7,
    0x00B8,
    0x0105,
    0x015F,
    0x00BB,
    0x013D,
    0x02DD,
    0x013E,
    0x017C,
    // 0xC0
    0x0154,
    0x00C1,
    0x00C2,
    0x0102,
    0x00C4,
    0x0139,
    0x0106,
    0x00C7,
    0x010C,
    0x00C9,
    0x0118,
    0x00CB,
    0x011A,
    0x00CD,
    0x00CE,
    0x010E,
    // 0xD0
    0x0110,
    0x0143,
    0x0147,
    0x00D3,
    0x00D4,
    0x0150,
    0x00D6,
    0x00D7,
    0x0158,
    0x016E,
    0x00DA,
    0x0170,
    0x00DC,
    0x00DD,
    0x0162,
    0x00DF,
    // 0xE0
    0x0155,
    0x00E1,
    0x00E2,
    0x0103,
    0x00E4,
    0x013A,
    0x0107,
    0x00E7,
    0x010D,
    0x00E9,
    0x0119,
    0x00EB,
    0x011B,
    0x00ED,
    0x00EE,
    0x010F,
    // 0xF0
    0x0111,
    0x0144,
    0x0148,
    0x00F3,
    0x00F4,
    0x0151,
    0x00F6,
    0x00F7,
    0x0159,
    0x016F,
    0x00FA,
    0x0171,
    0x00FC,
    0x00FD,
    0x0163,
    0x02D9,
};

// Works on decoded code points, not bytes. The range in the default branch ends at U+200A, so the
// zero-width space U+200B does not count.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space rune that ends `s`, or 0. The last rune is found
// by stepping back over at most three continuation bytes; an invalid tail is
// never white space.
size_t trailingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  size_t start = s.size() - 1;
  // For U+3000, bytes E3 80 80, the start moves back from 2 to 0 and the decoded rune covers all
  // three bytes.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto r = utf8::decode(s.substr(start));
  // The rune must reach the end of `s`. In a blank followed by a stray 0x80 the blank is decoded
  // with size 1, but two bytes remain, so nothing is trimmed.
  if (start + r.size != s.size()) return 0;
  return isSpace(r.value) ? r.size : 0;
}

// Keeps empty parts, so fields hold their positions: "a;;b;" gives "a", "", "b" and "". Empty
// input gives one empty part.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t pos = s.find(sep);
    parts.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The offset of the first byte that belongs to no valid UTF-8 sequence.
std::optional<size_t> firstInvalidUtf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    const utf8::Rune r = utf8::decode(s.substr(at));
    if (!r.valid) return at;
    at += r.size;
  }
  return std::nullopt;
}

}  // namespace

bool selectsWindows1250(std::string_view encoding) {
  return ascii::equalsIgnoringCase(encoding, "windows-1250");
}

std::string decodeWindows1250(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    // Where char is signed, a byte above 0x7F would be negative and pass as ASCII without this
    // cast.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      // The table starts at byte 0x80: 0x8A reads entry 10, which is 0x0160.
      utf8::append(out, kWindows1250High[b - 0x80]);
    }
  }
  return out;
}

// Later entries see the output of earlier ones, so a to b followed by b to c turns "a" into "c".
// The order of the mapping is therefore part of its meaning.
std::string applyCharacterMapping(std::string text,
                                  const std::vector<std::pair<std::string, std::string>>& mapping) {
  for (const auto& [key, value] : mapping) {
    // An empty key would match between every two characters; no reader of
    // config.ini produces one, and applying it would wreck the file.
    if (key.empty() || text.find(key) == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    // The search resumes after the key in the old text, so an inserted value is not searched again
    // by the same entry. Replacing a by aa turns "ba" into "baa" and ends.
    for (size_t at; (at = text.find(key, from)) != std::string::npos; from = at + key.size()) {
      out.append(text, from, at - from);
      out += value;
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

// The result points into the text given, which must outlive it. Input of white space alone is used
// up by the first loop.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = utf8::decode(s);
    if (!isSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (size_t len = trailingSpaceLength(s)) s.remove_suffix(len);
  return s;
}

std::string_view trimChars(std::string_view s, std::string_view set) {
  size_t first = s.find_first_not_of(set);
  // Without this, text made up of `set` alone would go on with npos as its start.
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

std::vector<INPLine> splitINPText(std::string_view text) {
  std::vector<INPLine> lines;
  size_t number = 0;
  for (const std::string& raw : splitAt(text, '\n')) {
    // Counted before any line is skipped, so the number still matches the line in the decoded
    // text.
    ++number;
    // This also removes the CR of a CRLF line end.
    std::string_view line = trimSpace(raw);
    if (line.size() < 2) continue;
    switch (line[0]) {
      case 'K':
      case 'Q':
      case 'S':
      case 'T':
      case 'V':
        break;
      default:
        continue;
    }
    // Only the first byte was tested, so fields[0] is everything up to the first ';' and may be
    // longer than the kind letter. The line is copied because the cut pieces end with the loop.
    lines.push_back(INPLine{line[0], std::string(line), splitAt(line, ';'), number});
  }
  return lines;
}

bool looksLikeWholeSale(std::string_view bytes) {
  // "S;1" and "T;1" on two lines pass only if the second one is ended too; without its LF the file
  // may still be growing.
  const size_t lastEnd = bytes.rfind('\n');
  if (lastEnd == std::string_view::npos || !trimSpace(bytes.substr(lastEnd + 1)).empty()) {
    return false;
  }
  bool sale = false, payment = false;
  // Raw bytes will do here: LF, ';' and the kind letters are ASCII and the same in both encodings.
  for (const auto& line : splitINPText(bytes)) {
    sale = sale || line.kind == 'S';
    payment = payment || line.kind == 'T';
  }
  return sale && payment;
}

Result<std::vector<INPLine>> readINPLines(const std::string& path, const Config& config,
                                          [[maybe_unused]] Logger& log) {
  auto bytes = platform::readFile(path);
  if (!bytes) return fail(bytes.error());
  return decodeINPLines(std::move(*bytes), config);
}

// The UTF-8 check comes before the bytes are moved into the text, since the message quotes the
// offending byte. Windows-1250 input needs no check because the table has an entry for every high
// byte.
Result<std::vector<INPLine>> decodeINPLines(std::string bytes, const Config& config) {
  const bool windows1250 = selectsWindows1250(config.FileEncoding);
  // Text taken as UTF-8 that is not UTF-8 was written in another code page:
  // signed as it stands, its letters would reach the receipt and the
  // terminal's journal as replacement characters.
  if (!windows1250) {
    if (auto bad = firstInvalidUtf8(bytes)) {
      const auto before = std::string_view(bytes).substr(0, *bad);
      const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      const size_t lineStart = before.rfind('\n');
      const size_t column = lineStart == std::string_view::npos ? *bad + 1 : *bad - lineStart;
      return fail(
          fmt::format("line {} is not valid UTF-8 text (byte 0x{:02X} at column {}), but [Service] "
                      "FileEncoding is \"{}\": if the back office writes Windows-1250, set "
                      "FileEncoding=Windows-1250 in config.ini",
                      line, static_cast<unsigned char>(bytes[*bad]), column, config.FileEncoding));
    }
  }
  std::string text = windows1250 ? decodeWindows1250(bytes) : std::move(bytes);
  if (!config.CharacterMapping.empty()) {
    // Runs on the whole text before it is cut, so an entry can add or remove separators.
    text = applyCharacterMapping(std::move(text), config.CharacterMapping);
  }
  return splitINPText(text);
}

std::optional<double> parseDecimal(std::string_view s) {
  // Validate the grammar first: std::from_chars also takes "inf", "nan" and
  // a prefix of the text, and rejects a leading '+'.
  size_t i = 0;
  bool negative = false;
  // Reads the sign and steps over it in one go; the sign is applied to the finished value at the
  // end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t mantissa = i;
  size_t intDigits = 0, fracDigits = 0, leadingZeros = 0;
  while (i < s.size() && isDigit(s[i])) {
    // Counts zeros while no other digit has come yet: "00120" has five integer digits, two of them
    // leading zeros.
    if (s[i] == '0' && intDigits == leadingZeros) ++leadingZeros;
    ++intDigits, ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++fracDigits, ++i;
  }
  // Accepts "5." and ".5" but not "." or a lone sign.
  if (intDigits + fracDigits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
      // Stops taking in digits once the value reaches 100000, so it stays below a million and
      // cannot overflow. That is already far outside the range of a double.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++expDigits, ++i;
    }
    if (expDigits == 0) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  // Starts after the sign, because from_chars refuses a plus.
  auto [end, ec] = std::from_chars(s.data() + mantissa, s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (not a number: an amount of that size
    // is a corrupt field) or underflow (reads as zero). The integer digits
    // and the exponent tell which.
    const long long order = static_cast<long long>(intDigits - leadingZeros) + exponent;
    if (order > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int32_t> parseWholeNumber(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Rejects empty text and a sign with no digits.
  if (i == s.size()) return std::nullopt;
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
    // Allows one more than INT32_MAX so that "-2147483648" gets through; the check after the sign
    // then refuses the same digits without a minus. Stopping here also keeps long input from
    // overflowing `value`.
    if (value > static_cast<long long>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace zrn
