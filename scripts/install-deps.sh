#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the examples and the benchmarks need.
# Quiet and quick when everything is present; refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache pkg-config g++
  libboost1.81-dev nlohmann-json3-dev libpcre2-dev libssl-dev ca-certificates
  libspdlog-dev libfmt-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libsqlitecpp-dev libpython3.11-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
