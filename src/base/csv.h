// CSV rows as RFC 4180 writes them: fields separated by commas, a field
// that holds a comma, a double quote, a line end or blanks at its ends
// enclosed in double quotes (inner quotes doubled), rows ended by CR LF.
// The text is written as it is given (UTF-8). Pure; thread-safe.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zrn::csv {

// The UTF-8 byte-order mark that tells spreadsheet programs the encoding.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

inline void appendField(std::string& out, std::string_view field) {
  const bool quoted = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                      (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quoted) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A text that came from outside (a file name, a cashier, a buyer's ID, the
// back office's number), for a sheet a person opens in a spreadsheet
// program: one that begins as a formula would (=, +, -, @, a tab or a CR)
// is written with an apostrophe before it, so that the program shows it as
// text and never runs it.
inline void appendText(std::string& out, std::string_view field) {
  if (!field.empty() &&
      std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) {
    appendField(out, "'" + std::string(field));
    return;
  }
  appendField(out, field);
}

// An amount as the books write it: two decimals, a point, no -0.00.
inline std::string amount(double v) {
  if (v > -0.005 && v < 0.005) v = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// One row of `fields`, with its CR LF.
inline std::string row(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    appendField(out, f);
  }
  out += "\r\n";
  return out;
}

}  // namespace zrn::csv
