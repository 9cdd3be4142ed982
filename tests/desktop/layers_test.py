#!/usr/bin/env python3
"""The layer checks fail on what they exist to catch: each fault planted in a small tree of the
same shape must fail the check that covers it, naming the file, and the clean tree must pass."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CLEAN = {
    "core/CMakeLists.txt": "add_library(kivo_base STATIC src/a.cpp)\ntarget_link_libraries(kivo_base PUBLIC nlohmann_json::nlohmann_json)\n",
    "core/include/core/result.h": "#pragma once\n",
    "core/src/a.cpp": '#include "core/result.h"\n#include <vector>\n',
    "protocol/CMakeLists.txt": "target_link_libraries(kivo_protocol PUBLIC kivo_base)\n",
    "protocol/include/kivo/protocol.h": '#include "core/result.h"\n',
    "helper/CMakeLists.txt": "target_link_libraries(kivo_helper_core PUBLIC kivo_base kivo_protocol Threads::Threads)\n",
    "helper/src/unix_main.h": "#pragma once\n",
    "helper/src/main.cpp": '#include "unix_main.h"\n#include "kivo/protocol.h"\n',
    "app/CMakeLists.txt": "target_link_libraries(kivo_core PUBLIC kivo_base\n  CURL::libcurl)\ntarget_link_libraries(kivo_core PUBLIC kivo_protocol)\n",
    "app/src/session/s.h": "#pragma once\n",
    "app/src/session/s.cpp": '#include "session/s.h"\n#include "kivo/protocol.h"\n',
    "app/src/shell/gtk/CMakeLists.txt": "target_link_libraries(kivo-desktop PRIVATE kivo_core PkgConfig::KIVO_GTK)\n",
    "app/src/shell/gtk/w.h": "#include <gtk/gtk.h>\n",
    "app/src/shell/gtk/w.cpp": '#include "shell/gtk/w.h"\n#include "session/s.h"\n#include <webkit2/webkit2.h>\n',
    "tools/bench-floor/floor.c": "#include <gtk/gtk.h>\n",
    "tests/session/t.cpp": '#include "session/s.h"\n#include "unix_main.h"\n',
}

# (what is planted, the file, text added to it, the checks that must fail: full and/or gui-only)
PLANTED = [
    ("core includes the protocol", "core/src/a.cpp", '#include "kivo/protocol.h"\n', {"layers"}),
    ("core includes the helper", "core/src/a.cpp", '#include "unix_main.h"\n', {"layers"}),
    ("core includes GTK", "core/src/a.cpp", "#include <gtk/gtk.h>\n", {"layers", "gui"}),
    ("core links the helper", "core/CMakeLists.txt", "target_link_libraries(kivo_base PUBLIC kivo_helper_core)\n", {"layers"}),
    ("core links the protocol", "core/CMakeLists.txt", "target_link_libraries(kivo_base PUBLIC\n  kivo_protocol)\n", {"layers"}),
    ("protocol includes the app", "protocol/include/kivo/protocol.h", '#include "session/s.h"\n', {"layers"}),
    ("the helper includes the app", "helper/src/main.cpp", '#include "session/s.h"\n', {"layers"}),
    ("the helper links the app", "helper/CMakeLists.txt", "target_link_libraries(kivo-vpn-helper PRIVATE kivo_core)\n", {"layers"}),
    ("an app module includes the shell", "app/src/session/s.cpp", '#include "shell/gtk/w.h"\n', {"layers"}),
    ("an app module includes WebKit", "app/src/session/s.cpp", '#include "webkit2/webkit2.h"\n', {"layers", "gui"}),
    ("the app links GTK", "app/CMakeLists.txt", "target_link_libraries(kivo_core PUBLIC PkgConfig::KIVO_GTK)\n", {"layers", "gui"}),
    ("a test includes GTK", "tests/session/t.cpp", "#include <gdk/gdk.h>\n", {"layers", "gui"}),
]


def write_tree(root, extra=None):
    for rel, text in CLEAN.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text + (extra[1] if extra and extra[0] == rel else ""))


def run(root, only):
    args = [sys.executable, os.path.join(HERE, "layers.py")] + (["--only", "gui"] if only == "gui" else []) + [root]
    return subprocess.run(args, capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as clean:
        write_tree(clean)
        for only in ("layers", "gui"):
            r = run(clean, only)
            if r.returncode != 0:
                failures.append(f"the clean tree fails the {only} check:\n{r.stdout}")
    for what, rel, text, must_fail in PLANTED:
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, (rel, text))
            for only in ("layers", "gui"):
                r = run(root, only)
                failed = r.returncode != 0 and rel in r.stdout
                if only in must_fail and not failed:
                    failures.append(f"{what}: the {only} check passed or did not name {rel}:\n{r.stdout}")
                if only not in must_fail and r.returncode != 0:
                    failures.append(f"{what}: the {only} check failed on what it does not cover:\n{r.stdout}")
    with tempfile.TemporaryDirectory() as empty:
        if run(empty, "layers").returncode == 0:
            failures.append("an empty tree passes")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"every planted fault fails its check ({len(PLANTED)} plantings), the clean tree passes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
