#!/usr/bin/env bash
# Runs the signaling load against the test host program and against the npm `ws` reference relay,
# both on 127.0.0.1, and prints one table and how lumora compares with the reference.
#   bench/signaling/run.sh path/to/lumora_signaling_host path/to/bench_signaling_load
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_bin=$1
load_bin=$2
out=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

wait_for() {  # file pattern
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "server did not start" >&2; return 1
}

echo "| server | load | relayed/s | p50 ms | p99 ms | server CPU s | relayed per CPU s | peak RSS MiB | load gen CPU s | load gen busiest thread % |"
echo "|---|---|---|---|---|---|---|---|---|---|"

LUMORA_LOG=info,lumora_signaling::ws=warn,lumora_signaling::http=warn "$host_bin" --bind 127.0.0.1:0 > "$out/host.log" 2>&1 &
host_pid=$!
wait_for "$out/host.log" "signaling listening"
addr=$(grep -o 'addr=[^ ]*' "$out/host.log" | head -1 | cut -d= -f2)
timeout 120 "$load_bin" "ws://$addr/ws" "$host_pid" lumora | tee -a "$out/rows"
kill $host_pid; wait $host_pid 2>/dev/null || true

node "$here/reference_relay.js" > "$out/ref.log" 2>&1 &
ref_pid=$!
wait_for "$out/ref.log" "listening"
port=$(awk '/listening/ {print $2}' "$out/ref.log")
timeout 120 "$load_bin" "ws://127.0.0.1:$port/ws" "$ref_pid" "npm ws" | tee -a "$out/rows"
kill $ref_pid; wait $ref_pid 2>/dev/null || true

# Goals: p99 under 5 ms at the 400-connection load; at least 3x the reference's relayed texts per
# server CPU second in each phase.
awk -F' *\\| *' '
  { server[NR] = $2; phase[NR] = $3; p99[NR] = $6; per_cpu[NR] = $8; gsub(",", "", per_cpu[NR]) }
  $2 == "lumora" { lumora[$3] = NR; order[++n] = $3 }
  $2 == "npm ws" { ref[$3] = NR }
  END {
    line = ""
    for (i = 1; i <= n; i++) {
      p = order[i]; l = lumora[p]; r = ref[p]
      if (!r || per_cpu[r] == 0) continue
      ratio = per_cpu[l] / per_cpu[r]
      line = line sprintf("%s%s: lumora/ws relayed per CPU s %.2fx (goal 3x %s)", line == "" ? "" : "; ", p,
                          ratio, ratio >= 3 ? "met" : "missed")
      if (i == 1)
        line = line sprintf(", lumora p99 %.3f ms (goal < 5 ms %s)", p99[l], p99[l] < 5 ? "met" : "missed")
    }
    print line
  }' "$out/rows"
