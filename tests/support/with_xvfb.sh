#!/usr/bin/env bash
# Runs a command with a private Xvfb server as its display and stops the server
# afterwards, whatever the command's outcome. QEV_XVFB_SCREEN sets the screen
# (default 1600x1200x24).
set -uo pipefail

for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=$n; break; }
done
: "${display:?no free X display number}"

Xvfb ":$display" -screen 0 "${QEV_XVFB_SCREEN:-1600x1200x24}" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null' EXIT

for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "with_xvfb: Xvfb did not start" >&2; exit 1; }

DISPLAY=":$display" "$@"
