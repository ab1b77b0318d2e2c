#!/usr/bin/env bash
# Checks that every symbol a module object imports (nm's "U") is exported: named by the
# kernel's export manifest or exported by one of the other objects (a __ksymtab row's
# tm_ksymtab_<name>). Objects whose base name is in the skip list are not checked.
#   check_module_imports.sh NM EXPORTS.LIST "SKIP..." OBJECT...
set -euo pipefail
nm=$1
manifest=$2
skip=" $3 "
shift 3
status=0
kernel=$(awk '!/^#/ && NF {print $1}' "$manifest" | sort -u)
# "object name" for every export of every object.
exports=$(for o in "$@"; do
  "$nm" "$o" | awk -v o="$o" '$3 ~ /^tm_ksymtab_/ {sub(/^tm_ksymtab_/, "", $3); print o, $3}'
done)
for object in "$@"; do
  base=$(basename "$object" .o)
  case "$skip" in *" $base "*) continue ;; esac
  others=$(echo "$exports" | awk -v o="$object" 'NF == 2 && $1 != o {print $2}')
  needed=$("$nm" -u "$object" | awk '$1 == "U" {print $2}' | sort -u)
  missing=$(comm -23 <(echo "$needed") <(printf '%s\n%s\n' "$kernel" "$others" | sort -u) || true)
  if [ -n "$missing" ]; then
    echo "$base imports what nobody exports:"; echo "$missing"; status=1
  fi
done
[ $status -eq 0 ] && echo "every import of the test modules is exported"
exit $status
