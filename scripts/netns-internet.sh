#!/usr/bin/env bash
# A small isolated "internet" in network namespaces, for real tunnels that must never touch the
# machine's own network: the real-tunnel test and the namespaced demo use it.
#
#   scripts/netns-internet.sh up DIR [--service]   build it, start its servers, write DIR/env
#   scripts/netns-internet.sh exec DIR CMD…        run CMD in the user namespace (as root)
#   scripts/netns-internet.sh direct-dns DIR block|allow   drop (or let through again) the user's
#                                                  traffic to the direct resolvers
#   scripts/netns-internet.sh down DIR             stop what `up` started and delete the namespaces
#
# Three namespaces joined by veth links (nothing is created in the machine's own namespace):
#
#   user  eth0 198.51.100.2 ── user0 198.51.100.1  ss   inet0 192.0.2.1 ── eth0 192.0.2.2  inet
#         default via .1                           lo: 203.0.113.1 sing-box, Shadowsocks 2022
#                                                      203.0.113.2 ss-server (shadowsocks-libev)
#                                                  routes between its links (the "ISP"), no default
#
#   inet  web servers 192.0.2.80, .81, .82; address echo 192.0.2.10; DNS 192.0.2.53 (UDP and TCP)
#         and the same DNS on every direct resolver the route presets name (below)
#
# IPv6 beside it, so that what leaks over IPv6 shows too: user eth0 2001:db8:51::2/64 (default via
# ::1 in ss), ss inet0 2001:db8:2::1/64, inet eth0 2001:db8:2::2/64 and the web server 2001:db8:2::80.
#   ss    DNS on its own 127.0.0.1:5353 (the resolver a China profile reaches through the tunnel)
#
# The user namespace's only way out is its link to the ss namespace, which routes only between
# its own links: every address the namespaces can reach is one of the above. The TEST-NET ranges
# are used so that sing-box does not count them as private (LAN) addresses. DNS names: web.kivo.test,
# ai.kivo.test, dev.kivo.test (each with every name below it) → .80; local.kivo.test → .81;
# home.kivo.test → .82; echo.kivo.test → .10; every other name NXDOMAIN. resolv.conf in the user
# and ss namespaces names 192.0.2.53.
#
# The direct resolvers: every `dns_direct` of the route presets (ui/, resources/ and the tunnel
# test's own; 1.1.1.1 for most locales, 223.5.5.5 for China) and the builder's default 1.1.1.1 are
# read at each `up` and answered by the same DNS server in inet (UDP and TCP), the ss namespace
# routing each to it, so that Smart and Selective resolve as on a real network and a new locale's
# resolver is there at once. A preset whose resolver the namespaces cannot be (DNS over TLS or
# HTTPS, a host name, one of their own addresses) stops `up` with the reason.
# KIVO_NET_BLOCK_DIRECT_DNS=1 makes `up` build a network that drops the user's traffic to them
# (the ss namespace's forward chain; the servers' own look-ups are untouched), as `direct-dns
# DIR block` does later; DIR/env lists them as KIVO_NET_DIRECT_DNS.
#
# `exec` runs a program in the user namespace with a private /dev/net/tun that every user may open
# (Debian's own mode; some machines and containers keep theirs root-only), so that sing-box run
# as an ordinary user by kivo-vpn-helper can create its TUN device there. With --service the
# VPN-service stand-in runs on the user namespace's 127.0.0.1:8787, handing out the sing-box
# server. DIR holds the names (DIR/env, readable by root only: it holds the keys) and the servers'
# logs (readable by all: tests running as an ordinary user read them). Needs root, iproute2, node,
# ss-server and the fetched sing-box.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
singbox="${KIVO_SING_BOX:-$root/app/binaries/sing-box-x86_64-unknown-linux-gnu}"
service_main="$root/tools/service/dist/src/main.js"

usage() {
  sed -n '5,9p' "$0" | sed 's/^#   //' >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd="$1"
dir="$2"
shift 2

# --- down ----------------------------------------------------------------------------------------

down() {
  [ -f "$dir/env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/env"
  local pid ns
  if [ -f "$dir/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
  fi
  # Whatever else still runs inside (a helper or sing-box a failed test left) ends with them.
  for ns in "$KIVO_NET_USER_NS" "$KIVO_NET_SS_NS" "$KIVO_NET_INET_NS"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "$KIVO_NET_USER_NS" "$KIVO_NET_SS_NS" "$KIVO_NET_INET_NS"; do
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$dir/pids" "$dir"/*.pid
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi

# --- direct-dns ----------------------------------------------------------------------------------

# direct_dns block|allow: the ss namespace (the user's ISP) drops what the user sends to the
# direct resolvers, or lets it through again. Its own traffic (the Shadowsocks servers') passes.
direct_dns() {
  local ns="$KIVO_NET_SS_NS" a v4="" v6=""
  ip netns exec "$ns" nft delete table inet kivo_net_block 2>/dev/null || true
  [ "$1" = block ] || return 0
  for a in $KIVO_NET_DIRECT_DNS; do
    case "$a" in *:*) v6="$v6${v6:+, }$a" ;; *) v4="$v4${v4:+, }$a" ;; esac
  done
  {
    echo "table inet kivo_net_block {"
    echo "  chain forward {"
    echo "    type filter hook forward priority 0; policy accept;"
    [ -z "$v4" ] || echo "    ip daddr { $v4 } drop"
    [ -z "$v6" ] || echo "    ip6 daddr { $v6 } drop"
    echo "  }"
    echo "}"
  } | ip netns exec "$ns" nft -f -
}

if [ "$cmd" = direct-dns ]; then
  case "$#:${1:-}" in 1:block | 1:allow) ;; *) usage ;; esac
  # shellcheck disable=SC1091
  . "$dir/env"
  direct_dns "$1"
  exit 0
fi

if [ "$cmd" = exec ]; then
  [ $# -ge 1 ] || usage
  # shellcheck disable=SC1091
  . "$dir/env"
  # The mount namespace of `ip netns exec` is the command's own; the extra one keeps the
  # /dev/net mount private even where / is shared.
  # shellcheck disable=SC2016
  exec ip netns exec "$KIVO_NET_USER_NS" unshare --mount --propagation private -- sh -c '
    if [ "$(stat -c %a /dev/net/tun 2>/dev/null)" != 666 ]; then
      mount -t tmpfs -o mode=0755,size=64k kivo-net /dev/net && mknod -m 0666 /dev/net/tun c 10 200 || exit 1
    fi
    exec "$@"' sh "$@"
fi
[ "$cmd" = up ] || usage

with_service=0
for a in "$@"; do
  case "$a" in
    --service) with_service=1 ;;
    *) usage ;;
  esac
done

[ "$(id -u)" -eq 0 ] || { echo "netns-internet: needs root" >&2; exit 1; }
[ -x "$singbox" ] || { echo "netns-internet: $singbox is missing (run make sing-box)" >&2; exit 1; }
[ -f "$service_main" ] || { echo "netns-internet: $service_main is missing (run make service)" >&2; exit 1; }
command -v ss-server >/dev/null || { echo "netns-internet: ss-server is missing (scripts/install-deps.sh)" >&2; exit 1; }

# The direct resolvers of the route presets, one "ADDRESS PORT" a line.
resolvers="$(node - "$root/ui/route-preset" "$root/resources/route-preset" "$root/tests/tunnel/route-preset" <<'JS'
const fs = require("fs");
const net = require("net");
process.on("uncaughtException", (e) => {
  console.error(`netns-internet: ${e.message}`);
  process.exit(1);
});
// The builder's default for a profile without one, and its bootstrap resolver.
const named = new Set(["1.1.1.1"]);
for (const dir of process.argv.slice(2)) {
  let locales;
  try {
    locales = JSON.parse(fs.readFileSync(`${dir}/locales.json`, "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") continue;
    throw new Error(`${dir}/locales.json: ${e.message}`);
  }
  for (const p of Object.values(locales.profiles ?? {})) if (typeof p.dns_direct === "string") named.add(p.dns_direct.trim());
}
// Addresses the namespaces use themselves, which a resolver may not take.
const taken = /^(198\.51\.100\.|203\.0\.113\.|192\.0\.2\.(1|2|10|80|81|82)$|2001:db8:(51|2)::)/i;
const out = new Set();
for (const value of named) {
  if (value === "local") continue; // the system's own resolver
  const rest = value.replace(/^(udp|tcp):\/\//i, "");
  let host = rest, port = 53, m;
  if ((m = /^\[([^\]]+)\](?::(\d+))?$/.exec(rest))) [host, port] = [m[1], Number(m[2] ?? 53)];
  else if (!net.isIP(rest) && (m = /^([^:]+):(\d+)$/.exec(rest))) [host, port] = [m[1], Number(m[2])];
  if (/^[a-z0-9]+:\/\//i.test(rest) || !net.isIP(host) || !(port > 0 && port < 65536))
    throw new Error(`the route presets name the direct resolver "${value}", which the namespace internet cannot answer as (plain UDP and TCP on an IP address only)`);
  if (taken.test(host) && host !== "192.0.2.53")
    throw new Error(`the route presets name the direct resolver "${value}", an address the namespace internet uses for something else`);
  out.add(`${host.toLowerCase()} ${port}`);
}
console.log([...out].join("\n"));
JS
)" || exit 1
direct_dns_addrs="$(echo "$resolvers" | awk '{print $1}' | sort -u | tr '\n' ' ' | sed 's/ $//')"

umask 022
mkdir -p "$dir"
chmod 0711 "$dir"
dir="$(cd "$dir" && pwd)"

# Names of the run and of the process that takes them down again (KIVO_NET_OWNER, by default
# the caller), so runs side by side never meet and a later run can sweep what a dead one left
# (tests/support/test-run.sh). Interface names are fixed: each lives in a namespace of its own.
owner="${KIVO_NET_OWNER:-$PPID}"
run="${KIVO_RUN_ID:-$owner}"
[[ "$run" =~ ^[a-z0-9]{1,12}$ ]] || run="$owner"
id="kivo-run-$run-$owner"
user_ns="${id}-user"
ss_ns="${id}-ss"
inet_ns="${id}-inet"

b64key() { head -c "$1" /dev/urandom | base64; }
ss_server_key="$(b64key 16)"
libev_server_password="$(b64key 12)"
libev_user_password="$(b64key 12)"

(umask 077 && : >"$dir/env")
cat >"$dir/env" <<EOF
KIVO_NET_USER_NS=$user_ns
KIVO_NET_SS_NS=$ss_ns
KIVO_NET_INET_NS=$inet_ns
KIVO_NET_USER_LINK=eth0
KIVO_NET_USER_ADDR=198.51.100.2
KIVO_NET_GATEWAY=198.51.100.1
KIVO_NET_SS_ADDR=203.0.113.1
KIVO_NET_SS_PORT=8388
KIVO_NET_SS_METHOD=2022-blake3-aes-128-gcm
KIVO_NET_SS_SERVER_KEY=$ss_server_key
KIVO_NET_LIBEV_ADDR=203.0.113.2
KIVO_NET_LIBEV_PORT=8389
KIVO_NET_LIBEV_METHOD=aes-256-gcm
KIVO_NET_LIBEV_SERVER_PASSWORD=$libev_server_password
KIVO_NET_LIBEV_USER_PASSWORD=$libev_user_password
KIVO_NET_DNS_ADDR=192.0.2.53
KIVO_NET_ECHO_ADDR=192.0.2.10
KIVO_NET_WEB_ADDR=192.0.2.80
KIVO_NET_LOCAL_WEB_ADDR=192.0.2.81
KIVO_NET_HOME_WEB_ADDR=192.0.2.82
KIVO_NET_USER6_ADDR=2001:db8:51::2
KIVO_NET_WEB6_ADDR=2001:db8:2::80
KIVO_NET_SERVICE_URL=http://127.0.0.1:8787
KIVO_NET_DIRECT_DNS="$direct_dns_addrs"
KIVO_NET_DIR=$dir
EOF
: >"$dir/pids"

# From here on a failure takes down what was built so far.
trap 'down' ERR

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# --- namespaces and links ------------------------------------------------------------------------

for ns in "$user_ns" "$ss_ns" "$inet_ns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  mkdir -p "/etc/netns/$ns"
done
# Both ends are created inside their namespaces.
ip -n "$user_ns" link add eth0 type veth peer name user0 netns "$ss_ns"
ip -n "$inet_ns" link add eth0 type veth peer name inet0 netns "$ss_ns"

ip -n "$user_ns" addr add 198.51.100.2/24 dev eth0
ip -n "$user_ns" link set eth0 up
ip -n "$user_ns" route add default via 198.51.100.1

ip -n "$ss_ns" addr add 198.51.100.1/24 dev user0
ip -n "$ss_ns" addr add 192.0.2.1/24 dev inet0
ip -n "$ss_ns" addr add 203.0.113.1/32 dev lo
ip -n "$ss_ns" addr add 203.0.113.2/32 dev lo
ip -n "$ss_ns" link set user0 up
ip -n "$ss_ns" link set inet0 up
in_ns "$ss_ns" sysctl -qw net.ipv4.ip_forward=1

for a in 192.0.2.2/24 192.0.2.10/32 192.0.2.53/32 192.0.2.80/32 192.0.2.81/32 192.0.2.82/32; do
  ip -n "$inet_ns" addr add "$a" dev eth0
done
ip -n "$inet_ns" link set eth0 up
ip -n "$inet_ns" route add default via 192.0.2.1

# IPv6, without duplicate address detection (no one else is on these links) so it is usable at once.
ip -n "$user_ns" -6 addr add 2001:db8:51::2/64 dev eth0 nodad
ip -n "$user_ns" -6 route add default via 2001:db8:51::1
ip -n "$ss_ns" -6 addr add 2001:db8:51::1/64 dev user0 nodad
ip -n "$ss_ns" -6 addr add 2001:db8:2::1/64 dev inet0 nodad
in_ns "$ss_ns" sysctl -qw net.ipv6.conf.all.forwarding=1
ip -n "$inet_ns" -6 addr add 2001:db8:2::2/64 dev eth0 nodad
ip -n "$inet_ns" -6 addr add 2001:db8:2::80/128 dev eth0 nodad
ip -n "$inet_ns" -6 route add default via 2001:db8:2::1

# The direct resolvers: addresses of inet, each routed there by the "ISP".
dns_listen=()
while read -r addr port; do
  [ -n "$addr" ] || continue
  [ "$addr:$port" = 192.0.2.53:53 ] || dns_listen+=(--dns "$addr:$port")
  [ "$addr" != 192.0.2.53 ] || continue
  case "$addr" in
    *:*) ip -n "$inet_ns" -6 addr add "$addr/128" dev eth0 nodad 2>/dev/null || true
         ip -n "$ss_ns" -6 route replace "$addr/128" via 2001:db8:2::2 dev inet0 ;;
    *)   ip -n "$inet_ns" addr add "$addr/32" dev eth0 2>/dev/null || true
         ip -n "$ss_ns" route replace "$addr/32" via 192.0.2.2 dev inet0 ;;
  esac
done <<<"$resolvers"

# Name lookups of programs in the user and ss namespaces go to the test DNS server only.
for ns in "$user_ns" "$ss_ns"; do
  printf 'nameserver 192.0.2.53\noptions timeout:1 attempts:3\n' >"/etc/netns/$ns/resolv.conf"
  printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
done

# --- servers -------------------------------------------------------------------------------------

# start NS NAME READY_TEXT COMMAND…: runs COMMAND in NS with its output in DIR/NAME.log (its
# process id in DIR/NAME.pid) and waits until READY_TEXT shows there (empty: until the process
# is up for a moment).
start() {
  local ns="$1" name="$2" ready="$3"
  shift 3
  ip netns exec "$ns" "$@" </dev/null >"$dir/$name.log" 2>&1 &
  local pid=$!
  echo "$pid" >>"$dir/pids"
  echo "$pid" >"$dir/$name.pid"
  local _
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "netns-internet: $name exited: $(cat "$dir/$name.log")" >&2
      return 1
    fi
    if [ -n "$ready" ] && grep -q "$ready" "$dir/$name.log"; then return 0; fi
    sleep 0.1
  done
  [ -z "$ready" ] && return 0
  echo "netns-internet: $name did not start: $(cat "$dir/$name.log")" >&2
  return 1
}

hosts="$root/scripts/netns-hosts.mjs"
start "$inet_ns" hosts ready node "$hosts" --log "$dir/hosts.jsonl" \
  --web 192.0.2.80 --web 192.0.2.81 --web 192.0.2.82 --web 2001:db8:2::80 --echo 192.0.2.10 --dns 192.0.2.53:53 \
  "${dns_listen[@]}" --zone web.kivo.test=192.0.2.80 --zone ai.kivo.test=192.0.2.80 --zone dev.kivo.test=192.0.2.80 \
  --zone local.kivo.test=192.0.2.81 --zone home.kivo.test=192.0.2.82 --zone echo.kivo.test=192.0.2.10
start "$ss_ns" ss-dns ready node "$hosts" --log "$dir/ss-dns.jsonl" --dns 127.0.0.1:5353 \
  --zone web.kivo.test=192.0.2.80 --zone ai.kivo.test=192.0.2.80 --zone dev.kivo.test=192.0.2.80 \
  --zone local.kivo.test=192.0.2.81 --zone home.kivo.test=192.0.2.82 --zone echo.kivo.test=192.0.2.10

# The Shadowsocks 2022 server: the service stand-in's own inbound for its keys, its connections
# out leaving from the address the clients connect to.
service_env=(
  KIVO_SERVICE_PORT=8787 KIVO_SERVICE_DATA_FILE="$dir/service.json"
  KIVO_SERVICE_SS_HOST=203.0.113.1 KIVO_SERVICE_SS_PORT=8388 KIVO_SERVICE_SS_METHOD=2022-blake3-aes-128-gcm
  KIVO_SERVICE_SS_SERVER_KEY="$ss_server_key" KIVO_SERVICE_VPN_DNS=192.0.2.53
)
(umask 077 && : >"$dir/ss-keys.json" && : >"$dir/sing-box-server.json" && : >"$dir/ss-server.json")
env "${service_env[@]}" node "$service_main" keys >"$dir/ss-keys.json"
node -e '
  const fs = require("fs");
  const keys = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  const config = {
    log: { level: "info", timestamp: true },
    dns: { servers: [{ type: "udp", tag: "test-dns", server: "192.0.2.53" }] },
    inbounds: [keys.singBoxInbound],
    outbounds: [{ type: "direct", tag: "out", inet4_bind_address: keys.server }],
    route: { default_domain_resolver: { server: "test-dns" } },
  };
  fs.writeFileSync(process.argv[2], JSON.stringify(config, null, 2));
' "$dir/ss-keys.json" "$dir/sing-box-server.json"
start "$ss_ns" sing-box-server "sing-box started" "$singbox" run -c "$dir/sing-box-server.json" --disable-color

# The classic-AEAD peer, an independent implementation. Its password is the two halves the
# configuration builder joins with a colon.
cat >"$dir/ss-server.json" <<EOF
{"server": "203.0.113.2", "server_port": 8389, "method": "aes-256-gcm",
 "password": "$libev_server_password:$libev_user_password", "timeout": 60}
EOF
start "$ss_ns" ss-server "listening at" ss-server -c "$dir/ss-server.json" -b 203.0.113.2 -d 192.0.2.53 --no-delay -v

if [ "$with_service" -eq 1 ]; then
  start "$user_ns" service "stand-in on" env "${service_env[@]}" node "$service_main"
fi

if [ "${KIVO_NET_BLOCK_DIRECT_DNS:-}" = 1 ]; then
  KIVO_NET_SS_NS="$ss_ns" KIVO_NET_DIRECT_DNS="$direct_dns_addrs" direct_dns block
  echo "netns-internet: the user's traffic to the direct resolvers ($direct_dns_addrs) is dropped"
fi

trap - ERR
echo "netns-internet: up (namespaces $user_ns, $ss_ns, $inet_ns; state in $dir)"
