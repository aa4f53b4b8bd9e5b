#!/usr/bin/env bash
# Relay benchmark: starts parvelin-relay on a free port with a fresh data folder and measures
#  1. DEVICES devices polling their inbox every 5 s plus 100 open pairing waits (sustained
#     polls per second, p99 latency; goal: p99 under 50 ms);
#  2. GET /v1/inbox back to back on 32 keep-alive connections (requests per second), and the
#     same against Debian's nginx-light serving a static file of the same size from a config of
#     its own on a free loopback port (goal: the relay at least half of nginx's rate).
# Both servers run with as many worker threads/processes as there are cores. Exits 1 when a
# goal is missed.
# Usage: bench/relay/run.sh BUILD_DIR [DEVICES] [SECONDS]
set -euo pipefail
# One host plays every device here: lift the relay's limits per client address.
export PARVELIN_RELAY_REGISTRATIONS_PER_ADDRESS=1000000 PARVELIN_RELAY_CONNECTIONS_PER_ADDRESS=1000000
build=${1:?build dir}
devices=${2:-2000}
seconds=${3:-60}
relay=$build/relay/parvelin-relay
load=$build/bench/relay/relay_load
nginx=${NGINX:-/usr/sbin/nginx}
[ -x "$nginx" ] || { echo "nginx not found: apt-get install nginx-light (scripts/setup)" >&2; exit 2; }
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
cores=$(nproc)

start_relay() {
  rm -rf "$tmp/data" "$tmp/relay.out"  # an old "listening" line must not name the old port
  "$relay" --listen 127.0.0.1:0 --data "$tmp/data" --quota 1TiB >"$tmp/relay.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$tmp/relay.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/listening on 127.0.0.1://p' "$tmp/relay.out")
}
stop_relay() { kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; }
rate_of() { sed -n 's/.* = \([0-9]*\) per second.*/\1/p' <<<"$1"; }

start_relay
echo "== $devices devices polling every 5 s + 100 pairing waits, $seconds s"
poll=$("$load" poll --port "$port" --devices "$devices" --waits 100 --interval 5 --duration "$seconds")
echo "$poll"
stop_relay
p99=$(sed -n 's/.* p99 \([0-9.]*\) .*/\1/p' <<<"$poll" | tail -1)

start_relay
echo "== parvelin-relay: GET /v1/inbox back to back, 32 connections, 10 s (3 files waiting)"
out=$("$load" rate --port "$port" --connections 32 --duration 10 --setup-inbox 3)
echo "$out"
stop_relay
bytes=$(sed -n 's/.*body \([0-9]*\) bytes.*/\1/p' <<<"$out")
relay_rate=$(rate_of "$out")

# nginx: same kind of work (one small answer per request on keep-alive connections), its own
# prefix, config, logs and temp folders, no root needed.
mkdir -p "$tmp/nginx/www" "$tmp/nginx/tmp"
head -c "$bytes" /dev/zero | tr '\0' ' ' >"$tmp/nginx/www/inbox.json"
chmod -R a+rX "$tmp"  # workers started by root run as the user named below
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $cores;
user $(id -un) $(id -gn);
daemon off;
pid $tmp/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log /dev/null;  # one line per request, as the relay writes (here to /dev/null too)
  client_body_temp_path $tmp/nginx/tmp/body;
  proxy_temp_path $tmp/nginx/tmp/proxy;
  fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
  scgi_temp_path $tmp/nginx/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 90s;
  sendfile on;
  tcp_nodelay on;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nport;
    root $tmp/nginx/www;
  }
}
EOF
"$nginx" -e stderr -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr" &
pids+=($!)
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nport/inbox.json" -o /dev/null && break
  sleep 0.05
done
echo "== nginx $("$nginx" -v 2>&1 | sed 's/.*nginx\///'): static file of $bytes bytes, 32 connections, 10 s"
nout=$("$load" rate --port "$nport" --connections 32 --duration 10 --path /inbox.json)
echo "$nout"
nginx_rate=$(rate_of "$nout")

echo "== summary"
status=0
awk -v r="$relay_rate" -v n="$nginx_rate" -v p="$p99" 'BEGIN {
  printf "poll p99: %.2f ms (goal: under 50 ms)\n", p
  printf "inbox rate: relay %d/s, nginx %d/s, relay / nginx = %.2f (goal: at least 0.50)\n", r, n, r / n
  exit !(p < 50 && r / n >= 0.5)
}' || status=1
exit $status
