#!/usr/bin/env python3
"""Checks that the engine's includes run one way: util, then params, model,
dsp, stream. A file may include its own folder and the folders before it;
anything else is printed and the check fails."""
import pathlib
import re
import sys

ORDER = ["util", "params", "model", "dsp", "stream"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"engine/([a-z_]+)/', re.M)


def main(root: pathlib.Path) -> int:
    faults = []
    for path in sorted((root / "engine").rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        folder = path.relative_to(root / "engine").parts[0]
        if folder not in ORDER:
            continue  # fuzz targets sit above the whole engine
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in ORDER and ORDER.index(target) > ORDER.index(folder):
                faults.append(f"{path.relative_to(root)} includes engine/{target}/, a later folder")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
