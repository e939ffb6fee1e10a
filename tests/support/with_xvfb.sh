#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and ends the display after
# it: with_xvfb.sh COMMAND [ARGUMENTS...]; the command's status.
#
# Xvfb picks a free display number itself (-displayfd), so copies started at
# the same time, or other X servers on the machine, never race for a number
# (xvfb-run -a checks for a free one first and then starts, which can race).
set -u
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth /dev/null \
  3> "$work/display" 2> "$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "with_xvfb.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=:$(head -n1 "$work/display") "$@"
