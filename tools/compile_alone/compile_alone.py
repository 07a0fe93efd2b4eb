#!/usr/bin/env python3
"""Compiles every source of a build folder alone, and every generated header alone.

A unity unit (cmake/TavmirUnity.cmake) puts its sources one after another into one
translation unit, and a precompiled header puts its headers before every source: a source
that forgets an include, or uses a helper of another source, still compiles there, and fails
in a build with TAVMIR_UNITY_BUILD=OFF, without precompiled headers, or in a build folder
outside the checkout (where the generated sources compile alone). This check takes the
commands of compile_commands.json, splits every unit into its sources, and checks each source
with its unit's command (-fsyntax-only, without the precompiled header and without the
unit's `-iquote <root>`), then each header that the model generator wrote, included alone
with the command of a source that sees it.

Usage: compile_alone.py --build DIR [--jobs N] [--filter REGEX] [--list]
Prints one block per file that does not compile and exits with 1 when there is any.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time
from dataclasses import dataclass

UNIT_RE = re.compile(r"/tavmir_unity/[^/]+/unity_[^/]+\.cxx$")
UNIT_INCLUDE_RE = re.compile(r'^#include "([^"]+)"$', re.M)
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c")


@dataclass
class Job:
    name: str          # what a failure names: the source, or the header
    args: list[str]    # the compiler's arguments
    directory: str
    stdin: str | None  # the text compiled in place of a file (a header's check)


def strip_args(args: list[str], file: str, root: str | None) -> list[str]:
    """The arguments of a compile, less what makes an object, the precompiled header and the
    unit's root folder: what is left checks the file as its own translation unit."""
    out: list[str] = []
    i = 0
    while i < len(args):
        a = args[i]
        nxt = args[i + 1] if i + 1 < len(args) else None
        if a in ("-o", "-MF", "-MT", "-MQ") and nxt is not None:
            i += 2
            continue
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch", "-fpch-preprocess", "-fpch-instantiate-templates"):
            i += 1
            continue
        if a == "-include" and nxt is not None and "cmake_pch" in nxt:
            i += 2
            continue
        # clang: -Xclang -include-pch -Xclang <pch> -Xclang -include -Xclang <header>
        if a == "-Xclang" and nxt in ("-include-pch", "-include") and i + 3 < len(args) and "cmake_pch" in args[i + 3]:
            i += 4
            continue
        if a == "-iquote" and nxt is not None and root is not None and os.path.normpath(nxt) == root:
            i += 2
            continue
        if a == file:
            i += 1
            continue
        out.append(a)
        i += 1
    return out


def entry_args(entry: dict) -> list[str]:
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def unit_root(args: list[str]) -> str | None:
    for i, a in enumerate(args[:-1]):
        if a == "-iquote":
            return os.path.normpath(args[i + 1])
    return None


def absolute(path: str, directory: str) -> str:
    return os.path.normpath(os.path.join(directory, path))


def source_jobs(entries: list[dict], build: str) -> tuple[list[Job], list[tuple[list[str], str, list[str]]]]:
    """One job per source (a unit's sources one by one), and per entry its cleaned arguments
    with the sources it compiles (for choosing a command for the generated headers)."""
    jobs: list[Job] = []
    commands = []
    seen: set[str] = set()
    for e in entries:
        directory = e["directory"]
        file = absolute(e["file"], directory)
        args = entry_args(e)
        file_arg = next((a for a in args if absolute(a, directory) == file), e["file"])
        if "/CMakeFiles/" in file and "cmake_pch" in file:
            continue  # the host of a precompiled header
        if UNIT_RE.search(file):
            root = unit_root(args)
            with open(file, encoding="utf-8") as fh:
                sources = [os.path.join(root or "", rel) for rel in UNIT_INCLUDE_RE.findall(fh.read())]
        else:
            root = None
            sources = [file]
        base = strip_args(args, file_arg, root)
        commands.append((base, directory, sources))
        for source in sources:
            if source in seen or not source.endswith(SOURCE_SUFFIXES):
                continue
            seen.add(source)
            jobs.append(Job(os.path.relpath(source, build) if source.startswith(build + os.sep) else source,
                            base + ["-fsyntax-only", source], directory, None))
    return jobs, commands


def include_dirs(args: list[str], directory: str) -> list[str]:
    dirs = []
    for i, a in enumerate(args):
        if a in ("-I", "-isystem") and i + 1 < len(args):
            dirs.append(absolute(args[i + 1], directory))
        elif a.startswith("-I") and len(a) > 2:
            dirs.append(absolute(a[2:], directory))
        elif a.startswith("-isystem") and len(a) > len("-isystem"):
            dirs.append(absolute(a[len("-isystem"):], directory))
    return dirs


INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def header_jobs(build: str, commands) -> list[Job]:
    """One job per header that the model generator wrote (<dir>/tavmir_model/<prefix>/x.hpp),
    included alone with the command of a source that includes it, else of a source of its own
    model, else of any that sees it."""
    roots: dict[str, list[str]] = {}
    for top, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if os.path.basename(os.path.dirname(top)) == "tavmir_model":
            root = os.path.dirname(top)
            roots.setdefault(root, []).extend(os.path.join(top, f) for f in files if f.endswith(".hpp"))
    includers: dict[str, tuple[list[str], str]] = {}  # an include's text: the command of a source with it
    for base, directory, sources in commands:
        for source in sources:
            try:
                with open(source, encoding="utf-8", errors="replace") as fh:
                    names = INCLUDE_RE.findall(fh.read())
            except OSError:
                continue
            for name in names:
                includers.setdefault(name, (base, directory))
    jobs = []
    for root, headers in sorted(roots.items()):
        own = None
        seeing = None
        for base, directory, sources in commands:
            if root not in include_dirs(base, directory):
                continue
            if own is None and any(s.startswith(root + os.sep) for s in sources):
                own = (base, directory)
            if seeing is None:
                seeing = (base, directory)
        for header in sorted(headers):
            rel = os.path.relpath(header, root)
            chosen = includers.get(rel)
            if chosen is None or root not in include_dirs(*chosen):
                chosen = own or seeing
            if chosen is None:
                continue  # no source sees it
            base, directory = chosen
            jobs.append(Job(os.path.relpath(header, build), base + ["-fsyntax-only", "-x", "c++", "-"], directory,
                            f'#include "{rel}"\n'))
    return jobs


def run(job: Job) -> tuple[Job, int, str, float]:
    started = time.monotonic()
    p = subprocess.run(job.args, cwd=job.directory, input=job.stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    return job, p.returncode, p.stdout, time.monotonic() - started


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="a configured build folder (compile_commands.json)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--filter", help="only the files whose name matches this regular expression")
    ap.add_argument("--list", action="store_true", help="print the commands, compile nothing")
    args = ap.parse_args(argv)

    build = os.path.abspath(args.build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as fh:
        entries = json.load(fh)
    sources, commands = source_jobs(entries, build)
    jobs = sources + header_jobs(build, commands)
    if args.filter:
        jobs = [j for j in jobs if re.search(args.filter, j.name)]
    if args.list:
        for j in jobs:
            print(f"{j.name}: {shlex.join(j.args)}" + (f" <<< {j.stdin.strip()}" if j.stdin else ""))
        return 0

    started = time.monotonic()
    failed = []
    slowest = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for done in concurrent.futures.as_completed([pool.submit(run, j) for j in jobs]):
            job, code, output, seconds = done.result()
            slowest.append((seconds, job.name))
            if code != 0:
                failed.append(job.name)
                print(f"== {job.name} does not compile alone:\n{output}", flush=True)
    print(f"compile_alone: {len(jobs)} files ({len(sources)} sources), {len(failed)} failed, "
          f"{time.monotonic() - started:.0f} s")
    for seconds, name in sorted(slowest, reverse=True)[:5]:
        print(f"  {seconds:6.1f} s  {name}")
    for name in failed:
        print(f"  failed: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
