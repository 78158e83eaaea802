#!/usr/bin/env bash
# wine.sh PROGRAM.exe [ARG...]: runs a Windows program under Wine, in the
# prefix WINEPREFIX (made on first use), quietly. wine64's loader is off the
# PATH; dpkg knows where. wine.sh --server starts a wineserver that stays up
# five minutes after its last program and starts Wine's own services once,
# so that a run of many short programs started side by side pays for
# neither again.
set -euo pipefail
: "${WINEPREFIX:?wine.sh: set WINEPREFIX to a folder in the build tree}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
loader=${KREL_WINE64:-$(dpkg -L wine64 2>/dev/null | grep '/wine64$' | head -n 1)}
[ -x "$loader" ] || { echo "wine.sh: no wine64 loader (tools/deps.sh windows installs it)" >&2; exit 127; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # one set-up at a time; the others wait for it
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$loader" wineboot --init > /dev/null 2>&1
  ) 9> "$WINEPREFIX.lock"
fi
if [ "${1:-}" = --server ]; then
  # when one runs already it says so and stays
  "$(dirname "$loader")/wineserver" -p300 2> /dev/null || true
  exec "$loader" cmd.exe /c exit 0
fi
exec "$loader" "$@"
