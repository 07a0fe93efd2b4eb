#!/usr/bin/env python3
"""Checks that what the README names exists: every code span (and every name in its
diagram) that looks like a path, a script, a library, an environment variable or a command
line with flags. A README that names a folder or a flag that is gone fails this check."""

import argparse
import re
import sys
from pathlib import Path

# Where a path that is not the repository's comes from: the user's machine, a URL.
MACHINE = ("~", "/", "http://", "https://", "$")
# The build folders: their files are made by the build, so only their source side is checked.
BUILD_DIRS = ("build/", "build-asan/", "build-tsan/")
# Folders beside the installed executable, with the source folder each is copied from.
INSTALLED = {"resources/": "desktop/tavmir/resources/"}


def spans(text):
    """The inline code spans of `text`, and the lines of its fenced blocks with the
    block's language."""
    inline, blocks = [], []
    fence = None
    for line in text.splitlines():
        if line.startswith("```"):
            fence = None if fence is not None else (line[3:].strip() or "text")
            continue
        if fence is not None:
            blocks.append((fence, line))
            continue
        # A table cell's `\|` is an escaped bar, not a cell's end.
        inline.extend(re.findall(r"`([^`]+)`", line.replace("\\|", "|")))
    return inline, blocks


class Tree:
    def __init__(self, root):
        self.root = root
        self._dirs = None
        self._sources = None

    def dirs(self):
        if self._dirs is None:
            self._dirs = [p for p in self.root.rglob("*") if p.is_dir() and not self._ignored(p)]
        return self._dirs

    def _ignored(self, p):
        rel = p.relative_to(self.root).parts
        return bool(rel) and (rel[0].startswith("build") or rel[0].startswith("."))

    def sources(self):
        """The text of the files that define flags and settings: the command line, the
        scripts (the tools' too) and the CMake files."""
        if self._sources is None:
            files = [self.root / "desktop/tavmir/src/cli.cpp"]
            files += sorted((self.root / "scripts").glob("*"))
            files += sorted(self.root.glob("tools/*/*.sh"))
            files += [p for p in self.root.rglob("CMakeLists.txt") if not self._ignored(p)]
            files += sorted((self.root / "cmake").glob("*.cmake"))
            self._sources = "\n".join(p.read_text(errors="replace") for p in files if p.is_file())
        return self._sources

    def path_exists(self, path):
        """A path relative to the repository, or to a folder of it that the README also
        names (a short path inside a named folder: `actors/window`)."""
        path = path.rstrip("/")
        if any(c in path for c in "*?["):
            return bool(list(self.root.glob(path)))
        if (self.root / path).exists():
            return True
        return any((d / path).exists() for d in self.dirs() if str(d).endswith("/src") or "/src/" in str(d))


def problems_of(readme, root):
    tree = Tree(root)
    text = readme.read_text()
    inline, blocks = spans(text)
    problems = []

    def check_path(span, where):
        for prefix in MACHINE:
            if span.startswith(prefix):
                return
        for build in BUILD_DIRS:
            if span.startswith(build):
                rest = span[len(build):]
                if rest and not tree.path_exists(str(Path(rest).parent) if "/" in rest.rstrip("/") else "."):
                    problems.append(f"{where}: {span}: no source folder for this build output")
                return
        for installed, source in INSTALLED.items():
            if span.startswith(installed):
                span = source + span[len(installed):]
        if not tree.path_exists(span):
            problems.append(f"{where}: {span}: no such path")

    def check_name(name, where):
        if not any(d.match(name) for d in tree.dirs()) and not re.search(
                r"\(\s*" + re.escape(name).replace(r"\*", r"[\w-]*") + r"[\s)]", tree.sources()):
            problems.append(f"{where}: {name}: no such library or folder")

    def check_setting(name, where):
        if name not in tree.sources():
            problems.append(f"{where}: {name}: no script or CMake file reads this setting")

    def check_command(words, where):
        script = words[0]
        if script.startswith("./") or script.startswith("scripts/") or script.startswith("bench/"):
            target = root / script.lstrip("./") if script.startswith("./") else root / script
            if not target.is_file():
                problems.append(f"{where}: {script}: no such script")
        elif script == "tavmir" and len(words) > 1 and not words[1].startswith("-") and "/" not in words[1] \
                and f'add_subcommand("{words[1]}"' not in tree.sources():
            problems.append(f"{where}: tavmir {words[1]}: no such role")
        for word in words:
            flag = word.split("=")[0]
            if re.fullmatch(r"--?[a-z][a-z0-9-]*", flag) and not re.search(
                    r'["\s,]' + re.escape(flag) + r'["\s,]', tree.sources()):
                problems.append(f"{where}: {flag}: no such flag")

    def check_span(span, where):
        span = span.strip()
        words = span.split()
        if re.fullmatch(r"[A-Z][A-Z0-9_]+(=\S*)?", span):
            check_setting(span.split("=")[0], where)
        elif re.fullmatch(r"(tavmir-[a-z0-9-]+\*?|effempeg)", span):
            check_name(span, where)
        elif words and (words[0] in ("tavmir", "bench/run.sh") or words[0].startswith("./scripts/")
                        or words[0].startswith("--") or words[0].startswith("scripts/")):
            check_command(words, where)
        elif len(words) == 1 and "/" in span and re.fullmatch(r"[\w.~/*$<>:-]+", span):
            if "<" not in span:
                check_path(span, where)

    for span in inline:
        check_span(span, "code span")
    for language, line in blocks:
        if language == "sh":
            command = line.split("#")[0].strip()
            if command:
                check_command(command.split(), "command")
        elif language == "mermaid":
            line = re.sub(r"<[^>]*>", " ", line)
            for token in re.findall(r"[\w.-]+(?:/[\w.-]*)+", line):
                if not token.startswith("http"):
                    check_path(token, "diagram")
            for name in re.findall(r"\btavmir-[a-z0-9-]+", line):
                check_name(name, "diagram")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--readme", type=Path)
    args = parser.parse_args()
    problems = problems_of(args.readme or args.root / "README.md", args.root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
