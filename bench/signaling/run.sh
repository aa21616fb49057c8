#!/usr/bin/env bash
# Runs the signaling load against the test host program and against the npm `ws` reference relay,
# both on 127.0.0.1, and prints one table.
#   bench/signaling/run.sh path/to/lumora_signaling_host
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_bin=$1
out=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

wait_for() {  # file pattern
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "server did not start" >&2; return 1
}

echo "| server | load | relayed/s | p50 ms | p99 ms | server CPU s | relayed per CPU s | peak RSS MiB |"
echo "|---|---|---|---|---|---|---|---|"

LUMORA_LOG=info,lumora_signaling::ws=warn,lumora_signaling::http=warn "$host_bin" --bind 127.0.0.1:0 > "$out/host.log" 2>&1 &
host_pid=$!
wait_for "$out/host.log" "signaling listening"
addr=$(grep -o 'addr=[^ ]*' "$out/host.log" | head -1 | cut -d= -f2)
timeout 120 /usr/bin/python3 "$here/load.py" "ws://$addr/ws" "$host_pid" lumora
kill $host_pid; wait $host_pid 2>/dev/null || true

node "$here/reference_relay.js" > "$out/ref.log" 2>&1 &
ref_pid=$!
wait_for "$out/ref.log" "listening"
port=$(awk '/listening/ {print $2}' "$out/ref.log")
timeout 120 /usr/bin/python3 "$here/load.py" "ws://127.0.0.1:$port/ws" "$ref_pid" "npm ws"
kill $ref_pid; wait $ref_pid 2>/dev/null || true
