#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
# Runs as root (uses sudo otherwise). Idempotent and quiet when all is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 file
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  # the shop's page: Boost.Beast over Asio, header-only, for both systems
  libboost1.81-dev
  # its browser test: headless chromium driven through chromium-driver
  chromium chromium-driver python3-selenium
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  wine64 openssl tzdata
  # the i386 tree in which 32-bit Wine runs the i686 suite, and the MSI
  # package (wixl, msiinfo)
  debootstrap wixl msitools
  # libFuzzer (scripts/fuzz.sh); clang 14 cannot compile libstdc++ 12's std::expected
  clang-19 libclang-rt-19-dev
  # the format check (scripts/test.sh)
  clang-format-19
  # the page script's lint (scripts/lint_page.sh), offline
  eslint
  # the power-cut campaign: its strict FUSE model (tools/strictfs) and its ext4 image
  python3-fusepy fuse3 e2fsprogs
)
if [[ "${ZRN_DEPS_EXTRA:-}" != "" ]]; then
  read -r -a extra <<<"$ZRN_DEPS_EXTRA"
  PACKAGES+=("${extra[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
