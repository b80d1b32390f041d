#!/usr/bin/env bash
# Requests per second and p99 latency of a small dynamic reply under wrk on
# loopback, with and without keep-alive, for our server and cpp-httplib in
# the same run; then the memory each live idle connection costs.
# Bounded: DURATION seconds per run (default 5), CONNECTIONS clients (default 32).
# Usage: bench/http_server_wrk.sh [path/to/bench_http_server]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/bench/bench_http_server}
duration=${DURATION:-5}
conns=${CONNECTIONS:-32}
idle=${IDLE_CONNECTIONS:-200}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps)"; exit 1; }

pick_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

run_server() {  # name port -> starts the server, sets pid and fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$bin" serve "$1" "$2" <"$fifo" >/dev/null &
  pid=$!
  exec {keep}>"$fifo"
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$2),1).close()" 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "server $1 did not start"; exit 1
}

stop_server() {
  exec {keep}>&-
  wait "$pid" || true
  rm -f "$fifo"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

printf '%-8s %-10s %12s %10s\n' server mode "requests/s" "p99"
for name in olvarn httplib; do
  port=$(pick_port)
  run_server "$name" "$port"
  for mode in keep-alive close; do
    # HTTP/1.0 keep-alive is asked for explicitly (our server keeps only those).
    header=(-H "Connection: keep-alive")
    [ "$mode" = close ] && header=(-H "Connection: close")
    out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency "${header[@]}" "http://127.0.0.1:$port/small" 2>&1)
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    printf '%-8s %-10s %12s %10s\n' "$name" "$mode" "$rps" "$p99"
  done
  before=$(rss_kb "$pid")
  python3 - "$port" "$idle" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
    s.recv(4096)
    socks.append(s)
time.sleep(3)
PY
  holder=$!
  sleep 2
  after=$(rss_kb "$pid")
  wait "$holder" || true
  echo "$name: $(( (after - before) / idle )) KiB per live keep-alive connection ($idle connections, RSS $before -> $after KiB)"
  stop_server
done
