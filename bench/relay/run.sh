#!/usr/bin/env bash
# Relay benchmark: starts parvelin-relay on a free port with a fresh data folder and measures
#  1. DEVICES devices polling their inbox every 5 s plus 100 open pairing waits (sustained
#     polls per second, p99 latency; goal: p99 under 50 ms);
#  2. GET /v1/inbox back to back on 32 keep-alive connections (requests per second), and the
#     same against Debian's nginx-light serving a static file of the same size from a config of
#     its own on a free loopback port (goal: the relay at least half of nginx's rate);
#  3. both loads again against TWO relay instances sharing one PostgreSQL database (a private
#     cluster made here with Debian's initdb/pg_ctl, as "nobody" when run as root, on a free
#     loopback port), the devices, waits and connections dealt out over both (goal: poll p99
#     under 50 ms; the rate is printed beside the single instance's).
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
pgbin=${PV_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL not found: apt-get install postgresql (scripts/setup)" >&2; exit 2; }
tmp=$(mktemp -d)
pids=()
pg_running=0
as_pg=()  # PostgreSQL refuses to run as root: its programs then run as "nobody"
[ "$(id -u)" = 0 ] && as_pg=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ "$pg_running" = 1 ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$tmp/pg/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
cores=$(nproc)

# start_relay [NAME [ARGS...]] starts a relay with the data folder $tmp/NAME; its port in $port.
start_relay() {
  local name=${1:-data}
  shift || true
  rm -rf "$tmp/$name" "$tmp/$name.out"  # an old "listening" line must not name the old port
  "$relay" --listen 127.0.0.1:0 --data "$tmp/$name" --quota 1TiB "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$tmp/$name.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/listening on 127.0.0.1://p' "$tmp/$name.out")
  [ -n "$port" ] || { echo "relay $name did not start: $(cat "$tmp/$name.err")" >&2; exit 2; }
}
stop_relay() { kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rate_of() { sed -n 's/.* = \([0-9]*\) per second.*/\1/p' <<<"$1"; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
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
nport=$(free_port)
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
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'

# Two relay instances over one PostgreSQL database. The cluster keeps PostgreSQL's defaults
# (fsync on) except synchronous_commit=off, the counterpart of the single relay's SQLite in WAL
# mode with synchronous=NORMAL: a commit is safe from a crash of the process, not of the machine.
mkdir -p "$tmp/pg"
chmod 755 "$tmp"
[ "${#as_pg[@]}" -gt 0 ] && chown nobody "$tmp/pg"
"${as_pg[@]}" "$pgbin/initdb" -D "$tmp/pg/data" -U parvelin --auth=trust -E UTF8 --no-locale \
  >"$tmp/pg/initdb.log" 2>&1 || { cat "$tmp/pg/initdb.log" >&2; exit 2; }
pgport=$(free_port)
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $pgport -k $tmp/pg -c synchronous_commit=off" start \
  >/dev/null || { cat "$tmp/pg/server.log" >&2; exit 2; }
pg_running=1
db="postgresql://parvelin@127.0.0.1:$pgport/postgres"
pg_version=$("$pgbin/postgres" --version | sed 's/^[^0-9]*\([0-9.]*\).*/\1/')

start_pair() {
  start_relay pg1 --database "$db"
  port1=$port
  start_relay pg2 --database "$db"
  ports="$port1,$port"
}
stop_pair() { stop_relay; stop_relay; }

start_pair
echo "== two instances over PostgreSQL $pg_version: $devices devices polling every 5 s + 100 pairing waits, $seconds s"
pgpoll=$("$load" poll --port "$ports" --devices "$devices" --waits 100 --interval 5 --duration "$seconds")
echo "$pgpoll"
stop_pair
pg_p99=$(sed -n 's/.* p99 \([0-9.]*\) .*/\1/p' <<<"$pgpoll" | tail -1)

start_pair
echo "== two instances over PostgreSQL: GET /v1/inbox back to back, 32 connections, 10 s (3 files waiting)"
pgout=$("$load" rate --port "$ports" --connections 32 --duration 10 --setup-inbox 3)
echo "$pgout"
stop_pair
pg_rate=$(rate_of "$pgout")

echo "== summary (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
status=0
awk -v r="$relay_rate" -v n="$nginx_rate" -v p="$p99" -v pp="$pg_p99" -v pr="$pg_rate" 'BEGIN {
  printf "poll p99: one relay (SQLite) %.2f ms, two relays (PostgreSQL) %.2f ms (goal: under 50 ms)\n", p, pp
  printf "inbox rate: relay %d/s, nginx %d/s, relay / nginx = %.2f (goal: at least 0.50)\n", r, n, r / n
  printf "inbox rate: two relays (PostgreSQL) %d/s, %.2f of one relay (SQLite)\n", pr, pr / r
  exit !(p < 50 && pp < 50 && r / n >= 0.5)
}' || status=1
exit $status
