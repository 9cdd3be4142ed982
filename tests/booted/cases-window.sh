# The packaged kivo-desktop on the booted system (sourced by run.sh): the seat user's application
# under Xvfb, driven by the window test's page script (tests/desktop/window_drive.js), signs in to
# the service stand-in and connects in global mode with the kill switch; window_watch.js then
# reports every change of the status line and the Network card. The release build talks to
# https://api.kivo.dev: inside the container that name is 127.0.0.1, where socat ends TLS with a
# certificate of the run's own test authority (added to the system's trust store) and passes the
# requests to the namespace's service stand-in through a forwarder on the bridge.
# shellcheck shell=bash disable=SC2154

# Written by the user in its home, read from outside through the root's folder.
app_log="$booted_dir/root/home/$seat_user/kivo-app.log"

# Once per run, before the first boot: the authority and the name, in the root.
window_prepare() {
  local pki="$booted_dir/pki"
  install -d -m 0700 "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kivo booted-system test authority" \
    -keyout "$pki/ca.key" -out "$pki/ca.crt" >/dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=api.kivo.dev" -keyout "$pki/api.key" -out "$pki/api.csr" >/dev/null 2>&1 &&
    openssl x509 -req -in "$pki/api.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
      -extfile <(printf 'subjectAltName=DNS:api.kivo.dev\nbasicConstraints=CA:FALSE\n') -out "$pki/api.crt" >/dev/null 2>&1 ||
    return 1
  local r="$booted_dir/root"
  install -m 0644 "$pki/ca.crt" "$r/usr/local/share/ca-certificates/kivo-booted-test.crt"
  install -d -m 0700 "$r/etc/kivo-test"
  cat "$pki/api.crt" "$pki/api.key" >"$r/etc/kivo-test/api.pem"
  chmod 0600 "$r/etc/kivo-test/api.pem"
  echo "127.0.0.1 api.kivo.dev" >>"$r/etc/hosts"
  # The stand-in listens on the namespace's loopback; the container reaches it on the bridge.
  # shellcheck disable=SC2016  # the forwarder's own code
  ip netns exec "$booted_netns" node -e '
    const net = require("net");
    net.createServer((c) => { const s = net.connect(8787, "127.0.0.1"); c.pipe(s).pipe(c); c.on("error", () => s.destroy()); s.on("error", () => c.destroy()); })
      .listen(8787, "10.77.0.1", () => console.log("forwarding"));' >"$booted_dir/forwarder.log" 2>&1 &
  # Ended with the namespace; nothing to report when it goes.
  disown
  local _
  for _ in $(seq 1 50); do grep -q forwarding "$booted_dir/forwarder.log" && return 0; sleep 0.1; done
  return 1
}

# In the booted system, before anything of Kivo is installed: the trust store and the TLS end
# for api.kivo.dev.
window_services() {
  C update-ca-certificates >/dev/null 2>&1 || return 1
  C systemd-run --quiet --unit=kivo-test-api socat \
    OPENSSL-LISTEN:443,bind=127.0.0.1,reuseaddr,fork,cert=/etc/kivo-test/api.pem,verify=0 TCP:10.77.0.1:8787
}

# Starts kivo-desktop in the seat user's desktop session, with its own display, session bus and
# Secret Service; its output (the page's lines) goes to $app_log.
start_app() {
  {
    echo 'const kivoWindow = {"email": "demo@kivo.dev", "password": "kivo-demo-123", "tiles": true,
      "storage": {"kivo.killSwitch": "true"}};'
    cat "$root/tests/desktop/window_drive.js" "$here/window_watch.js"
  } >"$booted_dir/share/drive.js"
  chmod 0644 "$booted_dir/share/drive.js"
  # shellcheck disable=SC2016  # expanded by the user's shells
  # The agent's connection is among the shell's descriptors: the application must not hold it.
  as_seat 'cd || exit 1
    for fd in /proc/$$/fd/*; do n=${fd##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done
    dbus-run-session -- sh -c "
      Xvfb :5 -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
      printf %s kivo-booted | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      for _ in \$(seq 1 100); do [ -S /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
      DISPLAY=:5 NO_AT_BRIDGE=1 KIVO_EXIT_IP_URL=http://echo.kivo.test/ KIVO_TEST_SCRIPT=/srv/kivo/drive.js exec kivo-desktop" \
    >kivo-app.log 2>&1 </dev/null &' >"$booted_dir/start-app.out" 2>&1 &
  # Not waited for: should anything the application starts keep the agent's connection, the
  # client ends with the container.
  disown
  local _
  for _ in $(seq 1 200); do app_running && return 0; sleep 0.1; done
  return 1
}
app_running() { C pgrep -x kivo-desktop >/dev/null; }

# wait_app TEXT SECONDS: until the app's output has a line with TEXT (false when the page failed
# or the app ended).
wait_app() {
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF -- "$1" "$app_log" && return 0
    grep -q "kivo-window failed" "$app_log" && return 1
    app_running || return 1
    sleep 0.1
  done
  return 1
}
app_said() { grep -o "$1.*" "$app_log" | head -n 1 | sed "s/^$1 *//"; }

# Ends the application as a logout would: its session ends with it.
quit_app() {
  app_running || return 0
  C pkill -TERM -x kivo-desktop
  local _
  for _ in $(seq 1 150); do app_running || break; sleep 0.1; done
  app_running && { fail "kivo-desktop did not end on SIGTERM"; C pkill -KILL -x kivo-desktop; }
}

case_window() {
  begin "window"
  no_leftovers
  if ! C systemctl is-active --quiet kivo-test-api; then
    fail "the TLS end for api.kivo.dev is not running: $(C systemctl status --no-pager kivo-test-api 2>&1 | tail -n 5)"
    end_case
    return
  fi
  local t0=$SECONDS
  if ! start_app; then
    fail "kivo-desktop did not start: $(cat "$booted_dir/start-app.out") $(tail -n 5 "$app_log" 2>&1)"
    end_case
    return
  fi
  if ! wait_app "kivo-window connected" 120; then
    fail "the window did not connect: $(app_said "kivo-window failed")$(grep -E "kivo-window|CRITICAL|WARNING" "$app_log" | tail -n 5 | tr '\n' ' ')"
    end_case
    return
  fi
  echo "figure: booted.window_start_to_connected_s = $((SECONDS - t0))"
  # A download for the traffic tile.
  C curl -s -o /dev/null --max-time 20 http://web.kivo.test/pace/8 &
  local download=$!
  wait_app "kivo-window exit-ip" 30 || fail "the window never showed an exit address"
  [ "$(app_said "kivo-window exit-ip")" = "$server_address" ] || fail "the window's exit address is [$(app_said "kivo-window exit-ip")], not $server_address"
  wait_app "kivo-window traffic" 30 || fail "the window never showed a download rate"
  wait "$download"
  wait_app "kivo-booted network" 40 || fail "the Network card never answered its DNS check"
  echo "window: the tiles and the Network card answered $((SECONDS - t0)) s after the start"
  case "$(app_said "kivo-booted network")" in
    *"System DNS overridden"*"DNS through the tunnel"*) ;;
    *) fail "the Network card says [$(app_said "kivo-booted network")], not System DNS overridden and DNS through the tunnel" ;;
  esac
  check_connected "the window connected"
  [ "$(jget "$(ask "$seat_user" seat '{"cmd":"status"}')" kill_switch)" = on ] || fail "the window's session runs without its kill switch"
  echo "window: exit address $(app_said "kivo-window exit-ip"), $(app_said "kivo-window traffic"); the Network card: $(app_said "kivo-booted network")"
  end_case
}
