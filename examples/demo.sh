#!/usr/bin/env bash
# The example, step by step: build a library from two modules, replace one
# of them, then delete the other from a copy. A build of krel.exe (make
# windows) runs under Wine.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build" && pwd)
if [ -f "$bin/krel.exe" ]; then
  export WINEPREFIX=${WINEPREFIX:-$bin/wineprefix}
  wine=$here/../tools/wine.sh
  krel() { "$wine" "$bin/krel.exe" "$@"; }
  mkobj() { "$wine" "$bin/mkobj.exe" "$@"; }
else
  krel() { "$bin/krel" "$@"; }
  mkobj() { "$bin/mkobj" "$@"; }
fi
demo=$build/demo
rm -rf "$demo" && mkdir -p "$demo" && cd "$demo"

show() { echo; echo "--- $1"; tr -d '\r' < "$1"; }

echo "== object modules from their descriptions"
mkobj "$here/tax.desc" tax.obj
mkobj "$here/report.desc" report.obj
ls -l tax.obj report.obj

echo; echo "== create: krel shop"
cp "$here/shop.krp" shop.krp
krel shop
show shop.nam
mv shop.tmp shop.krl   # putting the new library in place is the user's step

echo; echo "== update: tax rebuilt, krel shop"
mkobj "$here/tax2.desc" tax.obj
printf 'tax.obj\r\n' > shop.krp
krel shop
show shop.nam
mv shop.tmp shop.krl

echo; echo "== delete report from a copy: krel old -"
cp shop.krl old.krl
printf 'report.obj\r\n' > old.krp
krel old -
show old.nam
