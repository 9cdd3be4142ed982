# shellcheck shell=bash
# The real kivo-desktop as a user runs it, for the window test and scripts/bench-app.sh (source
# this file). A script using it runs in three stages, each a fresh run of the same script:
#
#   outer  (root)       kivo_window_enter: a work folder, then the script again in private mount
#                       and network namespaces, so the run touches neither the machine's files nor
#                       its network: loopback is the only interface, the service stand-in gets its
#                       port whatever runs outside, and the exit-address lookup reaches nothing.
#   root   (root, ns)   kivo_window_prepare: a test user of this run with an empty home, the
#                       sing-box stand-in where the app looks for sing-box, a link standing for
#                       its TUN and the resolv.conf the helper keeps, the resolvectl and ip
#                       stand-ins (recording any call the app must not make), and the VPN-service
#                       stand-in; kivo_window_stage copies the app and the scripts where the user
#                       reaches them, wherever the checkout lies. kivo_start_helper (helper.sh)
#                       starts the real helper; kivo_window_gui runs the GUI stage.
#   gui    (test user)  in a desktop session of its own (window_session.sh: X11 with a real panel
#                       and notification daemon, or a headless Wayland compositor with a real bar
#                       and daemon, named by KIVO_WINDOW_SESSION) with its own session bus:
#                       kivo_window_desktop starts the display server and window manager and a
#                       Secret Service, kivo_window_start_app the app with a page script
#                       (window_drive.js) that signs in and connects as a user would.
#
# KIVO_WINDOW_STAGE names the stage, KIVO_WINDOW_WORK the work folder (root-owned, 0755);
# $KIVO_WINDOW_WORK/gui belongs to the test user and holds the app's log and the GUI stage's files,
# $KIVO_WINDOW_WORK/stage the copies the GUI stage runs (KIVO_WINDOW_APP is the app's).

# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/helper.sh"
# shellcheck source-path=SCRIPTDIR source=window_session.sh
. "$(dirname "${BASH_SOURCE[0]}")/window_session.sh"

KIVO_WINDOW_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The DNS the test user's network "had" before Kivo touched it, and the link that carries it.
KIVO_WINDOW_LINK=eth0
KIVO_WINDOW_DNS=192.0.2.53
KIVO_WINDOW_KEYRING_PASSWORD=kivo-window-keyring

# kivo_window_enter SCRIPT ARGS…: in the outer stage, runs SCRIPT again in private namespaces
# (root stage), removes the work folder and exits with its status; in later stages returns.
kivo_window_enter() {
  local script="$1"; shift
  [ -z "${KIVO_WINDOW_STAGE:-}" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: runs the helper as root and the app as the test user (run as root)"
    exit 77
  fi
  if ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: needs private mount and network namespaces"
    exit 77
  fi
  case "$KIVO_WINDOW_SESSION" in
    x11 | wayland) ;;
    *) echo "KIVO_WINDOW_SESSION is x11 or wayland, not $KIVO_WINDOW_SESSION"; exit 1 ;;
  esac
  local tool
  for tool in $(kivo_window_session_tools); do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
  done
  local work status=0
  work="$(kivo_run_dir window)"
  KIVO_WINDOW_STAGE=root KIVO_WINDOW_WORK="$work" unshare --mount --net --propagation private \
    bash "$script" "$@" || status=$?
  # WebKit's helper processes may still be finishing their writes when the program has exited.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
  exit "$status"
}

# kivo_window_prepare SOURCE_DIR STUB DIST: the root stage's set-up (see the top of this file),
# DIST being the interface build embedded in the app. Status 77: the set-up cannot apply.
# Sets KIVO_WINDOW_HOME (the test user's home) and KIVO_WINDOW_SERVICE_PID.
kivo_window_prepare() {
  local src="$1" stub="$2" dist="$3" work="$KIVO_WINDOW_WORK"
  ip link set lo up
  KIVO_WINDOW_HOME="$work/home"
  kivo_ensure_test_user "$KIVO_WINDOW_HOME" || return 1
  install -d -o "$KIVO_TEST_USER" -g "$KIVO_TEST_USER" -m 0755 "$KIVO_WINDOW_HOME"
  install -d -o "$KIVO_TEST_USER" -g "$KIVO_TEST_USER" -m 0700 "$work/gui" "$work/run"

  # The app looks for sing-box in /usr/lib/kivo when that exists, then in the checkout's
  # app/binaries (which holds the real sing-box), then on PATH. A root-owned folder holding only
  # the stand-in is mounted over both and is on the GUI stage's PATH (for a checkout the user
  # cannot reach), so the real one can never be picked.
  kivo_install_trusted "$stub" "$work/trusted" sing-box binaries >/dev/null
  mount --bind "$work/trusted/binaries" "$src/app/binaries"
  [ ! -d /usr/lib/kivo ] || mount --bind "$work/trusted/binaries" /usr/lib/kivo
  local found
  found="$(find "$src/app/binaries" -mindepth 1)"
  [ "$found" = "$src/app/binaries/sing-box" ] || { echo "the stand-in is not alone in $src/app/binaries: $found"; return 1; }

  # The helper sets the system DNS once the tunnel's link is up: the stand-in brings up its TUN
  # device with the TUN inbound's address, as sing-box does (only a link that appears after the
  # start is the tunnel's), and the resolv.conf it keeps is $work/resolv.conf. The app must run no
  # DNS tool: the stand-ins record any call.
  kivo_stub_knobs "$work/trusted/binaries/sing-box" KIVO_STUB_MAKE_TUN=tun0
  # A private /dev/net/tun that every user may open (Debian's own mode; this mount namespace is
  # the test's), where the machine keeps its own root-only.
  if [ "$(stat -c %a /dev/net/tun 2>/dev/null)" != 666 ]; then
    mount -t tmpfs -o mode=0755,size=64k kivo-net /dev/net && mknod -m 0666 /dev/net/tun c 10 200 ||
      { echo "no /dev/net/tun for the test user"; return 1; }
  fi
  printf 'nameserver %s\n' "$KIVO_WINDOW_DNS" > "$work/resolv.conf"
  install -d -m 0755 "$work/fake-bin" "$work/fake-bin/lib"
  install -m 0755 "$src/tools/fake-bin/resolvectl" "$src/tools/fake-bin/ip" "$work/fake-bin/"
  install -m 0644 "$src/tools/fake-bin/lib/fake-common.sh" "$work/fake-bin/lib/"
  install -d -o "$KIVO_TEST_USER" -g "$KIVO_TEST_USER" -m 0755 "$work/dns" "$work/dns/resolved"
  printf '2 %s\n' "$KIVO_WINDOW_LINK" > "$work/dns/links"
  printf 'default via 192.0.2.1 dev %s proto dhcp src 192.0.2.23 metric 100\n' "$KIVO_WINDOW_LINK" > "$work/dns/ip-route-default"
  printf '%s\n' "$KIVO_WINDOW_DNS" > "$work/dns/resolved/$KIVO_WINDOW_LINK"
  chown -R "$KIVO_TEST_USER:$KIVO_TEST_USER" "$work/dns"

  # The VPN-service stand-in on the port the embedded interface calls.
  local port status=0
  port="$(kivo_window_api_port "$dist")" || status=$?
  [ "$status" = 0 ] || { echo "$port"; return "$status"; }
  install -d -m 0700 "$work/service"
  node "$src/tools/service/dist/src/main.js" --port "$port" --data-file "$work/service/service.json" \
    > "$work/service/log" 2>&1 &
  KIVO_WINDOW_SERVICE_PID=$!
  local _
  for _ in $(seq 1 100); do
    grep -qs "service stand-in on" "$work/service/log" && return 0
    kill -0 "$KIVO_WINDOW_SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service stand-in did not start: $(cat "$work/service/log")"
  return 1
}

# kivo_window_stage SOURCE_DIR SCRIPT APP: copies the app, the test scripts (tests/desktop,
# tests/support) and SCRIPT (at its place in the checkout) to $KIVO_WINDOW_WORK/stage, which the
# test user reaches wherever the checkout lies; sets KIVO_WINDOW_APP and KIVO_WINDOW_SCRIPT.
kivo_window_stage() {
  local src="$1" script="$2" app="$3" stage="$KIVO_WINDOW_WORK/stage"
  local rel="${script#"$src"/}"
  install -d -m 0755 "$stage/tests" "$stage/$(dirname "$rel")"
  cp -R "$src/tests/desktop" "$src/tests/support" "$stage/tests/"
  install -m 0755 "$script" "$stage/$rel"
  install -m 0755 "$app" "$stage/kivo-desktop"
  chown -R root:root "$stage"
  chmod -R a+rX,go-w "$stage"
  KIVO_WINDOW_APP="$stage/kivo-desktop"
  KIVO_WINDOW_SCRIPT="$stage/$rel"
  kivo_as_test_user test -x "$KIVO_WINDOW_APP" -a -r "$KIVO_WINDOW_SCRIPT" ||
    { echo "the test user cannot reach the staged copies in $stage"; return 1; }
}

# The loopback port of the service API the interface build calls (its VITE_API_BASE_URL); status
# 77 for a release build, which calls the public API and so cannot be run against the stand-in.
kivo_window_api_port() {
  local urls
  urls="$(grep -ohE 'http://127\.0\.0\.1:[0-9]+' "$1"/assets/*.js | sort -u)"
  if [ -z "$urls" ]; then
    echo "SKIP: the interface build in $1 calls the public service API (a release build)"
    return 77
  fi
  if [ "$(printf '%s\n' "$urls" | grep -c .)" != 1 ]; then
    echo "the interface build in $1 calls more than one loopback service: $urls" >&2
    return 1
  fi
  echo "${urls##*:}"
}

# Stops what the root stage started: the helper's sing-box first (it belongs to the session the
# test left), then the helper and the service stand-in.
kivo_window_cleanup() {
  if [ -n "${KIVO_HELPER_PID:-}" ]; then
    pkill -KILL -P "$KIVO_HELPER_PID" 2>/dev/null || true
    kivo_stop_helper
  fi
  if [ -n "${KIVO_WINDOW_SERVICE_PID:-}" ]; then
    kill "$KIVO_WINDOW_SERVICE_PID" 2>/dev/null || true
    wait "$KIVO_WINDOW_SERVICE_PID" 2>/dev/null || true
    KIVO_WINDOW_SERVICE_PID=
  fi
  kivo_remove_test_user
}

# kivo_window_gui ARGS…: runs the staged script's GUI stage as the test user in the session's
# display server with a session bus of its own, with the stand-in tools first on PATH and the
# helper's socket (and KIVO_WINDOW_APP_ENV, KIVO_WINDOW_SCALE); returns its status.
kivo_window_gui() {
  local work="$KIVO_WINDOW_WORK"
  [ -e "$work/stage/bus/session-bus.conf" ] || kivo_window_bus_config "$work/stage/bus"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  setpriv --reuid="$KIVO_TEST_USER" --regid="$KIVO_TEST_USER" --init-groups env -i \
    HOME="$KIVO_WINDOW_HOME" USER="$KIVO_TEST_USER" LOGNAME="$KIVO_TEST_USER" LANG=C.UTF-8 \
    PATH="$work/fake-bin:$work/trusted/binaries:/usr/local/bin:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" \
    KIVO_HELPER_SOCKET="$KIVO_HELPER_SOCKET" KIVO_FAKE_STATE="$work/dns" KIVO_FAKE_LOG="$work/dns/calls.log" \
    KIVO_WINDOW_STAGE=gui KIVO_WINDOW_WORK="$work" KIVO_WINDOW_HELPER_PID="$KIVO_HELPER_PID" \
    KIVO_WINDOW_APP="$KIVO_WINDOW_APP" KIVO_WINDOW_APP_ENV="${KIVO_WINDOW_APP_ENV:-}" \
    KIVO_WINDOW_SESSION="$KIVO_WINDOW_SESSION" KIVO_WINDOW_SCALE="${KIVO_WINDOW_SCALE:-1}" \
    KIVO_XVFB_SCREEN="${KIVO_XVFB_SCREEN:-1280x800x24}" \
    bash -c '. "$1/tests/desktop/window_session.sh"; shift; kivo_window_session_run "$@"' session "$work/stage" \
    bash "$KIVO_WINDOW_SCRIPT" "$@"
}

# kivo_window_leftovers: what the GUI stage left of its session (root stage, after it): the test
# user's processes and the sockets in its runtime folder, one a line; nothing when it ended clean.
kivo_window_leftovers() {
  local _
  for _ in $(seq 1 50); do pgrep -u "$KIVO_TEST_USER" > /dev/null || break; sleep 0.1; done
  pgrep -a -u "$KIVO_TEST_USER"
  find "$KIVO_WINDOW_WORK/run" -type s 2>/dev/null
}

# The GUI stage's desktop: the session's display server and window manager (so the window can be
# closed as a user does) and an unlocked login keyring (the app keeps its tokens in the Secret
# Service). Stopped on exit, with the panel, the notification daemon and the launcher.
kivo_window_desktop() {
  trap kivo_window_desktop_stop EXIT
  kivo_window_session_start || return 1
  kivo_window_start_keyring unlocked
}

# kivo_window_start_keyring unlocked|locked: gnome-keyring's Secret Service, its login keyring
# unlocked with the test's password, or left locked (no prompt can unlock it: no prompter runs).
kivo_window_start_keyring() {
  local gui="$KIVO_WINDOW_WORK/gui"
  if [ "$1" = unlocked ]; then
    printf '%s' "$KIVO_WINDOW_KEYRING_PASSWORD" |
      gnome-keyring-daemon --foreground --unlock --components=secrets > "$gui/keyring.log" 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets > "$gui/keyring.log" 2>&1 &
  fi
  kivo_window_keyring=$!
  kivo_window_bus_wait org.freedesktop.secrets 10 && return 0
  echo "no Secret Service on the session bus: $(cat "$gui/keyring.log")"
  return 1
}

kivo_window_stop_keyring() {
  [ -n "${kivo_window_keyring:-}" ] || return 0
  kill "$kivo_window_keyring" 2>/dev/null
  wait "$kivo_window_keyring" 2>/dev/null
  kivo_window_keyring=
  local _
  for _ in $(seq 1 50); do kivo_window_bus_has org.freedesktop.secrets || return 0; sleep 0.1; done
  return 1
}

kivo_window_desktop_stop() {
  if [ -n "${KIVO_APP_PID:-}" ] && kill -0 "$KIVO_APP_PID" 2>/dev/null; then
    kill -KILL "$KIVO_APP_PID" 2>/dev/null || true
    wait "$KIVO_APP_PID" 2>/dev/null || true
  fi
  kivo_window_launcher_end
  local pids=() pid
  for pid in "${KIVO_WINDOW_HOST_PID:-}" "${KIVO_WINDOW_NOTIFIER_PID:-}" "${kivo_window_keyring:-}"; do
    [ -z "$pid" ] || pids+=("$pid")
  done
  [ ${#pids[@]} -eq 0 ] || { kill "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; }
  # The display server last: its clients end with it.
  if [ ${#KIVO_WINDOW_DISPLAY_PIDS[@]} -gt 0 ]; then
    kill "${KIVO_WINDOW_DISPLAY_PIDS[@]}" 2>/dev/null
    wait "${KIVO_WINDOW_DISPLAY_PIDS[@]}" 2>/dev/null
  fi
  true
}

# kivo_window_start_app NAME JSON [ARG…]: starts the staged app (with the ARGs) with
# window_drive.js told JSON (see the top of that file) and the environment words of
# KIVO_WINDOW_APP_ENV (NAME=VALUE …); sets KIVO_APP_PID and KIVO_APP_LOG (standard output and
# error together).
kivo_window_start_app() {
  local bin="$KIVO_WINDOW_APP" name="$1" settings="$2" gui="$KIVO_WINDOW_WORK/gui"
  shift 2
  { echo "const kivoWindow = $settings;"; cat "$KIVO_WINDOW_HERE/window_drive.js"; } > "$gui/drive-$name.js"
  KIVO_APP_LOG="$gui/app-$name.log"
  local session_env=()
  [ "$KIVO_WINDOW_SESSION" = x11 ] || session_env=(GDK_BACKEND=wayland)
  # shellcheck disable=SC2086  # KIVO_WINDOW_APP_ENV is a list of NAME=VALUE words
  env "${session_env[@]}" ${KIVO_WINDOW_APP_ENV:-} KIVO_TRACE=1 KIVO_TEST_SCRIPT="$gui/drive-$name.js" "$bin" "$@" > "$KIVO_APP_LOG" 2>&1 &
  KIVO_APP_PID=$!
}

# kivo_window_wait_line TEXT [SECONDS]: waits until the app's log has a line containing TEXT;
# fails early when the page script failed or the app ended.
kivo_window_wait_line() {
  local text="$1" tenths=$((${2:-30} * 10)) _
  for _ in $(seq 1 "$tenths"); do
    grep -qsF -- "$text" "$KIVO_APP_LOG" && return 0
    grep -qs "kivo-window failed" "$KIVO_APP_LOG" && return 1
    kill -0 "$KIVO_APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Counts the app log's lines containing TEXT.
kivo_window_count() { grep -cF -- "$1" "$KIVO_APP_LOG" || true; }

# kivo_window_wait_count TEXT COUNT [SECONDS]: waits until the app's log has COUNT lines containing TEXT.
kivo_window_wait_count() {
  local tenths=$((${3:-10} * 10)) _
  for _ in $(seq 1 "$tenths"); do
    [ "$(kivo_window_count "$1")" -ge "$2" ] && return 0
    kill -0 "$KIVO_APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# kivo_window_wait_state STATE [SECONDS]: waits until the window is in STATE.
kivo_window_wait_state() {
  local tenths=$((${2:-5} * 10)) _
  for _ in $(seq 1 "$tenths"); do
    [ "$(kivo_window_state)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Starts the session's panel (a desktop with a tray: its tray owns the StatusNotifier watcher)
# and waits until it hosts and the app has noticed.
kivo_window_start_tray_host() {
  local before
  before="$(kivo_window_count "tray host present")"
  kivo_window_start_tray_host_only || return 1
  kivo_window_wait_count "tray host present" $((before + 1)) 10
}

# Ends the panel and waits until the app has noticed.
kivo_window_stop_tray_host() {
  local before
  before="$(kivo_window_count "tray host absent")"
  kivo_window_stop_tray_host_only
  kivo_window_wait_count "tray host absent" $((before + 1)) 10
}

# kivo_window_start_again BINARY: starts the app a second time as a user does from the session's
# launcher (kivo_window_launch), and waits for that start to end; its status, or 124 when it did
# not end within 20 s. Its output goes to $KIVO_WINDOW_WORK/gui/second.log.
kivo_window_start_again() { kivo_window_launch "$1" "$KIVO_WINDOW_WORK/gui/second.log"; }

# kivo_window_tray_choose LABEL: chooses the tray menu item with that label, as the tray host
# does when the user clicks it: on the item the host's watcher lists, through its menu.
kivo_window_tray_choose() {
  local item bus menu id
  item="$(kivo_window_tray_item)"
  [ -n "$item" ] || { echo "the tray host lists no item" >&2; return 1; }
  bus="${item%%/*}"
  menu="$(kivo_window_tray_menu_path "$bus" "/${item#*/}")"
  id="$(gdbus call --session --dest "$bus" --object-path "$menu" \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    python3 -c 'import re, sys
m = re.search(r"\((\d+), \{[^{}]*.label.: <.%s.>" % re.escape(sys.argv[1]), sys.stdin.read())
print(m.group(1) if m else "")' "$1")" || true
  [ -n "$id" ] || { echo "the tray menu has no item \"$1\"" >&2; return 1; }
  gdbus call --session --dest "$bus" --object-path "$menu" --method com.canonical.dbusmenu.Event \
    "$id" clicked '<int32 0>' 0 > /dev/null
}

# kivo_window_tray_menu_path BUS PATH: the object path of the item's menu (its Menu property).
kivo_window_tray_menu_path() {
  gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem Menu | grep -oE "'/[^']*'" | tr -d "'"
}

# The item the tray host's watcher lists ("bus/path"), as the host finds it.
kivo_window_tray_item() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems |
    grep -oE ":[0-9]+\.[0-9]+/[^',]*" | tail -n1
}

# kivo_window_tray_read: what the registered tray item shows, as a host reads it: its icon name,
# its title (the tooltip) and its menu (the labels of the visible items, "(off)" after an
# insensitive one), one per line.
kivo_window_tray_read() {
  local item bus path property
  item="$(kivo_window_tray_item)"
  [ -n "$item" ] || return 1
  bus="${item%%/*}" path="/${item#*/}"
  for property in IconName Title; do
    gdbus call --session --dest "$bus" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierItem "$property" | sed -E "s/^\(<'(.*)'>,\)$/\1/"
  done
  gdbus call --session --dest "$bus" --object-path "$(kivo_window_tray_menu_path "$bus" "$path")" \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    python3 -c 'import re, sys
items = []
for props in re.findall(r"<\(\d+, \{([^{}]*)\}", sys.stdin.read()):
    label = re.search(r"\x27label\x27: <\x27(.*?)\x27>", props)
    if not label or "\x27visible\x27: <false>" in props: continue
    items.append(label.group(1) + (" (off)" if "\x27enabled\x27: <false>" in props else ""))
print(" | ".join(items))'
}

# kivo_window_tray_wait ICON TITLE MENU [SECONDS]: waits until the tray shows that icon name, a
# title matching the extended regular expression TITLE and that menu (as kivo_window_tray_read
# writes it, a regular expression too); on a timeout says what it shows instead.
kivo_window_tray_wait() {
  local tenths=$((${4:-10} * 10)) shown icon title menu _
  for _ in $(seq 1 "$tenths"); do
    shown="$(kivo_window_tray_read 2>/dev/null)"
    { read -r icon; read -r title; read -r menu; } <<< "$shown"
    [ "$icon" = "$1" ] && [[ "$title" =~ ^$2$ ]] && [[ "$menu" =~ ^$3$ ]] && return 0
    sleep 0.1
  done
  echo "the tray shows: $(echo "$shown" | tr '\n' ';')" >&2
  return 1
}

# The sing-box the helper runs for the session (its child), if any.
kivo_window_singbox_pid() { pgrep -P "$KIVO_WINDOW_HELPER_PID" | head -n1; }

# The servers of the resolv.conf the helper keeps.
kivo_window_link_dns() { sed -n 's/^nameserver //p' "$KIVO_WINDOW_WORK/resolv.conf" | tr '\n' ' ' | sed 's/ $//'; }
