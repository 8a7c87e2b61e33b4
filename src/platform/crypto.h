// SHA-256: OpenSSL libcrypto on POSIX, BCrypt on Windows.
//
// Pure function over the given bytes; thread-safe. Fails only when the OS
// crypto provider cannot be opened or used, with the provider's error text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zrn::platform {

using Sha256Digest = std::array<uint8_t, 32>;

[[nodiscard]] Result<Sha256Digest> sha256(std::string_view data);

}  // namespace zrn::platform
