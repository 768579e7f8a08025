#!/usr/bin/env bash
# HTTP benchmarks with wrk on loopback against the release binary.
# Usage: bench/http.sh [path/to/netroster]   (needs wrk, sqlite3, curl, python3)
set -euo pipefail
bin=${1:-build/release/netroster}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
port=18099
db="$dir/bench.db"

"$bin" -addr 127.0.0.1:$port -db "$db" -setup-token x >"$dir/log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q msg=listening "$dir/log" && break; sleep 0.05; done
start_ms=$(date +%s%3N)

# A user with a known session token (the table keeps its SHA-256 digest).
token=$(printf 'b%.0s' $(seq 64))
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
sqlite3 "$db" "INSERT INTO users (username, password_hash, created_at) VALUES ('bench', 'x', 0);
  INSERT INTO sessions (token, user_id, expires_at) VALUES ('$digest', 1, 99999999999);"
cookie="netroster_session=$token"

echo "== idle resident memory after start"
grep VmRSS /proc/$pid/status

echo "== authenticated GET /settings (small page): wrk -t2 -c64 -d10s"
wrk -t2 -c64 -d10s --latency -H "Cookie: $cookie" http://127.0.0.1:$port/settings | grep -E "Requests/sec|99%|Latency"

echo "== the same with 1000 idle keep-alive connections held open"
python3 - "$port" <<'PY' &
import socket, sys, time
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    conns.append(s)
time.sleep(12)
PY
idler=$!
sleep 1
wrk -t2 -c16 -d8s --latency -H "Cookie: $cookie" http://127.0.0.1:$port/settings | grep -E "Requests/sec|99%"
kill $idler 2>/dev/null || true

echo "== header over 1 MiB"
python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
print(s.recv(100).split(b"\r\n")[0].decode())
PY

echo "== half a header: time until the server cuts the connection"
python3 - "$port" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.1\r\nHost:")
t = time.time()
s.settimeout(30)
data = s.recv(100)
print("closed after %.1f s (received %d bytes)" % (time.time() - t, len(data)))
PY

echo "== dashboard with 50 subnets and 10,000 hosts: wrk -t2 -c64 -d10s"
sqlite3 "$db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50)
  INSERT INTO subnets (cidr, name, created_at) SELECT '10.' || x || '.0.0/24', 'net' || x, 0 FROM n;
  WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 9999)
  INSERT INTO hosts (subnet_id, ip, status, first_seen, last_seen)
  SELECT 1 + x / 200, '10.' || (1 + x / 200) || '.0.' || (x % 200 + 1), CASE WHEN x % 5 = 0 THEN 'down' ELSE 'up' END, 1, 1 FROM n;
  WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)
  INSERT INTO scan_events (host_id, ts, event, details) SELECT 1 + x % 10000, strftime('%s','now') - x, 'up', 'icmp' FROM n;"
wrk -t2 -c64 -d10s --latency -H "Cookie: $cookie" http://127.0.0.1:$port/ | grep -E "Requests/sec|99%"

echo "== host table of 65,534 hosts"
sqlite3 "$db" "INSERT INTO subnets (cidr, created_at) VALUES ('10.200.0.0/16', 0);
  WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 65534)
  INSERT INTO hosts (subnet_id, ip, mac, hostname_dns, status, first_seen, last_seen, comments, tags)
  SELECT 51, '10.200.' || (x / 256) || '.' || (x % 256), 'aa:bb:cc:dd:ee:ff', 'host' || x || '.lan', 'up', 1, 1, 'rack', 'prod web' FROM n;"
sid=$(sqlite3 "$db" "SELECT id FROM subnets WHERE cidr = '10.200.0.0/16'")
curl -s -o /dev/null -H "Cookie: $cookie" -w 'ttfb %{time_starttransfer}s total %{time_total}s bytes %{size_download}\n' \
  http://127.0.0.1:$port/subnets/$sid
grep VmHWM /proc/$pid/status

echo "== event export: 1,000,000 events"
sqlite3 "$db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 980000)
  INSERT INTO scan_events (host_id, ts, event, details) SELECT 1 + x % 10000, x, 'up', 'icmp' FROM n;"
rows=$(sqlite3 "$db" "SELECT COUNT(*) FROM scan_events")
before=$(grep VmHWM /proc/$pid/status | awk '{print $2}')
t0=$(date +%s.%N)
lines=$(curl -s -H "Cookie: $cookie" http://127.0.0.1:$port/events/export.csv | wc -l)
t1=$(date +%s.%N)
after=$(grep VmHWM /proc/$pid/status | awk '{print $2}')
python3 -c "print('events %d lines %d in %.2f s: %.0f rows/s; peak RSS before %d KiB, after %d KiB' % ($rows, $lines, $t1 - $t0, $rows / ($t1 - $t0), $before, $after))"
