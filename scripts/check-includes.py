#!/usr/bin/env python3
"""Checks that the engine's includes run from a later stage to an earlier one.

The engine is storage <- tables <- sql, and each layer is a row of folders,
earliest first. A file may include the headers of its own folder, of the
earlier folders of its layer and of the earlier layers; never of a later
folder or layer. With --list it prints every include that crosses a folder,
as "file -> header (folder)".

Exit code 0 when every include runs the right way, 1 otherwise.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
LAYERS = [
    ("engine/storage", ["base", "types", "files", "pages", "blocks", "data", "index", "locks"]),
    ("engine/tables", ["services", "schema", "table", "accessor", "catalog", "session"]),
    ("engine/sql", ["syntax", "expr", "frame", "query", "commands", "cursor", "statement"]),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    listing = "--list" in sys.argv[1:]
    rank = {}  # header name -> (layer no, folder no, folder path)
    files = []
    for li, (layer, folders) in enumerate(LAYERS):
        for fi, folder in enumerate(folders):
            path = os.path.join(ROOT, layer, folder)
            if not os.path.isdir(path):
                print(f"check-includes: {layer}/{folder} is missing", file=sys.stderr)
                return 1
            for name in sorted(os.listdir(path)):
                if not name.endswith((".h", ".cpp")):
                    continue
                if name.endswith(".h"):
                    if name in rank:
                        print(f"check-includes: {name} is in two folders", file=sys.stderr)
                        return 1
                    rank[name] = (li, fi, f"{layer}/{folder}")
                files.append((li, fi, f"{layer}/{folder}/{name}"))
        # A file left at the layer's top is in no stage.
        for name in os.listdir(os.path.join(ROOT, layer)):
            if name.endswith((".h", ".cpp")):
                print(f"check-includes: {layer}/{name} lies in no stage folder", file=sys.stderr)
                return 1
    wrong = 0
    for li, fi, rel in files:
        with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            if header not in rank:
                continue  # outside the engine's layers
            hl, hf, where = rank[header]
            if (hl, hf) > (li, fi):
                print(f"{rel} -> {header} ({where}): includes a later stage")
                wrong += 1
            elif listing and (hl, hf) != (li, fi):
                print(f"{rel} -> {header} ({where})")
    if wrong:
        print(f"check-includes: {wrong} include(s) run back from an earlier stage to a later one", file=sys.stderr)
        return 1
    print("check-includes: every include runs from a later stage to an earlier one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
