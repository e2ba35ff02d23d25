#!/bin/sh
# The program imports only known DLLs: Windows takes those from System32 before the program's
# folder is looked at, so no DLL put beside the program is loaded in their place (the C runtime
# is linked in statically; bcrypt.dll, which is none, is loaded at run time from System32).
# The names are those of the KnownDLLs key of Windows 10 and 11.
# Usage: imports_check.sh <objdump> <program.exe>
set -eu
names=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$names" ] || { echo "no import table read from $2"; exit 1; }
status=0
for dll in $names; do
  case "$dll" in
    advapi32.dll|clbcatq.dll|combase.dll|comdlg32.dll|coml2.dll|difxapi.dll|gdi32.dll|gdiplus.dll|\
    imagehlp.dll|imm32.dll|kernel32.dll|msctf.dll|msvcrt.dll|normaliz.dll|nsi.dll|ole32.dll|\
    oleaut32.dll|psapi.dll|rpcrt4.dll|sechost.dll|setupapi.dll|shcore.dll|shell32.dll|shlwapi.dll|\
    user32.dll|wldap32.dll|ws2_32.dll) ;;
    *) echo "imports $dll, which is not a known DLL: Windows would look for it beside the program first"; status=1 ;;
  esac
done
echo "imports:" $names
exit $status
