# What the real-tunnel app checks share (sourced by app-check.sh and app-restart-check.sh): the
# namespace demo running in the background, the lines its page script reports, and the processes
# in the namespace it made. The caller sets `check` (its name in messages), `work` (its folder),
# `out` (the demo's output) and starts the demo with start_demo.
# shellcheck shell=bash disable=SC2154

# start_demo VAR=VALUE…: scripts/run-netns-demo.sh under Xvfb with these settings, as the test
# user, its output in $out (the display's name first, for screenshots); ended, with $work and the
# test user, when the caller exits.
start_demo() {
  # shellcheck disable=SC2016  # the inner shell expands it
  env KIVO_DEMO_USER="$KIVO_TEST_USER" BUILD="$build" "$@" \
    "$root/tests/support/xvfb.sh" bash -c 'echo "display $DISPLAY"; exec "$@"' _ "$root/scripts/run-netns-demo.sh" >"$out" 2>&1 &
  demo=$!
  trap finish_demo EXIT
}
# shellcheck disable=SC2317
finish_demo() {
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  rm -rf "$work"
  kivo_remove_test_user
}

failed=0
fail() {
  echo "$check: FAIL: $*"
  failed=1
}
# wait_line TEXT SECONDS: until the page reported TEXT (false when it failed or the demo ended).
wait_line() {
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    grep -q "kivo-window $1" "$out" && return 0
    grep -q "kivo-window failed" "$out" && return 1
    kill -0 "$demo" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
reported() { grep -o "kivo-window $1.*" "$out" | head -n1 | sed "s/^kivo-window $1 *//"; }

# The user namespace the demo made, and a process of the app's running in it (by name there).
user_ns() { sed -n 's/.*namespaces \(kivo-run-[a-z0-9]*-[0-9]*-user\),.*/\1/p' "$out" | head -n1; }
in_ns() {
  local pid
  for pid in $(ip netns pids "$(user_ns)" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] && { echo "$pid"; return; }
  done
}

# Ends the app as a logout would and waits (up to 30 s) for the demo to take everything down;
# on a failure shows the demo's output.
end_demo() {
  local app _
  app="$(in_ns kivo-desktop)"
  [ -z "$app" ] || kill -TERM "$app" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
  if [ "$failed" -ne 0 ]; then
    echo "---- the demo's output (the app's page lines among them)"
    grep -v "^dbus-daemon\|SpiRegistry" "$out" | tail -n 60
  fi
}
