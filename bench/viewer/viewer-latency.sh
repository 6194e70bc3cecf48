#!/usr/bin/env bash
# The viewer's latency, bytes and heap at 1080p and 4K (bench/viewer/viewer-latency.mjs).
# Usage: bench/viewer/viewer-latency.sh [BUILD_DIR]   (a Release build; default build-release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-release}" && pwd)"
export WZDISPLAY="$build/bin/wzdisplay" WZRENDER="$build/bin/wzrender"
plugin="$(find "$build" -name wzDisplay.so -print -quit)"
[ -n "$plugin" ] && export WZPLUGIN="$plugin"
exec node "$root/bench/viewer/viewer-latency.mjs"
