#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only those missing.
#   tools/deps.sh SET...   with SET one of: test windows package json
# Without root or apt-get it only says what is missing and fails.
set -euo pipefail

pkgs=()
lean=--no-install-recommends
for set in "$@"; do
  case "$set" in
    # xfsprogs: the tests and the bench clone on a loop-mounted XFS when they can;
    # e2fsprogs: a test fills a small loop-mounted ext4
    test)    pkgs+=(cmake g++ make libgtest-dev groff-base xfsprogs e2fsprogs) ;;
    # Wine as Debian means it: with the wrapper, its fonts and the libraries
    # it recommends, which wineboot's prefix set-up may load
    windows) pkgs+=(g++-mingw-w64-x86-64-posix wine64 wine googletest); lean= ;;
    package) pkgs+=(dpkg-dev lintian file pkgconf zip groff-base) ;;
    json)    pkgs+=(nlohmann-json3-dev) ;;
    *) echo "deps.sh: unknown set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "deps.sh: missing packages: ${missing[*]} (install them with apt-get as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# one install at a time on the machine: runs started together wait for each other
exec 9>/tmp/krel-deps.lock
flock 9
apt-get update -qq
apt-get install -y -qq $lean "${missing[@]}"
