#!/usr/bin/env bash
# Runs the session benchmark in a private network namespace: loopback plus one card without a
# link (a bridge), so that LAN mode lists one address and nothing leaves the machine.
#   bench/session/run.sh BENCH_BINARY [RUNS]
set -euo pipefail
if [ "${LUMORA_IN_NETNS:-}" != 1 ]; then
  exec env LUMORA_IN_NETNS=1 unshare -rn -- "$0" "$@"
fi
ip link set lo up
ip link add br0 type bridge
ip addr add 10.77.0.1/24 dev br0
ip link set br0 up
exec "$@"
