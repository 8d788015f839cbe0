#!/usr/bin/env bash
# check-zip.sh ZIP VERSION [EXE]: checks the Windows zip: its name, exactly
# trawler.exe, README.txt and LICENSE.txt in one folder of the zip's name,
# the texts with Windows line endings and what they must say, and the exe a
# Windows program. With WINE and WINEPREFIX set, the zipped exe's --version
# is run under Wine.
set -uo pipefail
zip=$(realpath "$1") version=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[ -f "$zip" ] || { echo "FAIL: no zip $zip"; exit 1; }
top=trawler-$version-windows-x86_64
[ "$(basename "$zip")" = "$top.zip" ] || bad "file name $(basename "$zip")"

got=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
want=$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/trawler.exe")
[ "$got" = "$want" ] || bad "the zip holds: $(tr '\n' ' ' <<<"$got")"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && cmake -E tar xf "$zip") || bad "the zip does not unpack"
dir=$tmp/$top
[ -d "$dir" ] || { bad "no folder $top in the zip"; exit 1; }

# Windows line endings on every line, the last one too.
crlf() {
  local lf crlf
  lf=$(tr -cd '\n' <"$1" | wc -c)
  crlf=$(grep -c $'\r$' "$1")
  [ "$lf" -gt 0 ] && [ "$lf" = "$crlf" ] && [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' ')" = 0d0a ] ||
    bad "$(basename "$1"): $crlf of $lf lines end in CRLF"
  ! grep -q $'\r\r' "$1" || bad "$(basename "$1"): doubled CR"
}
for f in README.txt LICENSE.txt; do crlf "$dir/$f"; done

says() { grep -qF -- "$2" "$dir/$1" || bad "$1 does not say: $2"; }
says README.txt "trawler $version"
says README.txt ftd2xx.dll
says README.txt TRAWLER_PORT=COM
says README.txt "--dat"
says README.txt "--verify"
says LICENSE.txt "MIT License"
says LICENSE.txt "Copyright (c) 2026 the trawler authors"
says LICENSE.txt "the mingw-w64 project"
says LICENSE.txt "winpthreads"
says LICENSE.txt "GCC RUNTIME LIBRARY EXCEPTION"
says LICENSE.txt "libstdc++"
says LICENSE.txt "Jean-loup Gailly and Mark Adler"

exe=$dir/trawler.exe
[ "$(head -c 2 "$exe")" = MZ ] || bad "trawler.exe is not a Windows program"
if [ -n "${WINE:-}" ] && [ -n "${WINEPREFIX:-}" ]; then
  out=$(WINEDEBUG=-all "$WINE" "$exe" --version 2>/dev/null | tr -d '\r')
  [ "$out" = "trawler $version" ] || bad "trawler.exe --version under Wine: $out"
else
  echo "Wine not given: the zipped exe is not run"
fi

[ "$fail" = 0 ] && echo "ok: $zip"
exit "$fail"
