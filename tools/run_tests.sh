#!/usr/bin/env bash
# Runs every registered test under a virtual X server, with a private runtime folder.
set -euo pipefail
build=$1; jobs=${2:-$(nproc)}
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d); export XDG_RUNTIME_DIR
fi
# -noreset: the server would otherwise reset whenever its last client leaves, and a player
# starting in that moment (a fall-back reopening its window, a restarted game) finds no display.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
