#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (as root), only where it is missing.
set -euo pipefail
packages=(cmake make g++-mingw-w64-x86-64-posix wine64 googletest libgtest-dev libgmock-dev nlohmann-json3-dev
          python3 clang libclang-rt-14-dev util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
