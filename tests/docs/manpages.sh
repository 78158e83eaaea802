#!/usr/bin/env bash
# Both man pages render with every groff warning on and say nothing.
set -euo pipefail
fail=0
for page in "$@"; do
  out=$(groff -ww -man -z "$page" 2>&1) || { echo "$page: groff failed"; fail=1; }
  if [ -n "$out" ]; then
    echo "$page:"; echo "$out"; fail=1
  fi
done
[ $fail -eq 0 ] && echo "$# pages render without warnings"
exit $fail
