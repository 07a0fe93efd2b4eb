#!/usr/bin/env python3
"""Runs a generator whose one output depends only on its inputs, through a cache.

    cached_output.py --cache <folder> --root <folder> --output <file> --input <file>... -- <command...>

The key is the SHA-256 of the inputs' contents, the command (with the output's path left
out and the paths under the root relative to it, so that any clone hits) and the Python
version. On a hit the output is copied from the cache; on a miss the
command runs and its output is stored. A fresh clone thus draws its pictures only once per
machine. The newest few entries of each output name are kept. CCACHE_DISABLE, which turns
the compiler's cache off, turns this one off too.
"""

import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

KEEP_PER_NAME = 8
MAX_INPUT_BYTES = 64 << 20


def key_of(inputs, command, output, root):
    digest = hashlib.sha256()
    digest.update(sys.version.encode())
    prefix = os.path.join(root, "")
    for part in command:
        if part == output:
            part = "<output>"
        elif part.startswith(prefix):
            part = "<root>/" + part[len(prefix):]
        digest.update(b"\0" + part.encode())
    for path in inputs:
        if not is_regular(path) or os.path.getsize(path) > MAX_INPUT_BYTES:
            raise SystemExit(f"cached_output: not a regular input file of at most 64 MB: {path}")
        with open(path, "rb") as f:
            digest.update(b"\0" + hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def store(cache, name, key, output):
    folder = os.path.join(cache, name)
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".part-")
    try:
        with os.fdopen(fd, "wb") as out, open(output, "rb") as src:
            shutil.copyfileobj(src, out)
        os.replace(temp, os.path.join(folder, key))
    except BaseException:
        os.unlink(temp)
        raise
    entries = sorted((e for e in os.scandir(folder) if e.is_file() and not e.name.startswith(".")),
                     key=lambda e: e.stat().st_mtime, reverse=True)
    for old in entries[KEEP_PER_NAME:]:
        os.unlink(old.path)


def main():
    args = sys.argv[1:]
    if "--" not in args:
        raise SystemExit("cached_output: the command follows --")
    split = args.index("--")
    parser = argparse.ArgumentParser(prog="cached_output.py")
    parser.add_argument("--cache", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--input", action="append", default=[])
    options = parser.parse_args(args[:split])
    command = args[split + 1:]
    if not command:
        raise SystemExit("cached_output: no command")

    if os.environ.get("CCACHE_DISABLE", "").lower() in ("1", "true", "yes"):  # no build cache at all
        subprocess.run(command, check=True)
        return
    key = key_of(options.input, command, options.output, options.root)
    name = os.path.basename(options.output)
    cached = os.path.join(options.cache, name, key)
    if is_regular(cached):
        shutil.copyfile(cached, options.output)
        try:
            os.utime(cached)  # the newest use is kept longest
        except OSError:  # a read-only cache still serves
            pass
        return
    subprocess.run(command, check=True)
    try:
        store(options.cache, name, key, options.output)
    except OSError as error:  # a cache that cannot be written costs the next build a run
        print(f"cached_output: not stored: {error}", file=sys.stderr)


if __name__ == "__main__":
    main()
