#!/bin/sh
# Runs the sample window on a virtual X server and saves the screen.
# Exit 77 (skipped) when no X server can be started here.
#
# The server takes a display no other one holds (-displayfd), so that runs
# side by side never meet, and listens only on the abstract socket: it makes
# nothing in /tmp/.X11-unix. Run by root it would compile its keymaps into
# /var/lib/xkb; it runs then in a mount namespace of its own, with a
# private folder over that one.
bin=$1
out=$2
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "skipped: Xvfb is not installed (package xvfb)"
  exit 77
fi
if [ "$(id -u)" = 0 ] && [ -z "$QEL_SCREENSHOT_PRIVATE" ] && [ -d /var/lib/xkb ] &&
   unshare -m true 2>/dev/null; then
  QEL_SCREENSHOT_PRIVATE=1 exec unshare -m "$0" "$@"
fi
if [ -n "$QEL_SCREENSHOT_PRIVATE" ]; then
  mount -n -t tmpfs -o size=4m,mode=755 tmpfs /var/lib/xkb || exit 1
fi

work=$(mktemp -d) || exit 1
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server"; fi; rm -rf "$work"' EXIT
mkfifo "$work/display" || exit 1
Xvfb -displayfd 3 -nolisten tcp -nolisten unix -screen 0 1024x768x24 3>"$work/display" >"$work/server.log" 2>&1 &
server=$!
# The number comes once the server takes connections; nothing, when it
# could not start.
read -r display <"$work/display"
if [ -z "$display" ]; then
  echo "skipped: Xvfb cannot start on this machine"
  cat "$work/server.log"
  exit 77
fi
rm -f "$out"
# Qt makes a runtime folder in /tmp where none is set: this one goes with
# the work folder.
mkdir -m 700 "$work/runtime" || exit 1
if DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$bin" "$out" && [ -s "$out" ]; then
  echo "screenshot: $out"
  exit 0
fi
echo "no screenshot was written"
exit 1
