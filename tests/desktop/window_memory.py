#!/usr/bin/env python3
"""Memory of a web-view program and its WebKit processes against the floor (tests/desktop and
scripts/bench-app.sh): proportional (PSS) and resident (RSS) set size per process and in total,
and which of them map the GL stack. Reads /proc only; run as the program's user.

  window_memory.py save PID FILE        the floor's figures: printed, and kept in FILE (JSON)
  window_memory.py against FILE PID [PLAIN]
                                        this program's figures, the floor's from FILE, and the
                                        difference (what the program costs beyond the floor); with
                                        PLAIN, a second floor's file, the total beyond that one too
"""
import json
import os
import sys

from window_procs import kib, tree

ROLES = ("program", "web process", "network process")
# Mesa's GL drivers and the LLVM its software renderer compiles with.
GL_LIBRARIES = ("libLLVM", "libgallium", "swrast_dri", "_dri.so", "libGLX_mesa", "libEGL_mesa", "libgbm")


def role(pid, root):
    if pid == root:
        return "program"
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        with open(f"/proc/{pid}/comm") as f:
            exe = f.read().strip()
    if exe.startswith("WebKitWebProces"):
        return "web process"
    if exe.startswith("WebKitNetworkPr"):
        return "network process"
    return exe


def gl_mapped(pid):
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            name = os.path.basename(line.rstrip("\n").split(" ")[-1])
            found.update(lib for lib in GL_LIBRARIES if lib in name)
    return sorted(found)


def figures(root):
    """{role: {"pss": KiB, "rss": KiB, "gl": [libraries]}} for the program and its descendants."""
    out = {}
    for pid in sorted(tree(root)):
        try:
            rollup = kib(f"/proc/{pid}/smaps_rollup", ["Pss", "Rss"])
            row = {"pss": rollup["Pss"], "rss": rollup["Rss"], "gl": gl_mapped(pid)}
            name = role(pid, root)
        except OSError:
            continue  # ended meanwhile
        if name in out:  # a second process of one role (a restarted web process): added up
            row = {"pss": out[name]["pss"] + row["pss"], "rss": out[name]["rss"] + row["rss"],
                   "gl": sorted(set(out[name]["gl"]) | set(row["gl"]))}
        out[name] = row
    return out


def ordered(*tables):
    names = [r for r in ROLES if any(r in t for t in tables)]
    return names + sorted({n for t in tables for n in t} - set(names))


def mb(k):
    return f"{k / 1024:7.1f}"


def show_gl(label, table):
    parts = [f"{name}: {' '.join(table[name]['gl']) or 'none'}" for name in ordered(table) if name in table]
    print(f"  GL stack mapped ({label}): " + "; ".join(parts))


def save(root, path):
    table = figures(root)
    if not table:
        sys.exit(f"no process {root}")
    with open(path, "w") as f:
        json.dump(table, f)
    print(f"  {'process':<18}{'PSS MB':>9}{'RSS MB':>9}")
    for name in ordered(table):
        print(f"  {name:<18}{mb(table[name]['pss']):>9}{mb(table[name]['rss']):>9}")
    print(f"  {'all together':<18}{mb(sum(r['pss'] for r in table.values())):>9}"
          f"{mb(sum(r['rss'] for r in table.values())):>9}")
    show_gl("floor", table)


def against(path, root, plain_path=None):
    with open(path) as f:
        floor = json.load(f)
    table = figures(root)
    if not table:
        sys.exit(f"no process {root}")
    zero = {"pss": 0, "rss": 0}
    print(f"  {'MB':<18}{'PSS':>9}{'floor':>9}{'own':>9}   {'RSS':>9}{'floor':>9}{'own':>9}")
    rows = [(name, table.get(name, zero), floor.get(name, zero)) for name in ordered(table, floor)]
    total = lambda t: {k: sum(r[k] for r in t.values()) for k in ("pss", "rss")}
    rows.append(("all together", total(table), total(floor)))
    for name, mine, base in rows:
        print(f"  {name:<18}{mb(mine['pss']):>9}{mb(base['pss']):>9}{mb(mine['pss'] - base['pss']):>9}   "
              f"{mb(mine['rss']):>9}{mb(base['rss']):>9}{mb(mine['rss'] - base['rss']):>9}")
    print("  (own: beyond the floor, a bare web-view window with one static page, measured alone in this run)")
    if plain_path:
        with open(plain_path) as f:
            plain = total(json.load(f))
        mine = total(table)
        print(f"  beyond the plain floor (its program loads the GL driver): PSS {mb(mine['pss'] - plain['pss']).strip()}"
              f" MB, RSS {mb(mine['rss'] - plain['rss']).strip()} MB")
    show_gl("this program", table)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "save":
        save(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "against":
        against(sys.argv[2], int(sys.argv[3]), *sys.argv[4:])
    else:
        sys.exit(__doc__)
