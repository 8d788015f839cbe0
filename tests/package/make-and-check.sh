#!/usr/bin/env bash
# make-and-check.sh deb|zip CPACK BUILD_DIR OUT_DIR VERSION [ARG]: makes the
# package from BUILD_DIR with cpack into OUT_DIR (its output shown only on
# failure), then checks it with check-deb.sh (ARG: the source's udev folder)
# or check-zip.sh.
set -euo pipefail
kind=$1 cpack=$2 build=$3 out=$4 version=$5 arg=${6:-}
here=$(dirname "$0")
if [ "$kind" = deb ]; then
  # CPack works out Depends with dpkg-shlibdeps and finds binaries with file.
  for tool in dpkg-shlibdeps:dpkg-dev file:file; do
    command -v "${tool%%:*}" >/dev/null || { echo "skipped: no ${tool%%:*} (Debian: ${tool#*:})"; exit 77; }
  done
fi
rm -rf "$out"
mkdir -p "$out"
gen=$(tr a-z A-Z <<<"$kind")
if ! "$cpack" -G "$gen" --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  echo "FAIL: cpack -G $gen"; cat "$out/cpack.log"; exit 1
fi
case $kind in
deb) exec bash "$here/check-deb.sh" "$out/trawler_${version}_$(dpkg --print-architecture).deb" "$version" "$arg" ;;
zip) exec bash "$here/check-zip.sh" "$out/trawler-$version-windows-x86_64.zip" "$version" ;;
esac
