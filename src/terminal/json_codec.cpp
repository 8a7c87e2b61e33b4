// The text a body is parsed from: the repairs every reader of terminal
// answers makes before the JSON parser sees the body, and the depth guard.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "terminal/json.h"

namespace zrn::json {
namespace {

// The body with every byte that is not valid UTF-8 replaced by U+FFFD, so
// that a stray byte inside a text value reads as U+FFFD instead of failing.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, nearly all of a body, are copied whole.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    utf8::Rune r = utf8::decode(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append(utf8::kReplacementBytes);
    }
    i += r.size;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// nlohmann refuses a "\u" escape of a surrogate that is not half of a pair;
// JSON allows it and Go reads it as U+FFFD, so it is rewritten as "\ufffd"
// before parsing. Only escapes inside strings count, and an escaped
// backslash ("\\udc00") starts no escape.
std::string replaceLoneSurrogates(std::string s) {
  if (s.find("\\u") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, "\uXXXX" included, passes whole.
      const size_t n = unit >= 0 ? 6 : 2;
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s, i, 12);
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

}  // namespace

bool nestedTooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string readableText(std::string_view body) {
  return replaceLoneSurrogates(sanitizeUtf8(body));
}

}  // namespace zrn::json
