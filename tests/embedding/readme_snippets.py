#!/usr/bin/env python3
"""The README's "Embedding" section shows code that the tests build or run: every fenced
block there but shell commands is marked with the file it comes from, on the line before
its fence (<!-- from examples/c/main.c -->), and must appear in that file word for word.
    readme_snippets.py SOURCE_DIR
Exit status 1 names each block that differs from its file or has no file."""

import os
import re
import sys

MARK = re.compile(r"<!-- from (\S+) -->")


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)]


def blocks(text):
    """(marked file or None, fence language, body, line number) of each fenced block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"```(\w*)$", lines[i])
        if fence:
            mark = MARK.fullmatch(lines[i - 1].strip()) if i else None
            end = lines.index("```", i + 1)
            yield (mark.group(1) if mark else None, fence.group(1),
                   "\n".join(lines[i + 1:end]) + "\n", i + 1)
            i = end
        i += 1


def main(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = section(f.read(), "Embedding")
    faults, checked = [], 0
    for path, language, body, line in blocks(text):
        if path is None:
            if language not in ("sh", "console"):
                faults.append(f"block at Embedding line {line} names no file")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                source = f.read()
        except OSError as err:
            faults.append(f"{path}: {err}")
            continue
        checked += 1
        if "\n" + body not in "\n" + source:  # whole lines
            faults.append(f"block at Embedding line {line} is not in {path} as written")
    if checked == 0:
        faults.append("no block in Embedding names its file")
    for fault in faults:
        print(f"readme snippets: {fault}", file=sys.stderr)
    print(f"readme snippets: {checked} checked, {len(faults)} wrong")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
