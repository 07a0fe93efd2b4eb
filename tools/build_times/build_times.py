#!/usr/bin/env python3
"""What a build spent its time on, from ninja's log (`<build folder>/.ninja_log`).

  build_times.py report <ninja_log> [--top N] [--reference FILE] [--from-byte N]
      the longest steps, the seconds by kind of step (compiles, links, archives,
      precompiled headers, generated sources), and the seconds during which fewer steps ran
      than the build had processors for (the build's tail, where nothing else could run);
      with --reference, each long unit beside its seconds there and the totals' growth;
      with --from-byte, only the steps logged past that size of the log (one build's).
  build_times.py compare <old_log> <new_log> [--top N]
      the steps that grew most from one build to the other, and the totals of each.
  build_times.py save <ninja_log> <reference> [--note TEXT]
      writes the steps' seconds as a reference (tab-separated: seconds, output), the note
      (which build it was) as its first line.

A step's output is named relative to its build folder, so two clones compare. A log that
ninja appended to over several builds keeps each output's last run.
"""

import argparse
import os
import sys

def kind_of(output):
    if output.endswith(".o"):
        return "compile"
    if output.endswith((".pch", ".gch")):
        return "precompiled header"
    if output.endswith(".a"):
        return "archive"
    if output.endswith("_suites.cmake"):
        return "test listing"
    name = output.rsplit("/", 1)[-1]
    if "." not in name or name.endswith(".so"):
        return "link"
    return "generated"


def read_log(path, from_byte=0):
    """Returns {output: (start_ms, end_ms)} of the last run of every step, outputs named
    relative to the log's build folder; past `from_byte` only (what one build appended)."""
    folder = os.path.dirname(os.path.abspath(path)) + "/"
    steps = {}
    # Each ninja run counts its times from its own start and logs a step as it ends: a run
    # that follows another in the same log starts where the times fall back, and is placed
    # after it.
    offset, last_end, run_end = 0, 0, 0
    with open(path, encoding="utf-8", errors="replace") as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            raise ValueError(f"{path}: not a ninja log")
        if from_byte > log.tell():
            log.seek(from_byte)
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            try:
                start, end = int(fields[0]), int(fields[1])
            except ValueError:
                continue
            if end < last_end:
                offset = run_end
            last_end = end
            start, end = start + offset, end + offset
            run_end = max(run_end, end)
            output = fields[3]
            if output.startswith(folder) and os.path.basename(path) == ".ninja_log":
                output = output[len(folder):]
            elif output.startswith("/"):
                # A log copied out of its folder: the path below the build folder's name.
                parts = output.split("/")
                builds = [i for i, part in enumerate(parts) if part.startswith("build")]
                if builds:
                    output = "/".join(parts[builds[-1] + 1:])
            steps[output] = (start, end, fields[4])
    # A step that writes several files is logged once per file, with the same times: it
    # counts once (its first output by name). Every compile writes one object.
    kept, seen = {}, set()
    # Some steps name their output by its absolute path as well: the relative name wins.
    # Its outputs share the command's hash too, where two steps that ran in the same
    # milliseconds do not.
    for output in sorted(steps, key=lambda o: (o.startswith("/"), o)):
        start, end, command = steps[output]
        kind = kind_of(output)
        if kind != "compile":
            if (start, end, command) in seen:
                continue
            seen.add((start, end, command))
        kept[output] = (start, end)
    return kept


def seconds(times):
    return (times[1] - times[0]) / 1000.0


def short(output):
    """A step's output without the object folders' noise."""
    output = output.replace("CMakeFiles/", "").replace("tavmir_unity/", "")
    return output


def tail_seconds(steps, processors):
    """Seconds of the build's span during which fewer than `processors` steps ran."""
    events = []
    for start, end in steps.values():
        events.append((start, 1))
        events.append((end, -1))
    events.sort()
    running, last, idle = 0, None, 0
    for time, change in events:
        if last is not None and running < processors:
            idle += time - last
        running += change
        last = time
    return idle / 1000.0


def totals(steps):
    by_kind = {}
    for output, times in steps.items():
        kind = kind_of(output)
        by_kind[kind] = by_kind.get(kind, 0.0) + seconds(times)
    return by_kind


def span(steps):
    if not steps:
        return 0.0
    return (max(end for _, end in steps.values()) - min(start for start, _ in steps.values())) / 1000.0


def read_reference(path):
    reference = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("#") or not line.strip():
                continue
            value, output = line.rstrip("\n").split("\t", 1)
            reference[output] = float(value)
    return reference


def report(args):
    steps = read_log(args.log, args.from_byte)
    reference = read_reference(args.reference) if args.reference else None
    processors = args.processors or len(os.sched_getaffinity(0))
    by_kind = totals(steps)
    if args.reference:
        with open(args.reference, encoding="utf-8") as file:
            first = file.readline().strip()
        if first.startswith("# ") and "build_times.py save" not in first:
            print(f"Reference: {first[2:]}")
    print(f"Build steps: {len(steps)}, span {span(steps):.0f} s, "
          f"{sum(by_kind.values()):.0f} processor-seconds of steps")
    for kind in sorted(by_kind, key=by_kind.get, reverse=True):
        line = f"  {kind:<20} {by_kind[kind]:8.0f} s"
        if reference is not None:
            before = sum(v for o, v in reference.items() if kind_of(o) == kind)
            if before:
                line += f"   reference {before:8.0f} s ({(by_kind[kind] / before - 1) * 100:+.0f} %)"
        print(line)
    print(f"  fewer than {processors} steps at once for {tail_seconds(steps, processors):.0f} s of the span")
    print(f"The {args.top} longest steps (seconds{', reference' if reference is not None else ''}):")
    for output in sorted(steps, key=lambda o: seconds(steps[o]), reverse=True)[: args.top]:
        line = f"  {seconds(steps[output]):7.1f}"
        if reference is not None:
            before = reference.get(output)
            line += f"  {before:7.1f}" if before is not None else "      new"
        print(f"{line}  {short(output)}")
    return 0


def compare(args):
    old, new = read_log(args.old), read_log(args.new)
    old_kinds, new_kinds = totals(old), totals(new)
    print(f"Span: {span(old):.0f} s -> {span(new):.0f} s; steps {len(old)} -> {len(new)}")
    for kind in sorted(set(old_kinds) | set(new_kinds), key=lambda k: new_kinds.get(k, 0), reverse=True):
        print(f"  {kind:<20} {old_kinds.get(kind, 0):8.0f} s -> {new_kinds.get(kind, 0):8.0f} s")
    growth = []
    for output in set(old) | set(new):
        before = seconds(old[output]) if output in old else 0.0
        after = seconds(new[output]) if output in new else 0.0
        growth.append((after - before, before, after, output))
    growth.sort(reverse=True)
    print(f"The {args.top} steps that grew most (before, after, growth in seconds):")
    for change, before, after, output in growth[: args.top]:
        print(f"  {before:7.1f} {after:7.1f} {change:+7.1f}  {short(output)}")
    print(f"The {args.top} longest steps after (before, after):")
    for output in sorted(new, key=lambda o: seconds(new[o]), reverse=True)[: args.top]:
        before = f"{seconds(old[output]):7.1f}" if output in old else "    new"
        print(f"  {before} {seconds(new[output]):7.1f}  {short(output)}")
    return 0


def save(args):
    steps = read_log(args.log)
    with open(args.reference, "w", encoding="utf-8") as file:
        if args.note:
            file.write(f"# {args.note}\n")
        file.write("# seconds\toutput (build_times.py save)\n")
        for output in sorted(steps):
            file.write(f"{seconds(steps[output]):.1f}\t{output}\n")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("report")
    p.add_argument("log")
    p.add_argument("--top", type=int, default=15)
    p.add_argument("--reference")
    p.add_argument("--processors", type=int, default=0)
    p.add_argument("--from-byte", type=int, default=0, help="read the log from this size on")
    p.set_defaults(run=report)
    p = commands.add_parser("compare")
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("--top", type=int, default=20)
    p.set_defaults(run=compare)
    p = commands.add_parser("save")
    p.add_argument("log")
    p.add_argument("reference")
    p.add_argument("--note", default="", help="what the build was, as the file's first line")
    p.set_defaults(run=save)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (OSError, ValueError) as error:
        print(f"build_times.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
