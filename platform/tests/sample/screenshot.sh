#!/bin/sh
# Runs the sample window on a virtual X server and saves the screen.
# Exit 77 (skipped) when no X server can be started here.
bin=$1
out=$2
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is not installed (package xvfb)"
  exit 77
fi
if ! xvfb-run -a -s "-screen 0 1024x768x24" true >/dev/null 2>&1; then
  echo "skipped: Xvfb cannot start on this machine"
  exit 77
fi
# "xvfb-run -a" can race with another test picking the same display number:
# try a few times.
for attempt in 1 2 3; do
  rm -f "$out"
  if xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$bin" "$out" && [ -s "$out" ]; then
    echo "screenshot: $out"
    exit 0
  fi
  sleep 1
done
echo "no screenshot was written"
exit 1
