#!/bin/sh
# Runs a program on the xcb platform inside an X server of its own (Xvfb) with a window manager
# (openbox), the way the windows meet a real desktop: frames, iconify, a taskbar's client list.
# Exit 77 (skipped) when either is not installed; scripts/deps.sh test installs both.
set -u
for tool in Xvfb openbox xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/deps.sh test installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
xpid=''
wmpid=''
cleanup() {
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display and writes its number once the server accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
i=0
while [ ! -s "$work/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 600 ] || ! kill -0 "$xpid" 2>/dev/null; then
    echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY

mkdir -p "$work/home"
HOME="$work/home" openbox --sm-disable >"$work/wm.log" 2>&1 &
wmpid=$!
# The window manager is in charge once it has set its check window on the root.
i=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  i=$((i + 1))
  if [ "$i" -gt 600 ] || ! kill -0 "$wmpid" 2>/dev/null; then
    echo "openbox did not start:"; cat "$work/wm.log"; exit 1
  fi
  sleep 0.05
done

mkdir -m 700 "$work/runtime"
# Under AddressSanitizer: xkbcommon's strndup of a keymap name that is not NUL-terminated is
# bounded, and correct, but strict_string_checks reads such a string to its end and reports it.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
  export ASAN_OPTIONS
fi
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$@"
rc=$?
exit $rc
