// Base64 decoding, standard alphabet with padding (RFC 4648, section 4).
// Line breaks (CR, LF) in the input are skipped; anything else that is not
// of the alphabet, a missing or misplaced padding, or a length that is not a
// multiple of four after the line breaks are skipped, fails. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zrn {

// The decoded bytes, or nothing when `text` is not valid base64.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace zrn
