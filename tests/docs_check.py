#!/usr/bin/python3
"""The documents agree with the programs: each program's --help, on standard
output with status 0, is the code block that README.md or a docs/ page marks
with <!-- help: PROGRAM --> (leading and trailing empty lines aside); every
relative link of README.md, docs/*.md and the folders' README.md names a file
that exists, and a heading of it where the link names one; and a message that
sends the user to a README section by name names one that exists.

usage: docs_check.py SOURCE_DIR PROGRAM=PATH ...
"""
import glob
import os
import re
import subprocess
import sys
from typing import Dict, List, Optional, Tuple

FENCE = re.compile(r"^```")
MARK = re.compile(r"^<!-- help: (\S+) -->$")
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`[^`]*`")


def documents(src):
    return ([os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs", "*.md"))) +
            sorted(glob.glob(os.path.join(src, "*", "README.md"))))


def strip_blank_ends(lines):
    while lines and lines[0] == "":
        lines = lines[1:]
    while lines and lines[-1] == "":
        lines = lines[:-1]
    return lines


def marked_blocks(path):
    """{program: [(line number, block lines)]} of the code blocks marked in path."""
    blocks: Dict[str, List[Tuple[int, Optional[List[str]]]]] = {}
    lines = open(path, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        m = MARK.match(line)
        if not m:
            continue
        if i + 1 >= len(lines) or not FENCE.match(lines[i + 1]):
            blocks.setdefault(m.group(1), []).append((i + 1, None))
            continue
        end = i + 2
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        blocks.setdefault(m.group(1), []).append((i + 1, lines[i + 2:end]))
    return blocks


def check_help(src, programs):
    problems = []
    found: Dict[str, List[Tuple[str, int, Optional[List[str]]]]] = {}
    for path in documents(src):
        for name, entries in marked_blocks(path).items():
            for line, block in entries:
                found.setdefault(name, []).append((os.path.relpath(path, src), line, block))
    for name, exe in programs.items():
        # A wide terminal must not rewrap a program's help away from its document.
        env = dict(os.environ, COLUMNS="200")
        r = subprocess.run([exe, "--help"], capture_output=True, text=True, env=env)
        if r.returncode != 0 or r.stderr or not r.stdout:
            problems.append("%s --help: status %d, %d bytes on standard output, standard error %r"
                            % (name, r.returncode, len(r.stdout), r.stderr[:200]))
            continue
        entries = found.pop(name, [])
        if len(entries) != 1:
            problems.append("%s: %d code blocks marked <!-- help: %s -->, not one" % (name, len(entries), name))
            continue
        doc, line, block = entries[0]
        if block is None:
            problems.append("%s:%d: the mark for %s is not followed by a code block" % (doc, line, name))
            continue
        want = strip_blank_ends(r.stdout.rstrip("\n").split("\n"))
        got = strip_blank_ends(block)
        if got != want:
            first = next(i for i in range(max(len(got), len(want)))
                         if i >= len(got) or i >= len(want) or got[i] != want[i])
            problems.append("%s:%d: the block of %s differs from its --help at block line %d:\n  doc:  %r\n  help: %r"
                            % (doc, line, name, first + 1, got[first] if first < len(got) else None,
                               want[first] if first < len(want) else None))
    for name, entries in found.items():
        problems.append("%s:%d: <!-- help: %s --> names no program under test" % (entries[0][0], entries[0][1], name))
    return problems


def slug(heading):
    """The anchor a Markdown heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = CODE_SPAN.sub(lambda m: m.group(0)[1:-1], heading.strip())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def prose_lines(path):
    """The lines of path outside fenced code blocks, with their numbers."""
    inside = False
    for n, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield n, line


def anchors(path):
    seen: Dict[str, int] = {}
    out = set()
    for _, line in prose_lines(path):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        s = slug(m.group(1))
        k = seen.get(s, 0)
        seen[s] = k + 1
        out.add(s if k == 0 else "%s-%d" % (s, k))
    return out


def check_links(src):
    problems = []
    for path in documents(src):
        doc = os.path.relpath(path, src)
        for n, line in prose_lines(path):
            for m in LINK.finditer(CODE_SPAN.sub("", line)):
                target = m.group(1) or m.group(2)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # a URL
                file_part, _, anchor = target.partition("#")
                where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                if not os.path.exists(where):
                    problems.append("%s:%d: the link %s names no file" % (doc, n, target))
                elif anchor and where.endswith(".md") and anchor not in anchors(where):
                    problems.append("%s:%d: the link %s names no heading of %s"
                                    % (doc, n, target, os.path.relpath(where, src)))
    return problems


def check_named_sections(src):
    """Messages of the programs that send the user to a README section by name name one that exists."""
    problems = []
    headings = {re.sub(r"^#+\s+", "", line).strip() for _, line in prose_lines(os.path.join(src, "README.md"))
                if line.startswith("#")}
    for path in sorted(glob.glob(os.path.join(src, "src", "*.cpp"))) + [os.path.join(src, "scripts", "corvex-report")]:
        for n, line in enumerate(open(path, encoding="utf-8"), 1):
            for name in re.findall(r'see \\?"([^"\\]+)\\?" in the README', line):
                if name not in headings:
                    problems.append("%s:%d: a message names the README section \"%s\", which it lacks"
                                    % (os.path.relpath(path, src), n, name))
    return problems


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    src = argv[1]
    programs = dict(a.split("=", 1) for a in argv[2:])
    problems = check_help(src, programs) + check_links(src) + check_named_sections(src)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    print("docs: %d programs' help and every link agree with the documents" % len(programs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
