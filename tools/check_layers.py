#!/usr/bin/env python3
"""Checks that includes run one way. The engine's folders: util, then params,
model, dsp, stream; the engine includes nothing of the application. The
render side of the application: files, then presets, sound, legacy, render,
each above the whole engine. A file may include its own folder and the
folders before it; anything else is printed and the check fails."""
import pathlib
import re
import sys

LAYERS = {
    "engine": ["util", "params", "model", "dsp", "stream"],
    "app": ["files", "presets", "sound", "legacy", "render"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(engine|app)/([a-z_]+)/', re.M)


def faults_in(root: pathlib.Path, top: str) -> list[str]:
    order = LAYERS[top]
    faults = []
    for path in sorted((root / top).rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        folder = path.relative_to(root / top).parts[0]
        if folder not in order:
            continue  # fuzz targets sit above the whole engine; other app folders above these
        for target_top, target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if top == "engine" and target_top == "app":
                faults.append(f"{path.relative_to(root)} includes app/{target}/: the engine knows no front end")
            elif target_top == top and target in order and order.index(target) > order.index(folder):
                faults.append(f"{path.relative_to(root)} includes {top}/{target}/, a later folder")
            elif target_top == top == "app" and target not in order:
                faults.append(f"{path.relative_to(root)} includes app/{target}/, which builds on the render side")
    return faults


def main(root: pathlib.Path) -> int:
    faults = faults_in(root, "engine") + faults_in(root, "app")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
