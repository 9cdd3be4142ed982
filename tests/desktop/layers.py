#!/usr/bin/env python3
"""The floors of the house, from one table: which source tree may include and link which.

Every source file of every tree is scanned. A quoted include is resolved as the compiler would
(the file's own folder, then the include roots) and judged by the layer of the file it reaches; a
GUI toolkit's header is the layer "gui" wherever it is found. Every target_link_libraries of a
tree's CMakeLists.txt is judged by the layers of the targets it names.

  layers.py [--only gui|layers] [ROOT]
"""
import os
import re
import sys

# name: (folders it owns, include roots it offers, the layers it may use besides itself)
# The more specific folder wins: app/src/shell is the shell, the rest of app/ the app's modules.
LAYERS = {
    "core": (["core"], ["core/include"], []),
    "protocol": (["protocol"], ["protocol/include"], ["core"]),
    "helper": (["helper"], ["helper/src"], ["core", "protocol"]),
    "app": (["app"], ["app/src", "app/testing"], ["core", "protocol"]),
    "shell": (["app/src/shell"], [], ["core", "protocol", "app", "gui"]),
    # The stand-ins and test programs may use every layer of Kivo, never a GUI toolkit…
    "tools": (["tools"], [], ["core", "protocol", "helper", "app"]),
    "tests": (["tests"], [], ["core", "protocol", "helper", "app"]),
    # …except the app benchmark's bare window, a program of its own that links nothing of Kivo's.
    "bench-floor": (["tools/bench-floor"], [], ["gui"]),
}

GUI_INCLUDE = re.compile(r"^(gtk|gdk|gdk-pixbuf|webkit2?|jsc|libayatana-appindicator|libappindicator)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP_DIRS = {"node_modules", ".git", "dist", "build"}

# Targets named in target_link_libraries, by layer; GUI libraries by pattern.
TARGET_LAYERS = {
    "kivo_base": "core",
    "kivo_protocol": "protocol",
    "kivo_helper_core": "helper",
    "kivo-vpn-helper": "helper",
    "kivo_core": "app",
    "kivo_testing": "app",
    "kivo-desktop": "shell",
}
GUI_LINK = re.compile(r"(gtk|webkit|appindicator|KIVO_GTK)", re.I)
LINK = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)


def layer_of(rel):
    best, best_len = None, -1
    for name, (dirs, _, _) in LAYERS.items():
        for d in dirs:
            if (rel == d or rel.startswith(d + "/")) and len(d) > best_len:
                best, best_len = name, len(d)
    return best


def allowed(layer):
    return {layer, *LAYERS[layer][2]}


def walk(root, top):
    for base, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(files):
            yield os.path.relpath(os.path.join(base, f), root)


def resolve(root, rel, target, mine):
    """The file a quoted include reaches: own folder, then the roots the layer may see, then the others
    (where an include that compiles by accident of a shared root would land)."""
    roots = [os.path.dirname(rel)]
    may = allowed(mine)
    roots += [r for name, (_, rs, _) in LAYERS.items() if name in may for r in rs]
    roots += [r for name, (_, rs, _) in LAYERS.items() if name not in may for r in rs]
    for r in roots:
        path = os.path.normpath(os.path.join(r, target))
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def check_includes(root, only):
    faults = []
    for top in sorted({d for dirs, _, _ in LAYERS.values() for d in dirs if "/" not in d}):
        for rel in walk(root, top):
            if not rel.endswith(SOURCES):
                continue
            mine = layer_of(rel)
            try:
                text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
            except OSError as e:
                faults.append(f"{rel}: unreadable: {e}")
                continue
            for m in INCLUDE.finditer(text):
                kind, target = m.group(1), m.group(2)
                line = text.count("\n", 0, m.start()) + 1
                if GUI_INCLUDE.match(target):
                    used = "gui"
                elif kind == '"' and only != "gui":
                    found = resolve(root, rel, target, mine)
                    used = layer_of(found) if found else None
                else:
                    continue
                if used and used not in allowed(mine):
                    faults.append(f"{rel}:{line}: the {mine} layer includes {target} (the {used} layer)")
    return faults


def check_links(root, only):
    faults = []
    for top in sorted({d for dirs, _, _ in LAYERS.values() for d in dirs if "/" not in d}):
        for rel in walk(root, top):
            if os.path.basename(rel) != "CMakeLists.txt":
                continue
            mine = layer_of(rel)
            text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
            for m in LINK.finditer(text):
                words = m.group(1).split()
                line = text.count("\n", 0, m.start()) + 1
                for word in words[1:]:
                    used = "gui" if GUI_LINK.search(word) else TARGET_LAYERS.get(word)
                    if only == "gui" and used != "gui":
                        continue
                    if used and used not in allowed(mine):
                        faults.append(f"{rel}:{line}: {words[0]} of the {mine} layer links {word} (the {used} layer)")
    return faults


def main(argv):
    only = None
    if len(argv) >= 2 and argv[0] == "--only":
        only, argv = argv[1], argv[2:]
    root = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), "..", ".."))
    for top in ("core", "protocol", "helper", "app"):
        if not os.path.isdir(os.path.join(root, top)):
            print(f"no {top}/ under {root}: nothing to check is a failure")
            return 1
    faults = check_includes(root, only) + check_links(root, only)
    if faults:
        print("\n".join(faults))
        return 1
    if only == "gui":
        print("GUI headers and libraries only in app/src/shell/ (and the bare benchmark window)")
    else:
        print("layers hold: " + "; ".join(f"{n} on {', '.join(LAYERS[n][2]) or 'nothing'}" for n in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
