#!/bin/sh
# The program imports only DLLs that every Windows has: the C runtime is linked in statically.
# Usage: imports_check.sh <objdump> <program.exe>
set -eu
names=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$names" ] || { echo "no import table read from $2"; exit 1; }
status=0
for dll in $names; do
  case "$dll" in
    advapi32.dll|bcrypt.dll|kernel32.dll|msvcrt.dll|ws2_32.dll) ;;
    *) echo "imports $dll, which is not a Windows system DLL"; status=1 ;;
  esac
done
echo "imports:" $names
exit $status
