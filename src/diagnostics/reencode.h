// Re-encoding of the terminal's free-form answers (status, settings) for the
// console and the saved pos_*.json files.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zrn::diagnostics {

// The answer's key fields, as the status command shows them.
struct StatusKeyFields {
  std::optional<std::string> sdcDateTime;  // "sdcDateTime" when it is a text
  std::optional<std::string> uid;          // "uid" when it is a text
  std::optional<std::string> gsc;          // "gsc" when a non-empty list: "[a b c]"
};

struct DecodedObject {
  std::string reencoded;  // indented JSON, see reencodeObject
  StatusKeyFields keys;
};

// Decodes `body` as one JSON object (any keys, any nesting) and writes it
// again: two-space indentation, keys of every object in ascending byte
// order, array elements in order, every number rewritten from its double in
// the shortest form (so very long integers lose their last digits), text by
// the agent's escaping rules (<, >, & as \u003c \u003e \u0026), no line end
// after the closing brace. Invalid UTF-8 and escapes of lone surrogates read
// as U+FFFD, as the terminal readers read them. Returns nothing when the body
// is not a JSON object (an array, a scalar, null, invalid JSON, a number out
// of range) or nests deeper than json::kMaxDepth.
std::optional<DecodedObject> reencodeObject(std::string_view body);

}  // namespace zrn::diagnostics
