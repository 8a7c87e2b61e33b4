/*
 * Computes a SHA-256 digest through Windows CNG, opening a provider and a hash object for one call
 * and turning a failed NTSTATUS into an Error that names the step.
 */
#include "platform/crypto.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

#include <fmt/format.h>

namespace zrn::platform {
namespace {

Error bcryptError(const char* step, NTSTATUS status) {
  return Error(fmt::format("sha256: {} failed (NTSTATUS 0x{:08x})", step,
                           static_cast<unsigned long>(status)));
}

}  // namespace

Result<Sha256Digest> sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(bcryptError("BCryptOpenAlgorithmProvider", st));

  Sha256Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  // Set before the status is tested, so the shared error return below names the call that set
  // `st`.
  const char* step = "BCryptCreateHash";
  if (BCRYPT_SUCCESS(st)) {
    // BCryptHashData takes a ULONG length: feed large inputs in pieces.
    auto rest = data;
    step = "BCryptHashData";
    // Empty input skips the loop and still yields a digest; 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    while (BCRYPT_SUCCESS(st) && !rest.empty()) {
      ULONG n = static_cast<ULONG>(std::min<size_t>(rest.size(), 1u << 30));
      st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0);
      rest.remove_prefix(n);
    }
    if (BCRYPT_SUCCESS(st)) {
      step = "BCryptFinishHash";
      st = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    }
    // Neither cleanup call overwrites `st`, so the first failure is the one reported.
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(bcryptError(step, st));
  return digest;
}

}  // namespace zrn::platform
