// INI reader for config.ini, and the readers of its value kinds.
//
// Syntax (the whole contract; error texts are part of it):
//  - The text is UTF-8; a leading UTF-8 byte-order mark is skipped. Lines end
//    in LF or CR LF (a CR LF is read as LF everywhere, multi-line values
//    included). Each line is stripped of leading blanks first.
//  - Empty lines are ignored; a line starting with ';' or '#' is a comment.
//  - "[name]": a section header; the name is everything between '[' and the
//    last ']' of the line, exactly. No ']': "unclosed section: <line>";
//    "[]": "empty section name". A repeated header continues that section.
//  - Anything else is "key = value" (or "key : value"). The key is what stands
//    before the first '=' or ':', trimmed; it may be quoted in ", """ or `
//    and then holds any character, the delimiter being the first '=' or ':'
//    after the closing quote. Errors: "missing closing key quote: <line>",
//    "key-value delimiter not found: <line>", "empty key name: <line>".
//    A key "-" is stored as "#1", "#2", ... (its ordinal in the section). A
//    repeated key keeps its first position and takes the last value.
//  - Values: leading blanks removed; a value opening with """ or ` is taken
//    literally up to the last such quote on the line, or over several lines
//    up to the line holding one ("missing closing key quote from %q to %q"
//    when the file ends first). Otherwise trailing blanks are removed; a
//    trailing backslash joins the next line (stripped), repeatedly, until an
//    empty line or a line not ending in a backslash; else the value ends
//    before the first ';' or '#', and one enclosing pair of ' or " (with no
//    further such quote inside) is removed. A value cut at a ';' or '#' that
//    follows a non-blank character (a token "ab#cd") is marked cut: the
//    character was more likely meant as part of the value than as the start
//    of a comment (Section::cut()).
//  - Every value then has each "%(Name)s" replaced by key Name of the same
//    section, else of the unnamed section; at most 99 replacements, unknown
//    references stay as written.
// Keys ahead of the first header belong to the unnamed section "".
//
// An ini::File is a plain value; safe to read from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zrn::ini {

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Keys with their final values, in order of first appearance.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The value of `key`, or nullopt when the section has no such key.
  std::optional<std::string> get(std::string_view key) const;
  // The value of `key`, empty when absent.
  std::string value(std::string_view key) const { return get(key).value_or(std::string()); }
  // Keys whose final value was cut at an unquoted ';' or '#' straight after
  // a non-blank character, with that character, in order of appearance.
  const std::vector<std::pair<std::string, char>>& cut() const { return cut_; }

 private:
  friend class Parser;
  // Sets `key` to `value`; `cutAt` is the character the value was cut at
  // (see cut()), or nothing.
  void set(std::string key, std::string value, std::optional<char> cutAt = std::nullopt);

  std::string name_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::vector<std::pair<std::string, char>> cut_;
  int autoKeyCount_ = 0;  // "-" keys seen so far
};

class File {
 public:
  File();
  // The section named exactly `name` ("" is the unnamed one); nullptr when
  // the file has no such section.
  const Section* section(std::string_view name) const;
  // The value of `key` in `section`, empty when either is absent.
  std::string value(std::string_view section, std::string_view key) const;
  const std::vector<Section>& sections() const { return sections_; }

 private:
  friend class Parser;
  Section& sectionForWrite(std::string_view name);

  std::vector<Section> sections_;  // [0] is the unnamed section
};

// Parses INI text. Errors are the syntax errors listed above.
[[nodiscard]] Result<File> parse(std::string_view text);

// Reads and parses the file at `path` (UTF-8). A missing file gives an error
// for which Error::isNotFound() holds; other I/O errors are returned as the
// OS reported them.
[[nodiscard]] Result<File> load(const std::string& path);

// Value kinds. Each returns nullopt when the text is not of the kind.

// A whole number fitting 32 bits: optional sign, then 0x/0X hexadecimal,
// 0o/0O or a leading 0 octal, 0b/0B binary, else decimal; single underscores
// between digits (or after a base prefix) are allowed: "1_000", "0x_ff".
std::optional<int32_t> parseInt(std::string_view text);

// The yes/no words: 1 t T true TRUE True y yes YES Yes on ON On, and
// 0 f F false FALSE False n no NO No off OFF Off.
std::optional<bool> parseYesNo(std::string_view text);

// A finite decimal floating-point number such as "0.17", "-1", "1.7e-1".
std::optional<double> parseFloat(std::string_view text);

// `text` quoted as Go's %q verb prints it: "a\n\"b\"".
std::string quotedText(std::string_view text);

}  // namespace zrn::ini
