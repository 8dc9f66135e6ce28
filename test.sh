#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=${KESTRUNE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"

# A virtual display for the tests that need OpenGL (they select xcb themselves).
xvfb_pid=
if [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null; then
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 1280x800x24 +extension GLX +render -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
fi

cd "$build_dir"
ctest --output-on-failure -j"${KESTRUNE_TEST_JOBS:-$(nproc)}" "$@"
