// JSON writing: the one writer of the program (the terminal's records,
// status.json, telemetry bodies, the re-encoding of answers).
//
// Rules: <, >, & as \u003c \u003e \u0026, U+2028/9 escaped, control
// characters as \b \f \n \r \t or \u00xx, invalid UTF-8 as U+FFFD, floats in
// the shortest form that reads back exactly (exponent form below 1e-6 and
// from 1e21). Indented: two spaces per level, one space after each colon, no
// line end after the closing brace.
//
// Pure functions; a Writer belongs to one thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrn::json {

enum class Style { Indented, Compact };

// Appends `s` as a JSON string (quotes included) by the escaping rules above.
void appendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form of `d` by the float rules above; a
// NaN or infinity, which JSON cannot hold, is written as null.
void appendNumber(std::string& out, double d);

// Emits JSON token by token, taking care of commas, line ends and
// indentation. Remembers the first number that has no JSON form.
class Writer {
 public:
  explicit Writer(Style style) : indented_(style == Style::Indented) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k) {
    element();
    appendString(out_, k);
    out_ += indented_ ? ": " : ":";
    afterKey_ = true;
  }

  void string(std::string_view s) {
    element();
    appendString(out_, s);
  }
  void number(double d) {
    element();
    if (!std::isfinite(d) && !unsupported_) {
      unsupported_ = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    }
    appendNumber(out_, d);
  }
  void integer(int64_t i) {
    element();
    out_ += std::to_string(i);
  }
  void unsignedInteger(uint64_t i) {
    element();
    out_ += std::to_string(i);
  }
  void boolean(bool b) {
    element();
    out_ += b ? "true" : "false";
  }
  void null() {
    element();
    out_ += "null";
  }

  std::string take() { return std::move(out_); }
  const std::optional<std::string>& unsupported() const { return unsupported_; }

 private:
  // Places the separator and indentation in front of a new value or key.
  void element() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    newline(first_.size());
  }
  void open(char c) {
    element();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline(first_.size());
    out_ += c;
  }
  void newline(size_t depth) {
    if (!indented_) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  bool indented_;
  bool afterKey_ = false;
  std::vector<bool> first_;  // per open container: no element written yet
  std::string out_;
  std::optional<std::string> unsupported_;
};

}  // namespace zrn::json
