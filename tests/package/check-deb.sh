#!/usr/bin/env bash
# check-deb.sh DEB VERSION UDEV_DIR: checks a built trawler .deb with
# dpkg-deb: its fields, exactly the files a user gets (and their modes),
# a stripped binary that runs, the compressed manual page and changelog, the
# machine-readable copyright, the udev rule as in the source tree, a Depends
# that names the package of every library the binary needs, and, where
# lintian is installed, no lintian error.
set -uo pipefail
deb=$1 version=$2 udev_dir=$3
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "trawler_${version}_${arch}.deb" ] || bad "file name $(basename "$deb")"

# ---- fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = trawler ] || bad "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || bad "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^.+\ \<[^@]+@[^@]+\>$ ]] || bad "Maintainer: $(field Maintainer)"
[ -n "$(field Section)" ] || bad "no Section"
desc=$(field Description)
[ "$(printf '%s\n' "$desc" | wc -l)" -ge 3 ] || bad "Description has no long text: $desc"
depends=$(field Depends)
echo "Depends: $depends"

# ---- exactly these files, owned by root, with these modes
want=$(
  printf '%s\n' "-rwxr-xr-x ./usr/bin/trawler" \
    "-rw-r--r-- ./usr/share/man/man1/trawler.1.gz" \
    "-rw-r--r-- ./usr/share/doc/trawler/copyright" \
    "-rw-r--r-- ./usr/share/doc/trawler/changelog.gz"
  for rule in "$udev_dir"/*.rules; do printf '%s\n' "-rw-r--r-- ./usr/lib/udev/rules.d/$(basename "$rule")"; done
)
listing=$(dpkg-deb -c "$deb") || bad "dpkg-deb -c failed"
got=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing")
[ "$(sort <<<"$got")" = "$(sort <<<"$want")" ] ||
  bad "files differ:$(diff <(sort <<<"$want") <(sort <<<"$got") | sed -n 's/^[<>]/\n  &/p' | tr -d '\n')"
awk '$2 != "root/root" {print}' <<<"$listing" | grep . && bad "entries not owned by root/root"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' <<<"$listing" | grep . && bad "folders not 0755"

# ---- the files themselves
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp" || bad "dpkg-deb -x failed"
bin=$tmp/usr/bin/trawler
if [ -x "$bin" ]; then
  readelf -S "$bin" | grep -q '\.symtab' && bad "usr/bin/trawler is not stripped"
  out=$("$bin" --version) || bad "usr/bin/trawler --version failed"
  [ "$out" = "trawler $version" ] || bad "usr/bin/trawler --version: $out"
  # Every library the binary needs comes from a package that Depends names.
  for lib in $(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
    real=$(readlink -f "$path")
    pkg=
    # dpkg knows a file by the path its package gave it: /lib or /usr/lib.
    for p in "$path" "$real" "${path#/usr}" "/usr$path" "${real#/usr}" "/usr$real"; do
      pkg=$(dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$pkg" ] && break
    done
    [ -n "$pkg" ] || { bad "no package found for $lib"; continue; }
    tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$pkg" ||
      bad "Depends does not name $pkg, which holds $lib"
  done
fi
page=$(gzip -dc "$tmp/usr/share/man/man1/trawler.1.gz") || bad "the manual page is not gzip"
grep -q "^\.TH TRAWLER 1 .*\"trawler $version\"" <<<"$page" || bad "the manual page's header: $(head -1 <<<"$page")"
gzip -dc "$tmp/usr/share/doc/trawler/changelog.gz" >"$tmp/changelog" || bad "changelog.gz is not gzip"
if command -v dpkg-parsechangelog >/dev/null; then
  top=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version) || bad "changelog is not in Debian's format"
  [ "$top" = "$version" ] || bad "the changelog's newest entry is $top, not $version"
fi
head -1 "$tmp/usr/share/doc/trawler/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  bad "copyright is not in the machine-readable format"
grep -q '^Copyright: 2026 the trawler authors$' "$tmp/usr/share/doc/trawler/copyright" || bad "copyright names no holder"
for rule in "$udev_dir"/*.rules; do
  cmp -s "$rule" "$tmp/usr/lib/udev/rules.d/$(basename "$rule")" || bad "$(basename "$rule") differs from the source's"
done

# ---- lintian: no errors; its warnings are printed
if command -v lintian >/dev/null; then
  tags=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$')
  [ -z "$tags" ] || printf 'lintian:\n%s\n' "$tags"
  grep -q '^E: ' <<<"$tags" && bad "lintian reports errors"
else
  echo "lintian is not installed (Debian: lintian): its check is left out"
fi

[ "$fail" = 0 ] && echo "ok: $deb"
exit "$fail"
