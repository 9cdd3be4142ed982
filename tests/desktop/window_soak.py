#!/usr/bin/env python3
"""Figures of scripts/soak-app.sh, the app's connect and disconnect soak. Reads /proc and the app's
log only; run as the app's user.

  window_soak.py sample PID CYCLE FILE [LINES]
                                         the private dirty size of the program and its web and
                                         network processes, the program's threads and open
                                         descriptors (and the lines the Logs screen holds, as the
                                         page counted them): printed as a row and added to FILE
  window_soak.py bridge LOG PHASE        the bridge's round trips the page timed at PHASE (start or
                                         end), from the backend's trace in LOG
  window_soak.py connects LOG            the connect and disconnect times the page measured
  window_soak.py verdict FILE            whether memory stayed flat and threads and descriptors did
                                         not grow; status 1 when a target is missed

Memory is flat when its troughs do not rise: the collectors of the web process (JavaScript) and of
the allocators go up and come back down (a saw tooth), so single samples say little, but a leak
raises the lowest ones. The samples of the first WARMUP cycles are left out (caches filling, the
first connect's one-time work), and those before the Logs screen holds as many lines as it keeps
(its memory grows with them, up to that limit); of the rest, the lowest of the last few must be
within the tolerance of the lowest of the first few: max(TOLERANCE_MB, TOLERANCE_SHARE of it). The
trend (the least-squares slope over those samples, per cycle) is printed too, for reading: a
slope that a longer run would carry past the tolerance is worth a look. Threads and
descriptors must come back: the lowest count of the last few samples no higher than the highest of
the first few (a pool may hold a spare thread for a while; one leaked per cycle shows by hundreds).
"""
import json
import os
import re
import statistics
import sys

from window_memory import figures

WARMUP = 20
FEW = 3
TOLERANCE_MB = 2.0
TOLERANCE_SHARE = 0.10
ROLES = (("program", "program"), ("web process", "web"), ("network process", "network"))


def sample(pid, cycle, path, lines=None):
    table = figures(pid)
    row = {"cycle": cycle, "lines": lines}
    for role, key in ROLES:
        row[key] = round(table[role]["dirty"] / 1024, 1) if role in table else None
    with open(f"/proc/{pid}/status") as f:
        row["threads"] = int(re.search(r"^Threads:\s*(\d+)", f.read(), re.M).group(1))
    row["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    # The machine is shared: its load says how far the times around a sample can be trusted.
    with open("/proc/loadavg") as f:
        row["load"] = float(f.read().split()[0])
    with open(path, "a") as f:
        f.write(json.dumps(row) + "\n")
    mb = lambda v: "      -" if v is None else f"{v:7.1f}"
    print(f"  cycle {cycle:>5}   dirty MB: program {mb(row['program'])}  web {mb(row['web'])}  network {mb(row['network'])}"
          f"   program threads {row['threads']:>3}  descriptors {row['fds']:>4}   machine load {row['load']:.2f}"
          + ("" if lines is None else f"   Logs lines {lines}"), flush=True)


def pick(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def bridge(log, phase):
    """The last CALLS get_platform commands in the trace before the page's "bridge PHASE" line: one
    call follows the other's reply, so the gap between two is one round trip."""
    times, calls, mean = [], None, None
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"kivo-trace (\d+) command get_platform\b", line)
            if m:
                times.append(int(m.group(1)))
                continue
            m = re.search(rf"kivo-window bridge {phase} (\d+) ([\d.]+)", line)
            if m:
                calls, mean = int(m.group(1)), m.group(2)
                break
    if calls is None or len(times) < calls:
        sys.exit(f"no round trips of the bridge at the {phase} in {log}")
    times = times[-calls:]
    gaps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    print(f"  at the {phase}: {calls} get_platform calls, round trip median {statistics.median(gaps):.3f} ms,"
          f" p95 {pick(gaps, 0.95):.3f} ms, max {max(gaps):.3f} ms (page clock: mean {mean} ms)")
    return statistics.median(gaps)


def connects(log):
    steps = {"cycle": [], "disconnected": []}
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"kivo-window (cycle|disconnected) \d+ (\d+)", line)
            if m:
                steps[m.group(1)].append(int(m.group(2)))
    for name, label in (("cycle", "connect"), ("disconnected", "disconnect")):
        t = steps[name]
        if t:
            print(f"  {label}, from the tray's request to its line on the Logs screen, {len(t)} times:"
                  f" p50 {pick(t, 0.5)} ms, p95 {pick(t, 0.95)} ms, max {max(t)} ms")


def slope(points):
    if len(points) < 2:
        return 0.0
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    return sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)


def verdict(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    # The cycle-0 sample and any during the warm-up are left out, unless nothing else would be left.
    if not rows:
        print("Verdicts: no samples")
        return 1
    # The Logs screen is full once it holds what the largest sample held (the page's count is
    # measured from the pane's height, so within a few lines).
    held = [r.get("lines") for r in rows if r.get("lines") is not None]
    warmup = WARMUP
    filling = False
    if held:
        full_at = next(r["cycle"] for r in rows if (r.get("lines") or 0) >= 0.98 * max(held))
        # Still filling at the end: nothing to go by but the warm-up.
        filling = full_at == rows[-1]["cycle"]
        if not filling:
            warmup = max(warmup, full_at)
    after = [r for r in rows if r["cycle"] >= warmup]
    if len(after) < 2:
        after = rows
    few = max(1, min(FEW, len(after) // 2))
    first, last = after[:few], after[-few:]
    print(f"Verdicts (samples of cycles {first[0]['cycle']}-{first[-1]['cycle']} against"
          f" {last[0]['cycle']}-{last[-1]['cycle']}; the first {warmup} cycles are warm-up"
          f"{', the Logs screen filling' if warmup > WARMUP else ''}):")
    if filling:
        print("  (the Logs screen was still filling at the end: its memory grows with its lines up to its limit)")
    if after[0]["cycle"] < warmup:
        print(f"  (a run of fewer than {2 * WARMUP} cycles judges from within the warm-up: a thread or cache"
              " started once shows as growth)")
    if len(after) < 2:
        print("  too few samples to judge: run more cycles")
        return 1
    missed = 0
    for key, name in (("program", "kivo-desktop"), ("web", "the web process"), ("network", "the network process")):
        start = [r[key] for r in first if r[key] is not None]
        end = [r[key] for r in last if r[key] is not None]
        if not start or not end:
            print(f"  memory of {name}: not measured")
            continue
        low, high = min(start), min(end)
        allowed = max(TOLERANCE_MB, TOLERANCE_SHARE * low)
        points = [(r["cycle"], r[key]) for r in after if r[key] is not None]
        series = [v for _, v in points]
        ok = high - low <= allowed
        missed += not ok
        print(f"  memory of {name}: lowest dirty {low:.1f} MB at the start, {high:.1f} MB at the end"
              f" ({high - low:+.1f} MB, allowed {allowed:.1f}); range {min(series):.1f}-{max(series):.1f} MB,"
              f" trend {slope(points) * 1024:+.1f} KB a cycle: {'flat' if ok else 'GROWS'}")
    for key, name in (("threads", "threads"), ("fds", "open descriptors")):
        start, end = max(r[key] for r in first), min(r[key] for r in last)
        series = [r[key] for r in rows]
        ok = end <= start
        missed += not ok
        print(f"  kivo-desktop's {name}: at most {start} at the start, at least {end} at the end"
              f" (all samples {min(series)}-{max(series)}): {'no growth' if ok else 'GROWS'}")
    print("result: " + ("every target met" if not missed else f"{missed} target(s) missed"))
    return 1 if missed else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) in (4, 5) and args[0] == "sample":
        sample(int(args[1]), int(args[2]), args[3], *(int(a) for a in args[4:]))
    elif len(args) == 3 and args[0] == "bridge":
        bridge(args[1], args[2])
    elif len(args) == 2 and args[0] == "connects":
        connects(args[1])
    elif len(args) == 2 and args[0] == "verdict":
        sys.exit(verdict(args[1]))
    else:
        sys.exit(__doc__)
