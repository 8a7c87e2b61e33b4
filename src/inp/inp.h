// Reading INP files: decoding, character substitution, cutting into
// classified records.
//
// An INP file holds one invoice as text records, one a line, fields separated
// by semicolons; the first byte of a line is its kind (K, Q, S, T or V).
// readINPLines turns a file into those records and never fails on content.
// The text helpers below are the pieces it is built from; the number readers
// are the ones the invoice assembly uses for the fields.
//
// Everything here is a pure function of its arguments (apart from the file
// read and the logger), so calls for different files may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/log.h"

namespace zrn {

// One recognised record.
struct INPLine {
  char kind = 0;                    // 'K', 'Q', 'S', 'T' or 'V'
  std::string text;                 // the whole line, trimmed
  std::vector<std::string> fields;  // text cut at every ';', not trimmed
  size_t number = 0;                // its line in the decoded text, from 1
};

// Reads the file at `path` and returns its records in file order
// (decodeINPLines of its bytes). Fails when the file cannot be read, with
// the OS error unchanged and nothing logged, and as decodeINPLines does.
[[nodiscard]] Result<std::vector<INPLine>> readINPLines(const std::string& path,
                                                        const Config& config, Logger& log);

// The records of the INP bytes `bytes`, in order. The bytes are decoded as
// Windows-1250 when config.FileEncoding, lower-cased and not trimmed, is
// "windows-1250", and taken as UTF-8 otherwise; then config.CharacterMapping
// is applied, in its order, to the whole text; then the text is cut into
// lines and records (splitINPText). Bytes taken as UTF-8 that are not valid
// UTF-8 fail the file: `line %d is not valid UTF-8 text (byte 0x%02X at
// column %d), but [Service] FileEncoding is "%s": ...` (a file in another
// code page would be signed with broken names). Never fails otherwise.
[[nodiscard]] Result<std::vector<INPLine>> decodeINPLines(std::string bytes, const Config& config);

// True when the INP bytes `bytes` look like a whole sale: they hold a sale
// record and a payment record (as splitINPText finds them, in any encoding)
// and their last line has its line end (nothing but white space follows the
// last LF). A file that a back office is still writing in pieces, or one cut
// short, usually does not; one that does may still be incomplete, so this
// tells only when a file need not wait.
bool looksLikeWholeSale(std::string_view bytes);

// True when `encoding` selects the Windows-1250 decoder ("windows-1250" in
// any letter case, nothing around it).
bool selectsWindows1250(std::string_view encoding);

// Windows-1250 bytes to UTF-8. The five bytes the code page leaves undefined
// (0x81, 0x83, 0x88, 0x90, 0x98) become U+FFFD. Never fails.
std::string decodeWindows1250(std::string_view bytes);

// Replaces, for each entry in turn, every non-overlapping occurrence of the
// key (scanning from the start) by the value; each entry works on the result
// of the one before. Entries with an empty key are skipped.
std::string applyCharacterMapping(std::string text,
                                  const std::vector<std::pair<std::string, std::string>>& mapping);

// Cuts decoded text at every LF, trims each piece (trimSpace), drops pieces
// shorter than two bytes and those whose first byte is not K, Q, S, T or V,
// and splits the rest at every ';'. Each record keeps the number of its
// line (counted over every LF-cut piece, skipped ones included).
std::vector<INPLine> splitINPText(std::string_view text);

// `s` without Unicode white space at both ends: tab, LF, VT, FF, CR, blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Bytes that are not valid UTF-8 are not white space.
std::string_view trimSpace(std::string_view s);

// `s` without the characters of `set` (single bytes) at both ends.
std::string_view trimChars(std::string_view s, std::string_view set);

// A decimal number that is the whole of `s`: optional sign, digits with an
// optional point (at least one digit on either side), optional exponent
// (e or E, optional sign, digits). Nothing else is accepted: no blanks, no
// comma, no hexadecimal form, no inf or nan, no digit separators. A value
// too large for a double is not a number; one too small for it reads as 0.
std::optional<double> parseDecimal(std::string_view s);

// A whole number that is the whole of `s`: optional sign and decimal digits,
// within the range of a signed 32-bit integer.
std::optional<int32_t> parseWholeNumber(std::string_view s);

}  // namespace zrn
