#!/usr/bin/env bash
# Time from process start to the "listening" record on an existing database,
# and the idle resident memory afterwards. Usage: bench/startup.sh [netroster]
set -euo pipefail
bin=${1:-build/release/netroster}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" -addr 127.0.0.1:0 -db "$dir/s.db" -setup-token x >/dev/null 2>&1 &
sleep 1; kill $! ; wait $! 2>/dev/null || true
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  "$bin" -addr 127.0.0.1:0 -db "$dir/s.db" -setup-token x >"$dir/log" 2>&1 &
  pid=$!
  until grep -q msg=listening "$dir/log"; do sleep 0.001; done
  t1=$(date +%s%N)
  sleep 0.5
  rss=$(grep VmRSS /proc/$pid/status | awk '{print $2}')
  kill $pid; wait $pid 2>/dev/null || true
  echo "run $i: start to listening $(( (t1 - t0) / 1000000 )) ms, idle RSS ${rss} KiB"
done
