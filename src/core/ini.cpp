/*
 * Turns INI text into sections of key/value pairs and converts single values to numbers and yes/no
 * answers. load reads the file and hands its content to parse, which normalizes the line ends and
 * runs a Parser once. The Parser's readers for multi-line and continued values draw from the same
 * LineReader as its main loop, so the loop resumes after the last line they took. References are
 * expanded in a second pass, once the keys of all sections are known.
 */
#include "core/ini.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zrn::ini {
namespace {

// LF is among the blanks, so trimming also takes off the line end that LineReader leaves on, and a
// line of blanks alone comes out empty.
constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr int kMaxReferenceReplacements = 99;

std::string_view trimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  size_t j = s.find_last_not_of(kBlanks);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

// The line as shown in an error message: without its line end.
std::string shown(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

// Hands out the lines of the text one at a time, each with its LF when it has
// one. `eof` turns true when a line without LF was handed out, i.e. the text
// is used up; after that next() returns empty lines.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool eof() const { return eof_; }
  std::string_view next() {
    size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      // Text ending in LF yields one last empty line: "a\n" gives "a\n", then "" with eof set.
      // Callers must therefore accept an empty line at the end.
      eof_ = true;
      std::string_view rest = text_.substr(pos_);
      pos_ = text_.size();
      return rest;
    }
    std::string_view line = text_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// "<what>: <line>", the form of the errors that quote a line.
std::string withLine(std::string_view what, std::string_view line) {
  return fmt::format("{}: {}", what, shown(line));
}

// The first quote after the opening one must be the last character. In "a"b" the search past the
// opening quote finds index 1, not 3, so the pair stays.
bool surroundedBy(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         s.substr(1).find(quote) == s.size() - 2;
}

// One "%(Name)s" found in a value.
struct Reference {
  size_t pos = std::string::npos;
  size_t length = 0;
  std::string_view name;
};

// Returns the first complete reference at or after `from`; pos is npos when there is none. In
// "x%(ab)s" i is 1 and close is 5, giving length 6 and name "ab". The name is a view into `s`,
// valid until that text changes.
Reference findReference(std::string_view s, size_t from) {
  for (size_t i = s.find("%(", from); i != std::string_view::npos; i = s.find("%(", i + 1)) {
    size_t close = s.find(')', i + 2);
    if (close == std::string_view::npos) break;
    if (close > i + 2 && close + 1 < s.size() && s[close + 1] == 's') {
      return {i, close + 2 - i, s.substr(i + 2, close - i - 2)};
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- Section, File

std::optional<std::string> Section::get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Section::set(std::string key, std::string value, std::optional<char> cutAt) {
  // Dropping the old mark first lets a repeated key's mark follow its last value: t=ab#cd and then
  // t=`ab#cd` leaves none.
  std::erase_if(cut_, [&](const auto& c) { return c.first == key; });
  if (cutAt) cut_.emplace_back(key, *cutAt);
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Puts the unnamed section at index 0, where resolveReferences looks for it, even if the text has
// no keys ahead of a header.
File::File() { sections_.emplace_back(std::string()); }

const Section* File::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name() == name) return &s;
  }
  return nullptr;
}

std::string File::value(std::string_view sectionName, std::string_view key) const {
  const Section* s = section(sectionName);
  return s ? s->value(key) : std::string();
}

// Finds or appends the section. An append may move the stored sections, so a reference from an
// earlier call must not be used after it; run replaces `current` with each result.
Section& File::sectionForWrite(std::string_view name) {
  for (auto& s : sections_) {
    if (s.name() == name) return s;
  }
  return sections_.emplace_back(std::string(name));
}

// ---------------------------------------------------------------- Parser

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(text) {}

  Result<File> run() {
    Section* current = &file_.sectionForWrite("");
    while (!lines_.eof()) {
      std::string_view line = trimLeft(lines_.next());
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) return fail(withLine("unclosed section", line));
        std::string_view name = line.substr(1, close - 1);
        if (name.empty()) return fail("empty section name");
        current = &file_.sectionForWrite(name);
        continue;
      }
      auto key = readKey(line);
      if (!key) return std::unexpected(key.error());
      // May take further lines from lines_, and sets cutAt_, which the set() below needs; no other
      // readValue call may come between.
      auto value = readValue(line.substr(key->second));
      if (!value) return std::unexpected(value.error());
      std::string name = std::move(key->first);
      // The counter lives in the section, so a repeated header goes on counting where it stopped.
      // A quoted "-" is numbered as well.
      if (name == "-") name = fmt::format("#{}", ++current->autoKeyCount_);
      current->set(std::move(name), std::move(*value), cutAt_);
    }
    resolveReferences();
    return std::move(file_);
  }

 private:
  // The key name and the offset just past its delimiter. `line` still holds
  // its line end, which matters only for the length test of """.
  static Result<std::pair<std::string, size_t>> readKey(std::string_view line) {
    std::string_view quote;
    if (line[0] == '"') {
      quote = line.size() > 6 && line.starts_with("\"\"\"") ? "\"\"\"" : "\"";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return fail(withLine("missing closing key quote", line));
      }
      size_t delim = line.find_first_of("=:", close + quote.size());
      if (delim == std::string_view::npos) {
        return fail(withLine("key-value delimiter not found", line));
      }
      std::string name(trim(line.substr(quote.size(), close - quote.size())));
      // A quoted key that is empty has no name either.
      if (name.empty()) return fail(withLine("empty key name", line));
      return std::pair{std::move(name), delim + 1};
    }
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return fail(withLine("key-value delimiter not found", line));
    }
    if (delim == 0) return fail(withLine("empty key name", line));
    return std::pair{std::string(trim(line.substr(0, delim))), delim + 1};
  }

  // Also sets cutAt_ for the value read.
  Result<std::string> readValue(std::string_view in) {
    cutAt_.reset();
    std::string_view line = trimLeft(in);
    if (line.empty()) return std::string();

    std::string_view quote;
    if (line.size() > 3 && line.starts_with("\"\"\"")) {
      quote = "\"\"\"";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      std::string_view body = line.substr(quote.size());
      size_t close = body.rfind(quote);
      if (close != std::string_view::npos) return std::string(body.substr(0, close));
      return readMultiline(line, body, quote);
    }

    std::string_view value = trim(line);
    // `line` starts with a non-blank, so `value` is not empty and back() is valid. A continued
    // value returns before the comment search and so keeps its ';' and '#'.
    if (value.back() == '\\') return readContinuation(value.substr(0, value.size() - 1));
    size_t comment = value.find_first_of("#;");
    if (comment != std::string_view::npos) {
      // A value that begins with the comment character is simply empty and unmarked. In abc#def
      // the '#' at index 3 follows 'c', so the value is abc and cutAt_ is '#'.
      if (comment > 0 && kBlanks.find(value[comment - 1]) == std::string_view::npos) {
        cutAt_ = value[comment];
      }
      value = trim(value.substr(0, comment));
    }
    // Comes after the cut, so these quotes do not shield a comment character: "a;b" has become "a
    // by now, and its lone quote stays.
    if (surroundedBy(value, '\'') || surroundedBy(value, '"')) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }

  // `first` serves the error text. `body` still ends in its LF and the lines appended keep theirs,
  // indentation included, so the value holds the line breaks as read. What follows the closing
  // quote is dropped.
  Result<std::string> readMultiline(std::string_view first, std::string_view body,
                                    std::string_view quote) {
    std::string value(body);
    for (;;) {
      std::string_view next = lines_.next();
      size_t close = next.rfind(quote);
      if (close != std::string_view::npos) {
        value.append(next.substr(0, close));
        return value;
      }
      value.append(next);
      // Tested after the quote search, because the last line may lack an LF and still hold the
      // closing quote.
      if (lines_.eof()) {
        return fail(fmt::format("missing closing key quote from {} to {}", quotedText(first),
                                quotedText(next)));
      }
    }
  }

  // Blanks before a backslash survive, those at the start of the next line do not: "a \" followed
  // by "  b" gives "a b". At the end of the text next() returns an empty line, which ends the
  // loop.
  std::string readContinuation(std::string_view start) {
    std::string value(start);
    for (;;) {
      std::string_view next = trim(lines_.next());
      if (next.empty()) break;
      value.append(next);
      if (value.back() != '\\') break;
      value.pop_back();
    }
    return value;
  }

  // Replaces %(Name)s references; the replacement text is the referenced
  // key's value as written, and references inside it are expanded in turn
  // (within the same limit), so a chain of references resolves fully.
  std::string expand(std::string value, const Section& own, const Section& unnamed) {
    size_t from = 0;
    for (int done = 0; done < kMaxReferenceReplacements;) {
      Reference ref = findReference(value, from);
      if (ref.pos == std::string::npos) break;
      auto target = own.get(ref.name);
      if (!target) target = unnamed.get(ref.name);
      if (!target) {
        from = ref.pos + 1;
        continue;
      }
      value.replace(ref.pos, ref.length, *target);
      // Searching again from the start of the inserted text expands the references it brought in.
      // With a=x%(a)s each round adds one x, so the limit leaves 100 of them and a final %(a)s.
      from = ref.pos;
      ++done;
    }
    return value;
  }

  void resolveReferences() {
    // Lookups go to a copy, since the loop overwrites the values in file_ one by one: a reference
    // thus sees the value as written, whatever the order of the keys. Both lists have the same
    // order of sections, so index i matches.
    std::vector<Section> raw = file_.sections_;
    const Section& unnamed = raw[0];
    for (size_t i = 0; i < raw.size(); ++i) {
      auto& entries = file_.sections_[i].entries_;
      for (auto& entry : entries) entry.second = expand(entry.second, raw[i], unnamed);
    }
  }

  LineReader lines_;
  File file_;
  std::optional<char> cutAt_;  // of the value readValue read last
};

Result<File> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // CR LF is read as LF throughout, so values never carry a stray CR.
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  // The Parser's views point into `normalized`, which lives until run has returned; the File holds
  // strings of its own.
  return Parser(normalized).run();
}

Result<File> load(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = platform::pathFromUtf8(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    return fail(Error("open " + path + ": no such file or directory",
                      std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (st.type() == fs::file_type::directory) {
    return fail(Error("read " + path + ": is a directory",
                      std::make_error_code(std::errc::is_a_directory)));
  }
  // Through the platform layer rather than a file stream: streams would
  // bring the whole locale machinery into the static Windows executable.
  auto content = platform::readFile(path);
  if (!content) {
    if (content.error().message().starts_with("read ")) {
      return fail(Error("read " + path + ": input/output error",
                        std::make_error_code(std::errc::io_error)));
    }
    auto code = std::make_error_code(std::errc::permission_denied);
    return fail(Error("open " + path + ": permission denied", code));
  }
  return parse(*content);
}

// ---------------------------------------------------------------- value kinds

namespace {

// Any character but '_' counts as a digit here; the conversion in parseInt rejects the wrong ones.
// "1__0" fails at the second underscore, since the first cleared sawDigit.
bool underscoresWellPlaced(std::string_view digits, bool afterPrefix) {
  // An underscore must stand between two digits (a base prefix counts as one).
  bool sawDigit = afterPrefix;
  bool sawUnderscore = false;
  for (char c : digits) {
    if (c == '_') {
      if (!sawDigit) return false;
      sawDigit = false;
      sawUnderscore = true;
    } else {
      sawDigit = true;
      sawUnderscore = false;
    }
  }
  return !sawUnderscore;
}

}  // namespace

std::optional<int32_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      // "010" leaves "10", which is 8 in base 8; "08" leaves "8", which is no octal digit and
      // fails below. A lone "0" is too short to get here and reads as decimal.
      base = 8;
      prefixed = true;  // the leading 0 counts as a prefix digit
      s.remove_prefix(1);
    }
  }
  if (s.empty() || !underscoresWellPlaced(s, prefixed)) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // An unsigned target accepts no sign, so the second sign of "+-1" fails. The conversion stops at
  // the first wrong character, hence the test that it reached the end.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further: 2147483648 passes and gives INT32_MIN. It is negated
    // in 64 bits, as int32_t cannot hold it as a positive number.
    if (magnitude > uint64_t{1} << 31) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > uint64_t{INT32_MAX}) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

std::optional<bool> parseYesNo(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "true", "TRUE", "True", "y",
                                               "yes", "YES", "Yes", "on",   "ON",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F",  "false", "FALSE", "False", "n",
                                                "no", "NO", "No", "off",   "OFF",   "Off"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is removed by hand; without the check
  // for '-' after it, "+-1" would read as -1.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars itself accepts "inf" and "nan", which isfinite turns away; "1e999" is out of range
  // and "17%" stops before the end.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copied when well formed; a stray byte is escaped.
    const utf8::Rune r = utf8::decode(s.substr(i));
    const size_t len = r.size;
    const auto cp = static_cast<uint32_t>(r.value);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    bool printable = !(cp < 0xA0 || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
                       (cp >= 0x2028 && cp <= 0x202F) || cp == 0xFEFF);
    if (printable) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace zrn::ini
