#!/usr/bin/env python3
"""Checks the relative links between the repository's Markdown files.

Every link `[text](target)`, image `![alt](target)` and reference definition `[id]: target` in
every Markdown file that git tracks or would add (git ls-files --cached --others
--exclude-standard; without git, every .md file outside build/ and .git/) whose target is
relative must name a file or folder that exists and, in a git checkout, is not ignored (build/
is not in a fresh clone), and a `#anchor` must name a heading
of the Markdown file it points into (GitHub's slugs: lower case, punctuation dropped, blanks as
hyphens, -1, -2 ... after repeated headings) or an HTML id/name there. Links with a scheme
(https:, mailto:, ...) are not checked. Text in fenced code blocks and in code spans is no link.

    python3 scripts/check-links.py [ROOT]     exit status 0, or 1 with one line per broken link
    python3 scripts/check-links.py --self-test

Each broken link is reported as FILE:LINE: broken link 'TARGET': REASON. Python 3 standard
library only.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unicodedata
import urllib.parse

# [text](target "title") and ![alt](target): the text may hold one level of brackets; the
# target is <...> or a run without blanks that may hold balanced parentheses.
INLINE_LINK = re.compile(
    r"!?\[(?:[^\[\]\\]|\\.|\[[^\[\]]*\])*\]"
    r"\(\s*(<[^<>\n]*>|(?:[^\s()<>\\]|\\.|\([^\s()]*\))+)"
    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^()]*\)))?\s*\)")
# [id]: target at the start of a line (up to three blanks in).
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^<>]*>|\S+)")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(?:.|\n)*?(?<!`)\1(?!`)")
HTML_ANCHOR = re.compile(r"<[a-zA-Z][^>]*\s(?:id|name)\s*=\s*[\"']([^\"']+)[\"']")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def strip_code_spans(line: str) -> str:
    """The line with each code span blanked out, so that its text is read as no link."""
    return CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def prose_lines(text: str, keep_code_spans: bool = False) -> list[tuple[int, str]]:
    """(line number, text) of each line outside fenced code blocks, code spans blanked unless
    keep_code_spans (a heading's slug holds their text)."""
    lines = []
    fence = None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
            continue
        if fence is not None:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence) \
                    and line.strip() == match.group(1):
                fence = None
            continue
        lines.append((number, line if keep_code_spans else strip_code_spans(line)))
    return lines


def slug(heading: str) -> str:
    """GitHub's anchor of a heading's text: markup reduced to its text, lower case, every
    character that is no letter, digit, mark, blank, hyphen or underscore dropped, blanks as
    hyphens."""
    text = re.sub(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\([^)]*\)", r"\1", heading)
    text = re.sub(r"<[^>]+>", "", text)
    out = []
    for ch in text.strip().lower():
        category = unicodedata.category(ch)
        if ch in " -_" or category[0] in "LNM":
            out.append("-" if ch == " " else ch)
    return "".join(out)


def anchors(text: str) -> set[str]:
    """The anchors of a Markdown file: its headings' slugs (repeats numbered) and HTML ids."""
    found: set[str] = set()
    counts: dict[str, int] = {}
    previous = None
    for _, line in prose_lines(text, keep_code_spans=True):
        heading = None
        match = ATX_HEADING.match(line)
        if match:
            heading = match.group(2) or ""
        elif previous is not None and previous.strip() and SETEXT_UNDERLINE.match(line) \
                and not ATX_HEADING.match(previous) and not previous.startswith(("    ", "\t")) \
                and not re.match(r"^ {0,3}([-*+]|\d+[.)])\s", previous):
            heading = previous.strip()
        if heading is not None:
            base = slug(heading)
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
            previous = None
        else:
            previous = line
        found.update(HTML_ANCHOR.findall(line))
    return found


def link_targets(text: str) -> list[tuple[int, str]]:
    """(line number, target) of every link and reference definition in prose."""
    targets = []
    for number, line in prose_lines(text):
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            targets.append((number, definition.group(1)))
            continue
        for match in INLINE_LINK.finditer(line):
            targets.append((number, match.group(1)))
    return targets


def markdown_files(root: pathlib.Path) -> tuple[list[pathlib.Path], set[str] | None]:
    """The Markdown files to check and, in a git checkout, every path that git tracks or would
    add (else None)."""
    try:
        listing = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached", "--others",
                                  "--exclude-standard"], check=True,
                                 capture_output=True).stdout.decode("utf-8")
    except (OSError, subprocess.CalledProcessError):
        files = [p.relative_to(root) for p in root.rglob("*.md")
                 if not {"build", ".git"} & set(p.relative_to(root).parts)]
        return sorted(files), None
    # Paths relative to root, as git lists them from there.
    tracked = {name for name in listing.split("\0") if name}
    files = [pathlib.Path(name) for name in sorted(tracked) if name.lower().endswith(".md")]
    return files, tracked


def is_tracked(relative: str, tracked: set[str]) -> bool:
    """A listed file, or a folder that holds one."""
    relative = relative.rstrip("/")
    return relative in tracked or relative == "" or any(
        name.startswith(relative + "/") for name in tracked)


def check(root: pathlib.Path) -> tuple[list[str], int, int]:
    """(error lines, links checked, files read) for the tree at root."""
    root = root.resolve()
    files, tracked = markdown_files(root)
    texts: dict[pathlib.Path, str] = {}
    anchor_cache: dict[pathlib.Path, set[str]] = {}

    def read(path: pathlib.Path) -> str:
        if path not in texts:
            texts[path] = path.read_text(encoding="utf-8")
        return texts[path]

    errors = []
    checked = 0
    for name in files:
        source = root / name
        if not source.is_file():
            continue
        for number, target in link_targets(read(source)):
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            checked += 1
            where = f"{name.as_posix()}:{number}: broken link '{target}'"
            path_part, _, anchor = target.partition("#")
            path_part = urllib.parse.unquote(path_part.partition("?")[0])
            if path_part.startswith("/"):
                resolved = root / path_part.lstrip("/")
            elif path_part:
                resolved = source.parent / path_part
            else:
                resolved = source
            resolved = pathlib.Path(os.path.normpath(resolved))
            try:
                relative = resolved.relative_to(root).as_posix()
            except ValueError:
                errors.append(f"{where}: it points outside the repository")
                continue
            if relative == ".":
                relative = ""
            if not resolved.exists():
                errors.append(f"{where}: no such file or folder")
                continue
            if tracked is not None and not is_tracked(relative, tracked):
                errors.append(f"{where}: ignored by git, so not in a fresh clone")
                continue
            if anchor:
                if not (resolved.is_file() and resolved.suffix.lower() == ".md"):
                    errors.append(f"{where}: an anchor into a file that is not Markdown")
                    continue
                if resolved not in anchor_cache:
                    anchor_cache[resolved] = anchors(read(resolved))
                if urllib.parse.unquote(anchor) not in anchor_cache[resolved]:
                    errors.append(f"{where}: no heading with the anchor '#{anchor}'")
    return errors, checked, len(files)


def self_test() -> int:
    """Runs the check on small trees: a good one must pass, each broken link must be found at
    its file and line, and none of the things that are no links may be taken for one."""
    good = {
        "README.md": "# Top\n\nSee [the guide](docs/guide.md), [its part](docs/guide.md#part-two-b),\n"
                     "[a folder](docs/), [here](#top), [ref][r] and ![img](docs/pic.png \"t\").\n\n"
                     "[r]: docs/guide.md#über-größe\n\n"
                     "`[not a link](missing.md)` and <https://example.org> are not checked,\n"
                     "nor is [web](https://example.org/x.md).\n\n"
                     "```\n[in a fence](missing.md)\n```\n",
        "docs/guide.md": "Guide\n=====\n\n## Part two: `b`\n\n## Über Größe\n\n## Part\n\n## Part\n\n"
                         "[up](../README.md#top), [again](#part-1), [setext](#guide)\n",
        "docs/pic.png": "",
    }
    broken = dict(good)
    broken["docs/guide.md"] = good["docs/guide.md"] + "\n[gone](../nowhere.md)\n"
    broken["README.md"] = good["README.md"] + "[bad anchor](docs/guide.md#part-three)\n"
    broken["docs/extra.md"] = "x\n\n[out](../../outside.md) [self](#no-such)\n"
    expected = {
        "README.md:14: broken link 'docs/guide.md#part-three': no heading",
        "docs/guide.md:14: broken link '../nowhere.md': no such file",
        "docs/extra.md:3: broken link '../../outside.md': it points outside",
        "docs/extra.md:3: broken link '#no-such': no heading",
    }
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        # git must not take the scratch trees for part of a checkout around them.
        os.environ["GIT_CEILING_DIRECTORIES"] = scratch
        for label, tree in (("good", good), ("broken", broken)):
            root = pathlib.Path(scratch) / label
            for name, text in tree.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text, encoding="utf-8")
            errors, checked, _ = check(root)
            if label == "good":
                if errors:
                    failures.append(f"a good tree gave errors: {errors}")
                if checked != 9:
                    failures.append(f"a good tree: {checked} links checked, 9 expected")
            else:
                for line in expected:
                    if not any(e.startswith(line) for e in errors):
                        failures.append(f"not reported: {line}")
                if len(errors) != len(expected):
                    failures.append(f"{len(errors)} errors, {len(expected)} expected: {errors}")
        # In a git checkout, a target that git ignores is broken as well.
        root = pathlib.Path(scratch) / "good"
        (root / ".gitignore").write_text("*.png\n", encoding="utf-8")
        try:
            subprocess.run(["git", "init", "-q", str(root)], check=True, capture_output=True)
            subprocess.run(["git", "-C", str(root), "add", "README.md"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            failures.append(f"git could not set up the tracked tree: {e}")
        else:
            errors, _, files = check(root)
            want = "README.md:4: broken link 'docs/pic.png': ignored by git"
            if files != 2 or len(errors) != 1 or not errors[0].startswith(want):
                failures.append(f"ignored target: got {errors} ({files} files), want {want}")
    for failure in failures:
        print(f"check-links self-test: {failure}", file=sys.stderr)
    print(f"check-links self-test: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: scripts/check-links.py [ROOT] | --self-test", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[0]) if argv else pathlib.Path(__file__).resolve().parent.parent
    errors, checked, files = check(root)
    for line in errors:
        print(line)
    print(f"check-links: {checked} relative links in {files} Markdown files, "
          f"{len(errors)} broken")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
