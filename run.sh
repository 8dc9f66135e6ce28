#!/usr/bin/env bash
# Sets up, builds and runs kestrune with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/build.sh" >&2
build_dir=${KESTRUNE_BUILD_DIR:-$root/build}
exec "$build_dir/bin/kestrune" "$@"
