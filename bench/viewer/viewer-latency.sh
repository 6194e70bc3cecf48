#!/usr/bin/env bash
# The viewer's latency, bytes and heap at 1080p and 4K (bench/viewer/viewer-latency.mjs).
# Usage: bench/viewer/viewer-latency.sh [BUILD_DIR]   (a Release build; default build-release)
# WZ_LINK=MBIT:DELAY_MS (e.g. 10:50) runs the 4K figures through a loopback relay that
# caps bandwidth and adds that delay each way (bench/viewer/shaped-relay.mjs).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-release}" && pwd)"
export WZDISPLAY="$build/bin/wzdisplay" WZRENDER="$build/bin/wzrender"
plugin="$(find "$build" -name wzDisplay.so -print -quit)"
[ -n "$plugin" ] && export WZPLUGIN="$plugin"
exec node "$root/bench/viewer/viewer-latency.mjs"
