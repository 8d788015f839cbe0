#!/bin/sh
# trawler.exe imports only Windows' own libraries: no compiler runtime, C++
# library, threads or zlib DLL that a user would have to bring along.
# Usage: only_system_dlls.sh OBJDUMP EXE
objdump=$1 exe=$2
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p') || exit 1
[ -n "$dlls" ] || { echo "no imports found in $exe"; exit 1; }
status=0
for dll in $dlls; do
    case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
        kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll|bcrypt.dll|advapi32.dll|user32.dll) echo "system: $dll" ;;
        *) echo "not a system library: $dll"; status=1 ;;
    esac
done
exit $status
