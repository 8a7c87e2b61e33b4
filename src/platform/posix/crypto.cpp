/*
 * Computes a SHA-256 digest in one OpenSSL call and turns a failure into an Error.
 */
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace zrn::platform {

Result<Sha256Digest> sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // This text stays when OpenSSL has queued no error, as a size mismatch alone may not.
    char text[256] = "sha256 failed";
    if (unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, text, sizeof text);
    return fail(std::string("sha256: ") + text);
  }
  return digest;
}

}  // namespace zrn::platform
