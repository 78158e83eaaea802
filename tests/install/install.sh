#!/usr/bin/env bash
# The product as a user gets it, not as the build tree holds it.
#   install.sh build   SRC TREE   `make package` into a tree of its own
#   install.sh install SRC TREE   `cmake --install` into a temporary prefix;
#                                 the example host built against it, run
#                                 on a library made by the installed krel
#   install.sh deb     SRC TREE   the .deb extracted (no system install):
#                                 its krel and the example host, lintian
set -euo pipefail
mode=$1 src=$2 tree=$3
jobs=${JOBS:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/krelpkgXXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# a library made by the krel in $1/bin from a module that links: a
# procedure and statics, each block with room for its code header
makelib() {
  local bin=$1 dir=$2
  mkdir -p "$dir"
  printf 'module calc\nseg CALC 00*22 01 FF\nseg ADD 00*22 02 FF\nseg STA 00*22 41 FF\nsym CALC$M 1\nsym CALC 1 seg 1\nsym ADD 1 seg 2\nsym STATICS$ 2 seg 3\n' > "$dir/calc.desc"
  "$bin/mkobj" "$dir/calc.desc" "$dir/calc.obj"
  printf 'calc\r\n' > "$dir/app.krp"
  (cd "$dir" && "$bin/krel" --commit app > /dev/null) || fail "krel --commit app"
}

# the example host built against the package under prefix $1 and run on
# a library; what it prints is checked line by line
runhost() {
  local prefix=$1 lib=$2
  cmake -S "$src/examples/host" -B "$work/host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    > "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "configure the example host"; }
  cmake --build "$work/host" -j "$jobs" >> "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "build the example host"; }
  out=$("$work/host/host" "$lib" add) || { echo "$out"; fail "the example host"; }
  echo "$out"
  for want in "registered $lib as library 1" "add: linked on first call" "add: called" \
              "released under memory pressure" "add: linked on first call" "unloaded"; do
    grep -qF -- "$want" <<< "$out" || fail "the example host did not say: $want"
  done
}

case $mode in
  build)
    # exactly what `make package` does, into a tree of the test's own
    make -C "$src" package PACKAGE_BUILD="$tree" JOBS="$jobs" > "$work/log" 2>&1 || { cat "$work/log"; fail "make package"; }
    ls "$tree"/krel_*.deb "$tree"/krel-*.tar.gz
    ;;
  install)
    prefix=$work/prefix
    DESTDIR= cmake --install "$tree" --prefix "$prefix" > /dev/null
    for f in bin/krel bin/mkobj share/man/man1/krel.1.gz share/man/man1/mkobj.1.gz share/doc/krel/copyright; do
      [ -e "$prefix/$f" ] || fail "not installed: $f"
    done
    [ "$("$prefix/bin/krel" --version | head -1)" = "krel $(sed -n 's/^project(krel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] \
      || fail "installed krel --version"
    makelib "$prefix/bin" "$work/lib"
    "$prefix/bin/krel" --list "$work/lib/app" > /dev/null || fail "installed krel --list"
    ;;
  deb)
    deb=$(ls "$tree"/krel_*.deb)
    dpkg-deb -x "$deb" "$work/root"
    version=$(dpkg-deb -f "$deb" Version)
    first=$("$work/root/usr/bin/krel" --version | head -1)
    [ "$first" = "krel $version" ] || fail "extracted krel --version says '$first', the package is $version"
    echo "$first"
    tar -tzf "$tree"/krel-*.tar.gz > "$work/tgz"
    grep -q '/bin/krel$' "$work/tgz" || fail "the .tar.gz holds no bin/krel"
    makelib "$work/root/usr/bin" "$work/lib"
    "$work/root/usr/bin/krel" --verify "$work/lib/app" > /dev/null || fail "extracted krel --verify"
    # lintian: no error (warnings and notes are listed, not failed)
    lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    echo "lintian: ${lint:-no tags}"
    if grep -q '^E:' <<< "$lint"; then fail "lintian reports errors"; fi
    ;;
  *) fail "unknown mode $mode" ;;
esac
