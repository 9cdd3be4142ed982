#!/usr/bin/env python3
"""Memory of a web-view program and its WebKit processes against the floor (tests/desktop and
scripts/bench-app.sh): proportional (PSS) and resident (RSS) set size and the private dirty size
(memory the process wrote: heap, stacks, relocated library data) per process and in total, and
which of them map the GL stack. Reads /proc only; run as the program's user.
PSS splits each shared page among all processes mapping it, on the whole machine: other WebKit
programs running meanwhile lower it (the figures say so). The dirty size does not depend on them.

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
            rollup = kib(f"/proc/{pid}/smaps_rollup", ["Pss", "Rss", "Private_Dirty"])
            row = {"pss": rollup["Pss"], "rss": rollup["Rss"], "dirty": rollup["Private_Dirty"],
                   "gl": gl_mapped(pid)}
            name = role(pid, root)
        except OSError:
            continue  # ended meanwhile
        if name in out:  # a second process of one role (a restarted web process): added up
            row = {**{k: out[name][k] + row[k] for k in FIGURES}, "gl": sorted(set(out[name]["gl"]) | set(row["gl"]))}
        out[name] = row
    return out


FIGURES = ("pss", "rss", "dirty")
LABELS = {"pss": "PSS", "rss": "RSS", "dirty": "dirty"}


def others_sharing(root):
    """WebKit processes on the machine outside the program's tree (they share its libraries)."""
    mine = set(tree(root))
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in mine:
            try:
                with open(f"/proc/{entry}/comm") as f:
                    count += f.read().startswith("WebKit")
            except OSError:
                pass
    return count


def note_others(root):
    n = others_sharing(root)
    if n:
        print(f"  note: {n} other WebKit processes run on this machine; they share libraries with these,"
              " which lowers their PSS (the dirty size is unaffected)")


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
    print(f"  {'process':<18}{'PSS MB':>9}{'RSS MB':>9}{'dirty MB':>10}")
    rows = [(name, table[name]) for name in ordered(table)]
    rows.append(("all together", {k: sum(r[k] for r in table.values()) for k in FIGURES}))
    for name, row in rows:
        print(f"  {name:<18}{mb(row['pss']):>9}{mb(row['rss']):>9}{mb(row['dirty']):>10}")
    show_gl("floor", table)
    note_others(root)


def against(path, root, plain_path=None):
    with open(path) as f:
        floor = json.load(f)
    table = figures(root)
    if not table:
        sys.exit(f"no process {root}")
    zero = dict.fromkeys(FIGURES, 0)
    print(f"  {'MB':<18}" + "   ".join(f"{LABELS[k]:>9}{'floor':>8}{'own':>8}" for k in FIGURES))
    rows = [(name, table.get(name, zero), floor.get(name, zero)) for name in ordered(table, floor)]
    total = lambda t: {k: sum(r.get(k, 0) for r in t.values()) for k in FIGURES}
    rows.append(("all together", total(table), total(floor)))
    for name, mine, base in rows:
        print(f"  {name:<18}" + "   ".join(
            f"{mb(mine[k]):>9}{mb(base.get(k, 0)):>8}{mb(mine[k] - base.get(k, 0)):>8}" for k in FIGURES))
    print("  (own: beyond the floor, a bare web-view window with one static page, measured alone in this run)")
    if plain_path:
        with open(plain_path) as f:
            plain = total(json.load(f))
        mine = total(table)
        print("  beyond the plain floor (its program loads the GL driver): "
              + ", ".join(f"{LABELS[k]} {mb(mine[k] - plain[k]).strip()} MB" for k in FIGURES))
    show_gl("this program", table)
    note_others(root)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "save":
        save(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "against":
        against(sys.argv[2], int(sys.argv[3]), *sys.argv[4:])
    else:
        sys.exit(__doc__)
