#!/usr/bin/env python3
"""Figures of a running kivo-desktop and the processes it started (its web processes), for
scripts/bench-app.sh. Reads /proc only; run as the app's user.

  window_procs.py memory PID         resident, proportional and private memory per process, and
                                     what the resident memory lies in
  window_procs.py cpu PID SECONDS [EVERY]
                                     CPU time used per process over SECONDS of wall time; with
                                     EVERY, also each process's private dirty size every EVERY
                                     seconds meanwhile (whether anything keeps growing)
"""
import os
import re
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    """The process and its descendants, as {pid: name}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                out[pid] = f.read().strip()
        except OSError:
            continue
        todo.extend(children.get(pid, []))
    return out


def kib(path, keys):
    """The named "Key: N kB" figures of a /proc file, in KiB."""
    values = dict.fromkeys(keys, 0)
    with open(path) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in values:
                values[key] = int(rest.split()[0])
    return values


MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$")


def resident_by_kind(pid):
    """Resident KiB in shared libraries (*.so*), in the process's own memory (heap, stacks,
    anonymous mappings) and in everything else (the program file, shared memory, fonts)."""
    kinds = {"libraries": 0, "own": 0, "other": 0}
    kind = "other"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = MAPPING.match(line)
            if m:
                path = m.group(1)
                name = os.path.basename(path)
                if ".so" in name:
                    kind = "libraries"
                elif path == "" or path in ("[heap]", "[stack]") or path.startswith("[anon"):
                    kind = "own"
                else:
                    kind = "other"
            elif line.startswith("Rss:"):
                kinds[kind] += int(line.split()[1])
    return kinds


def memory(root):
    rows = []
    for pid, name in sorted(tree(root).items()):
        try:
            status = kib(f"/proc/{pid}/status", ["VmRSS"])
            rollup = kib(f"/proc/{pid}/smaps_rollup", ["Pss", "Private_Clean", "Private_Dirty"])
            kinds = resident_by_kind(pid)
        except OSError:
            continue
        rows.append((name, pid, status["VmRSS"], rollup["Pss"], rollup["Private_Clean"] + rollup["Private_Dirty"],
                     kinds["own"], kinds["libraries"], kinds["other"]))
    print(f"  {'process':<22}{'pid':>8}{'RSS':>11}{'PSS':>11}{'private':>11}   RSS in: own memory / libraries / other")
    mb = lambda k: f"{k / 1024:>8.1f} MB"
    for name, pid, rss, pss, private, own, libraries, other in rows:
        print(f"  {name:<22}{pid:>8}{mb(rss)}{mb(pss)}{mb(private)}   {own / 1024:.1f} / {libraries / 1024:.1f} / {other / 1024:.1f} MB")
    total = [sum(r[i] for r in rows) for i in (2, 3, 4)]
    print(f"  {'all together':<30}{mb(total[0])}{mb(total[1])}{mb(total[2])}")
    print("  (own memory: heap, stacks and anonymous mappings; libraries: shared objects, mostly shared"
          " between the processes; other: the program file, shared memory, fonts)")


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, every thread


def dirty_mb(pid):
    return kib(f"/proc/{pid}/smaps_rollup", ["Private_Dirty"])["Private_Dirty"] / 1024


def cpu(root, seconds, every=None):
    before = {}
    for pid, name in tree(root).items():
        try:
            before[pid] = (name, ticks(pid))
        except OSError:
            pass
    series = {pid: [] for pid in before}
    start = time.monotonic()
    if every:
        while True:
            for pid in series:
                try:
                    series[pid].append(dirty_mb(pid))
                except OSError:
                    pass
            left = seconds - (time.monotonic() - start)
            if left <= 0:
                break
            time.sleep(min(every, left))
    else:
        time.sleep(seconds)
    wall = time.monotonic() - start
    total = 0
    for pid, (name, used) in sorted(before.items()):
        try:
            spent = ticks(pid) - used
        except OSError:
            print(f"  {name:<22}{pid:>8}  ended during the measurement")
            continue
        total += spent
        print(f"  {name:<22}{pid:>8}{spent:>7} ticks{100 * spent / TICK / wall:>9.3f} % of one core")
    print(f"  {'all together':<30}{total:>7} ticks{100 * total / TICK / wall:>9.3f} % of one core"
          f"  ({wall:.1f} s; one tick = {1000 // TICK} ms)")
    if every:
        print(f"  private dirty MB every {every:g} s meanwhile:")
        for pid, (name, _) in sorted(before.items()):
            if series[pid]:
                print(f"  {name:<22}{pid:>8}  " + " ".join(f"{v:.1f}" for v in series[pid]))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "memory":
        memory(int(sys.argv[2]))
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "cpu":
        cpu(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) == 5 else None)
    else:
        sys.exit(__doc__)
