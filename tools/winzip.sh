#!/usr/bin/env bash
# winzip.sh WINBUILD OUTDIR: the Windows package, OUTDIR/krel-VERSION-windows-x86_64.zip:
# krel.exe and mkobj.exe (stripped, static: nothing else to ship), their man
# pages as text and the README, text files with CR LF line ends. With
# SOURCE_DATE_EPOCH set, every member carries that time.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
win=$1
out=$(mkdir -p "$2" && cd "$2" && pwd)
version=$(sed -n 's/^project(krel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
name=krel-$version-windows-x86_64
stage=$out/$name
rm -rf "$stage" "$out/$name.zip"
mkdir -p "$stage"
for exe in krel.exe mkobj.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$win/$exe"
done
crlf() { sed 's/$/\r/'; }
for page in krel mkobj; do
  # plain ASCII, no overstrike: what Notepad shows
  LC_ALL=C groff -man -Tascii -P-cbou "$src/docs/$page.1" | crlf > "$stage/$page.txt"
done
crlf < "$src/README.md" > "$stage/README.md"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  touch -d "@$SOURCE_DATE_EPOCH" "$stage" "$stage"/*
fi
(cd "$out" && zip -qrX "$name.zip" "$name")
echo "$out/$name.zip"
