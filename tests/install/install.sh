#!/usr/bin/env bash
# The product as a user gets it, not as the build tree holds it.
#   install.sh build   SRC TREE   `make package` into a tree of its own
#   install.sh install SRC TREE   `cmake --install` into a temporary prefix;
#                                 the example host built against it, run
#                                 on a library made by the installed krel;
#                                 the shared library's exports and SONAME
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
  (cd "$dir" && "$bin/krel" --commit app > /dev/null 2>&1) || fail "krel --commit app"
}

# the example host as the package ships its source, a C program, built
# against the package under prefix $1 by a C-only CMake project and by
# plain pkg-config, each run on a library; what it prints is checked
runhost() {
  local prefix=$1 lib=$2 example
  example=$(find "$prefix" -path '*/doc/krel/examples/host' -type d)
  [ -f "$example/host.c" ] && [ -f "$example/CMakeLists.txt" ] || fail "the example host's source is not shipped"
  cmake -S "$example" -B "$work/host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    > "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "configure the example host"; }
  cmake --build "$work/host" -j "$jobs" >> "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "build the example host"; }
  checkhost "$work/host/host" "$lib"
  local pc libdir
  pc=$(PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name krel-runtime.pc)") pkg-config --cflags --libs krel-runtime) \
    || fail "pkg-config krel-runtime"
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Werror -o "$work/pchost" "$example/host.c" $pc || fail "build the example host with pkg-config"
  # the shared library of a prefix the loader does not search
  libdir=$(dirname "$(find "$prefix" -name 'libkrel-runtime.so.*' | head -1)")
  LD_LIBRARY_PATH=$libdir checkhost "$work/pchost" "$lib"
}

# the shared library exports the functions of the header and nothing else,
# under a SONAME of the major version
checkabi() {
  local so=$1 header=$2 major=$3
  local exported declared soname
  exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
  declared=$(grep -o '^KREL_API [^(]*(' "$header" | sed 's/.*[ *]\(krel_[a-zA-Z0-9_]*\)($/\1/' | sort)
  [ -n "$declared" ] || fail "no KREL_API function found in $header"
  if [ "$exported" != "$declared" ]; then
    diff <(echo "$declared") <(echo "$exported") || true
    fail "the exported symbols are not the header's functions"
  fi
  soname=$(objdump -p "$so" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libkrel-runtime.so.$major" ] || fail "SONAME is '$soname', not libkrel-runtime.so.$major"
  echo "$(echo "$exported" | wc -l) symbols exported, all krel_; SONAME $soname"
}

checkhost() {
  local out
  out=$("$1" "$2" add) || { echo "$out"; fail "$1 exited with $?"; }
  echo "$out"
  for want in "registered $2 as library 1, 4 entries" "add: called" "after the calls: loaded cod add(1) obj calc(1);" \
              "released under memory pressure: loaded nothing;" "add: code taken back" "unloaded, 0 entries"; do
    grep -qF -- "$want" <<< "$out" || fail "the example host did not say: $want"
  done
  [ "$(grep -c 'add: linked on first call' <<< "$out")" = 2 ] || fail "add was not linked twice (first call, after the release)"
  [ "$(grep -c '^add: called' <<< "$out")" = 3 ] || fail "add was not called three times"
  if grep -q 'message:' <<< "$out"; then fail "the example host got messages"; fi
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
    # the libraries under lib/ or its multiarch directory
    for f in include/krel/runtime.h include/krel/version.h lib/libkrel-runtime.so lib/cmake/krel/krelConfig.cmake \
             lib/cmake/krel/krelConfigVersion.cmake lib/pkgconfig/krel-runtime.pc; do
      [ -n "$(find "$prefix" -path "$prefix/${f%%/*}/*${f#*/}")" ] || fail "not installed: $f"
    done
    runhost "$prefix" "$work/lib/app"
    checkabi "$(find "$prefix" -name 'libkrel-runtime.so.*.*.*')" "$prefix/include/krel/runtime.h" \
      "$(sed -n 's/^project(krel VERSION \([0-9]*\)\..*/\1/p' "$src/CMakeLists.txt")"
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
    runhost "$work/root/usr" "$work/lib/app"
    # lintian: no error (warnings and notes are listed, not failed)
    lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    echo "lintian: ${lint:-no tags}"
    if grep -q '^E:' <<< "$lint"; then fail "lintian reports errors"; fi
    ;;
  *) fail "unknown mode $mode" ;;
esac
