#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer it must not
reach: lib/ knows nothing of common/ or node/, common/ nothing of node/, and
the four HTTP libraries only point the way ARCHITECTURE.md draws them
(layers -> files -> server; the client apart).

    check_layers.py [SOURCE_DIR]
"""

import os
import re
import sys

# (folder of the including file, folders it must not include from). The
# longest matching folder decides.
FORBIDDEN = [
    ("lib/", ["common/", "node/", "tools/", "tests/", "lib/http/"]),
    ("lib/http/server/", ["common/", "node/", "lib/http/layers/", "lib/http/files/", "lib/http/client/"]),
    ("lib/http/files/", ["common/", "node/", "lib/http/layers/", "lib/http/client/"]),
    ("lib/http/layers/", ["common/", "node/", "lib/http/client/"]),
    ("lib/http/client/", ["common/", "node/", "lib/http/server/", "lib/http/layers/", "lib/http/files/"]),
    ("common/", ["node/", "tools/", "tests/"]),
    ("node/", ["node/cmd/", "tools/", "tests/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rule_for(path):
    best = None
    for folder, banned in FORBIDDEN:
        if path.startswith(folder) and (best is None or len(folder) > len(best[0])):
            best = (folder, banned)
    return best


def violations(root):
    found = []
    for top in ("lib", "common", "node"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                rule = rule_for(rel)
                if rule is None:
                    continue
                with open(full, encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    for banned in rule[1]:
                        if included.startswith(banned):
                            found.append(f"{rel}: includes {included} ({rule[0]} must not reach {banned})")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    bad = violations(os.path.abspath(root))
    for line in bad:
        print(line)
    if bad:
        sys.exit(1)
    print("every include points down the layers")


if __name__ == "__main__":
    main()
