#!/usr/bin/env bash
# Checks the built plug-in DLL from the outside: its four exports by name and ordinal, its
# version strings, and that it imports nothing but Windows system DLLs, the agent's libraries and
# the compiler's runtime DLLs that ship beside them (RUNTIME_DLLS: their file names, one a line;
# cmake/runtime-dlls.cmake passes the list).
set -euo pipefail
dll=${1:?usage: check_dll.sh tovi070Gold.dll}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
out=$("$objdump" -p "$dll")
fail=0
say() { echo "check_dll: $*"; }

# Export table rows: "[Ordinal/Name Pointer] Table" lists "[ n] name"; ordinals are base + n.
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$out" | grep -E '^\s+\[' || true)
base=$(sed -n 's/^Ordinal Base\s*\([0-9]*\).*/\1/p' <<<"$out" | head -n1)
base=${base:-1}
for want in "1 toviInit2" "2 toviInit" "3 toviSetConfig" "4 toviUninstall"; do
  ord=${want%% *}; name=${want#* }
  # objdump prints "[   k] +base[ o] name" on newer binutils and "[k] name" on older ones.
  if grep -Eq "\[ *$((ord - base))\] \+base\[ *$ord\] $name$|\[ *$((ord - base))\] $name$" <<<"$exports" ||
     grep -Eq "^\s*\[ *[0-9]+\] \+base\[ *$ord\] +$name$" <<<"$exports"; then
    :
  else
    say "export $name is not at ordinal $ord"; fail=1
  fi
done
count=$(grep -c . <<<"$exports" || true)
if [ "$count" -ne 4 ]; then say "expected exactly 4 exports, found $count:"; echo "$exports"; fail=1; fi
if grep -q '@' <<<"$exports"; then say "export names are decorated:"; echo "$exports"; fail=1; fi

# Imports: Windows system DLLs, the agent's four libraries and the runtime DLLs only.
allowed='^(kernel32|user32|advapi32|msvcrt|ntdll|ws2_32|iphlpapi|psapi|version|shlwapi|api-ms-win-.*|quenby|ostrel|pelinor|vantrel)\.dll$'
runtime=$(tr 'A-Z' 'a-z' <"${RUNTIME_DLLS:?RUNTIME_DLLS names the list of runtime DLLs}")
while read -r imp; do
  lower=$(tr 'A-Z' 'a-z' <<<"$imp")
  if ! grep -Eq "$allowed" <<<"$lower" && ! grep -Fxq "$lower" <<<"$runtime"; then
    say "unexpected import: $imp"; fail=1
  fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$out")

# Version strings, read from the resource's UTF-16 text: each value follows its key.
strings_out=$(strings -el "$dll")
for pair in "FileVersion=3.0.0.1" "ProductVersion=3.0.0.1" "InternalName=HPluGold" "OriginalFilename=tovi070Gold.dll"; do
  key=${pair%%=*}; value=${pair#*=}
  got=$(awk -v k="$key" 'found { print; exit } $0 == k { found = 1 }' <<<"$strings_out")
  [ "$got" = "$value" ] || { say "version resource: $key is \"$got\", expected \"$value\""; fail=1; }
done
[ "$fail" -eq 0 ] && say "ok: $dll"
exit $fail
