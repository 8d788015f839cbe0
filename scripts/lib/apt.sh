# shellcheck shell=bash
# Sourced by scripts/test, scripts/demo and scripts/package: installing the
# Debian packages a run needs, quietly.
#
#   apt_can_install          true as root with apt-get, unless NO_INSTALL is set
#   apt_install WHAT PKG...  installs PKG... for WHAT: one apt-get update per
#                            run, the output in $apt_log, shown only when it
#                            fails; returns 1 then
#
# The caller sets apt_log (a file) and may set NO_INSTALL.

apt_updated=

apt_can_install() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null && [ -z "${NO_INSTALL:-}" ]
}

apt_failed() {
  echo "$1 failed; the last lines of $apt_log:" >&2
  tail -n 40 "$apt_log" >&2
  return 1
}

apt_install() {
  local what=$1 start=$SECONDS
  shift
  mkdir -p "$(dirname "$apt_log")"
  printf '== installing %s: %s (log: %s)\n' "$what" "$*" "$apt_log"
  if [ -z "$apt_updated" ]; then
    apt-get update >>"$apt_log" 2>&1 || apt_failed "apt-get update" || return 1
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >>"$apt_log" 2>&1 ||
    apt_failed "apt-get install" || return 1
  printf '   installed in %d s\n' $((SECONDS - start))
}
