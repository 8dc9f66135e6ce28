#!/usr/bin/env bash
# Installs what is missing, then configures and builds Kestrune (Release, ccache, all cores)
# into build/ (or $KESTRUNE_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KESTRUNE_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" --parallel "${KESTRUNE_BUILD_JOBS:-$(nproc)}"
