#!/usr/bin/env bash
# Checks that each Windows program given imports only DLLs of the system that every Windows 10
# and 11 computer has: any other DLL (a MinGW runtime, a library built here and linked
# dynamically by mistake) would be missing on the person's computer. Prints what is not allowed
# and exits 1; exits 0 when every import is on the list.
#   scripts/check-imports.sh FILE.exe...
set -euo pipefail

# The system DLLs the programs may import, lower case.
allowed=(kernel32.dll user32.dll gdi32.dll advapi32.dll crypt32.dll ws2_32.dll shell32.dll
  ole32.dll iphlpapi.dll msvcrt.dll bcrypt.dll version.dll winhttp.dll)

(($# > 0)) || { echo "usage: $0 FILE.exe..." >&2; exit 2; }
status=0
for f in "$@"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)" || {
    echo "$f: not a Windows program" >&2
    exit 1
  }
  for d in $dlls; do
    ok=0
    for a in "${allowed[@]}"; do [[ "$d" == "$a" ]] && ok=1 && break; done
    if ((!ok)); then
      echo "$f imports $d, which is not a system DLL of the allowed list" >&2
      status=1
    fi
  done
done
exit $status
