#!/usr/bin/env bash
# Relay benchmark: starts parvelin-relay on a free port with a fresh data folder and measures
#  1. DEVICES devices polling their inbox every 5 s plus 100 open pairing waits (sustained
#     polls per second, p99 latency);
#  2. GET /v1/inbox back to back on 32 keep-alive connections (requests per second), and the
#     same against a static file server (python3 http.server, HTTP/1.1) serving a JSON file of
#     the same size.
# Usage: bench/relay/run.sh BUILD_DIR [DEVICES] [SECONDS]
set -euo pipefail
# One host plays every device here: lift the relay's limits per client address.
export PARVELIN_RELAY_REGISTRATIONS_PER_ADDRESS=1000000 PARVELIN_RELAY_CONNECTIONS_PER_ADDRESS=1000000
build=${1:?build dir}
devices=${2:-2000}
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
relay=$build/relay/parvelin-relay
load=$build/bench/relay/relay_load
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

start_relay() {
  rm -rf "$tmp/data"
  "$relay" --listen 127.0.0.1:0 --data "$tmp/data" --quota 1TiB >"$tmp/relay.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$tmp/relay.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/listening on 127.0.0.1://p' "$tmp/relay.out")
}
stop_relay() { kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; }

start_relay
echo "== $devices devices polling every 5 s + 100 pairing waits, $seconds s"
"$load" poll --port "$port" --devices "$devices" --waits 100 --interval 5 --duration "$seconds"
stop_relay

start_relay
echo "== GET /v1/inbox back to back, 32 connections, 10 s (3 files waiting)"
out=$("$load" rate --port "$port" --connections 32 --duration 10 --setup-inbox 3)
echo "$out"
stop_relay
bytes=$(echo "$out" | sed -n 's/.*body \([0-9]*\) bytes.*/\1/p')

mkdir -p "$tmp/www"
head -c "$bytes" /dev/zero | tr '\0' ' ' >"$tmp/www/inbox.json"
python3 "$here/static_server.py" "$tmp/www" 0 >"$tmp/static.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$tmp/static.out" 2>/dev/null && break; sleep 0.05; done
sport=$(sed -n 's/listening on 127.0.0.1://p' "$tmp/static.out")
echo "== static file of $bytes bytes from python3 http.server, 32 connections, 10 s"
"$load" rate --port "$sport" --connections 32 --duration 10 --path /inbox.json
