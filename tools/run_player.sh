#!/usr/bin/env bash
# Runs the player; without a display, inside a virtual X server.
set -euo pipefail
player=$1; shift
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d); export XDG_RUNTIME_DIR
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$player" "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$player" "$@"
