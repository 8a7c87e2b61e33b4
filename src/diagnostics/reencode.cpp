/*
 * Turns a terminal answer into indented JSON with sorted keys and picks out the fields for the
 * status display. The depth is checked before parsing, since the finiteness check and both writers
 * recurse once per level. The body is then made readable, parsed and accepted only if it is an
 * object with finite numbers. The indented writer produces the saved text, and the plain writer is
 * used for the gsc list alone.
 */
#include "diagnostics/reencode.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "terminal/json.h"

namespace zrn::diagnostics {
namespace {

using Json = nlohmann::json;  // objects are std::map: keys in byte order

// JSON has no notation for infinity or NaN, so one such number at any depth rejects the whole
// answer. Integers, texts, booleans and null pass.
bool allFinite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!allFinite(e)) return false;
    }
  }
  return true;
}

double asDouble(const Json& v) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Read as int64_t, 12345678901234567890 would exceed the maximum of 9223372036854775807 and
  // lose its value.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// Depth 2 gives a line end and four spaces. It is called before each element and each closing
// bracket, so no line end follows the last brace.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Elements are written at depth + 1 and the closing bracket at depth, so `{"a":[1]}` puts `"a"`
// after two spaces, 1 after four and `]` after two again.
void writeIndented(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Empty objects and arrays stay on one line, without the inner line break.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        json::appendString(out, key);
        out += ": ";
        writeIndented(out, value, depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        writeIndented(out, e, depth + 1);
      }
      newline(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      json::appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      json::appendNumber(out, asDouble(v));
      return;
    // In parsed text only null is left for this branch.
    default:
      out += "null";
      return;
  }
}

// A value as a list element of the "gsc" line: texts without quotes,
// numbers in shortest form, lists in brackets.
void appendPlain(std::string& out, const Json& v) {
  // Nested lists keep their brackets and are separated by spaces: `["a",["b",1]]` becomes `[a [b
  // 1]]`.
  switch (v.type()) {
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      json::appendNumber(out, asDouble(v));
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // An object such as `{"k":null}` becomes `map[k:<nil>]`, with its keys in byte order.
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendPlain(out, value);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

// A field of the wrong type is treated like a missing one, so a uid of 42 stays unset and its line
// is not printed.
StatusKeyFields keyFields(const Json& object) {
  StatusKeyFields keys;
  if (auto it = object.find("sdcDateTime"); it != object.end() && it->is_string()) {
    keys.sdcDateTime = it->get<std::string>();
  }
  if (auto it = object.find("uid"); it != object.end() && it->is_string()) {
    keys.uid = it->get<std::string>();
  }
  if (auto it = object.find("gsc"); it != object.end() && it->is_array() && !it->empty()) {
    std::string list;
    appendPlain(list, *it);
    keys.gsc = std::move(list);
  }
  return keys;
}

}  // namespace

std::optional<DecodedObject> reencodeObject(std::string_view body) {
  // The walks below recurse once per level; deeper answers are shown raw.
  if (json::nestedTooDeep(body)) return std::nullopt;
  Json value;
  try {
    // The parser throws on invalid UTF-8 and on lone surrogates, so the text has to pass through
    // readableText first or such answers would be shown raw.
    value = Json::parse(json::readableText(body));
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object() || !allFinite(value)) return std::nullopt;
  DecodedObject decoded;
  writeIndented(decoded.reencoded, value, 0);
  decoded.keys = keyFields(value);
  return decoded;
}

}  // namespace zrn::diagnostics
