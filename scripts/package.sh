#!/usr/bin/env bash
# Builds the release archive dist/tessivar-<version>-win-x64.zip: one folder holding tessivar.exe,
# README.txt (Chinese and English) and SHA256SUMS of the two. The same commit gives the same
# bytes: every file's time is the commit's, in UTC, and zip stores no owner or extra fields.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
version=$(sed -n 's/^project(Tessivar VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
cmake --preset windows >/dev/null
cmake --build --preset windows --target tessivar -j 4 >/dev/null

name=tessivar-$version-win-x64
stage=build/package/$name
rm -rf build/package
mkdir -p "$stage" dist
cp build/windows/src/cmd/tessivar.exe "$stage/tessivar.exe"
sed "s/@VERSION@/$version/g" src/res/README.txt.in > "$stage/README.txt"
(cd "$stage" && sha256sum tessivar.exe README.txt > SHA256SUMS)

epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
touch -d "@$epoch" "$stage" "$stage"/*
archive=$PWD/dist/$name.zip
rm -f "$archive"
(cd build/package && TZ=UTC zip -q -X -D "$archive" "$name/tessivar.exe" "$name/README.txt" \
  "$name/SHA256SUMS")
echo "$archive"
sha256sum "$archive" | cut -d' ' -f1
