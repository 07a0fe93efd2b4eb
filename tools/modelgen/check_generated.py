#!/usr/bin/env python3
"""Checks that a checked-in file is what the model generator writes.

    check_generated.py --expect FILE --name NAME --hint TEXT -- MODELGEN ARGUMENTS...

Runs modelgen.py with the arguments and an output folder of its own, and compares its file
NAME with FILE. On a difference it prints the start of a unified diff and how to write the
file again (TEXT), and fails.
"""

from __future__ import annotations

import argparse
import difflib
import os
import subprocess
import sys
import tempfile


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--expect", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--hint", required=True)
    ap.add_argument("modelgen", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    rest = args.modelgen[1:] if args.modelgen[:1] == ["--"] else args.modelgen
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run([sys.executable, "-B", os.path.join(here, "modelgen.py"), "--out-dir", out] + rest,
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            return 1
        with open(os.path.join(out, args.name), encoding="utf-8") as fh:
            written = fh.read()
    try:
        with open(args.expect, encoding="utf-8") as fh:
            checked_in = fh.read()
    except FileNotFoundError:
        checked_in = ""
    if written == checked_in:
        return 0
    diff = list(difflib.unified_diff(checked_in.splitlines(True), written.splitlines(True),
                                     args.expect, "what the generator writes"))
    sys.stdout.writelines(diff[:60])
    if len(diff) > 60:
        print(f"... ({len(diff) - 60} more lines of difference)")
    print(f"\n{args.expect} is not what the generator writes from the schemas. Write it again with:\n  {args.hint}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
