/*
 * Checks sha256 against fixed digests for an empty, a short, a binary and a long input, compared
 * as lowercase hex.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace zrn::platform {
namespace {

// The high nibble comes first, so byte 0x0a gives "0a" and 32 bytes give 64 characters.
std::string hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

TEST(Sha256, KnownDigests) {
  // The input with a NUL passes its length, since the literal alone would end there.
  struct Case {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto d = sha256(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(hex(*d), c.digest) << c.in.size();
  }
}

}  // namespace
}  // namespace zrn::platform
