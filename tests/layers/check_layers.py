#!/usr/bin/env python3
"""Dependencies point one way: common -> core -> frameworks -> exchanges ->
execution -> local/web. Each folder of src/ may include only from its own
layer and those below it; this check fails naming the file and line of every
include that reaches up."""
import pathlib
import re
import sys

# Folder (prefix of a path under src/) -> include prefixes it must not use.
ABOVE_FRAMEWORKS = ("exchanges/", "execution/", "local/", "web/")
FORBIDDEN = {
    "common/": ("core/", "frameworks/") + ABOVE_FRAMEWORKS,
    "core/": ("frameworks/",) + ABOVE_FRAMEWORKS,
    "frameworks/technical_indicators/": ABOVE_FRAMEWORKS + ("frameworks/options_income/",),
    "frameworks/options_income/": ABOVE_FRAMEWORKS + ("frameworks/technical_indicators/",),
    "frameworks/": ABOVE_FRAMEWORKS,
    "exchanges/": ("execution/", "local/", "web/"),
    "execution/": ("local/", "web/"),
    "web/": ("local/",),
    "local/": (),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def rules_for(relative):
    # The most specific folder that matches decides.
    matches = [folder for folder in FORBIDDEN if relative.startswith(folder)]
    return FORBIDDEN[max(matches, key=len)] if matches else ()


def violations(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src).as_posix()
        forbidden = rules_for(relative)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1).startswith(forbidden) and forbidden:
                yield f"src/{relative}:{number}: includes \"{match.group(1)}\", a layer above it"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = list(violations(src))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
