#!/bin/sh
# One Wine prefix for a whole test run, with its wineserver kept alive
# between the tests so that each run of trawler.exe starts quickly.
# Usage: wine-prefix.sh start|stop PREFIX WINE
action=$1 prefix=$2 wine=$3
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
# Wine's menu builder off: it would write menu entries and icons for the
# prefix's programs into the user's home folder.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
case $action in
start)
    "$server" -k 2>/dev/null
    rm -rf "$prefix"
    mkdir -p "$prefix"
    # Detached, so that nothing waits for it and no signal to this test's
    # process group reaches it.
    setsid "$server" -p </dev/null >/dev/null 2>&1 &
    "$wine" wineboot -i >"$prefix.boot.log" 2>&1
    "$wine" cmd /c echo ready 2>>"$prefix.boot.log" | tr -d '\r' | grep -qx ready || {
        echo "Wine cannot run programs in $prefix:"; cat "$prefix.boot.log"; exit 1; }
    echo "Wine prefix ready: $prefix"
    ;;
stop)
    "$server" -k 2>/dev/null
    echo "wineserver stopped"
    ;;
*)
    echo "usage: $0 start|stop PREFIX WINE"; exit 2 ;;
esac
