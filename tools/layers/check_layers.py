#!/usr/bin/env python3
"""Checks that no library links or includes one of a higher layer.

The layers are the table of the section "## Layers" of docs/architecture.md: each row
gives a rank (lowest first), a name and the folders (or file prefixes) that belong to it;
a row whose name ends in "(tests only)" holds helpers that only test code may use. The
links come from the target graph that the build writes (tools/layers/TargetGraph.cmake),
the includes from the `#include` lines of every source under the mapped folders.

Usage: check_layers.py --root <source tree> --graph <build>/tavmir_targets.json
Prints one line per fault and exits with 1 when there is any.
"""

import argparse
import json
import os
import re
import sys
from dataclasses import dataclass

SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".hpp", ".h", ".ipp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
ROW_RE = re.compile(r"^\|\s*(\d+)\s*\|\s*([^|]+?)\s*\|([^|]*)\|")


@dataclass
class Layer:
    rank: int
    name: str
    tests_only: bool
    prefixes: list


class Table:
    def __init__(self, layers):
        self.layers = layers
        self.entries = sorted(((p, l) for l in layers for p in l.prefixes), key=lambda e: -len(e[0]))

    def layer_of(self, rel):
        """The layer of a path relative to the root (longest prefix wins), or None."""
        for prefix, layer in self.entries:
            if rel == prefix.rstrip("/") or rel.startswith(prefix):
                return layer
        return None


def read_table(doc_path):
    """The layer table of docs/architecture.md."""
    with open(doc_path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Layers\s*$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        raise SystemExit(f"{doc_path}: no section '## Layers'")
    layers = []
    for line in m.group(1).splitlines():
        row = ROW_RE.match(line)
        if not row:
            continue
        name = row.group(2)
        tests_only = name.endswith("(tests only)")
        if tests_only:
            name = name[: -len("(tests only)")].strip()
        prefixes = re.findall(r"`([^`]+)`", row.group(3))
        layers.append(Layer(int(row.group(1)), name, tests_only, prefixes))
    if not layers:
        raise SystemExit(f"{doc_path}: the section '## Layers' has no table rows")
    return Table(layers)


def is_test_path(rel):
    return "/tests/" in "/" + rel


def describe(layer):
    return f"{layer.name} ({layer.rank})"


class Checker:
    def __init__(self, root, graph, table, build_dir):
        self.root = os.path.realpath(root)
        self.build_dir = os.path.realpath(build_dir)
        self.graph = graph
        self.table = table
        self.faults = []
        self.generated = {}  # include prefix of a generated model -> owning target
        self.include_roots = set()
        for name, t in graph.items():
            for src in t["sources"]:
                path = self.absolute(t, src)
                m = re.search(r"/tavmir_model/([^/]+)/[^/]+$", path)
                if m and self.rel(path) is None:
                    self.generated.setdefault(m.group(1), name)
            for d in t["include_directories"] + t["interface_include_directories"]:
                if "$<" in d:
                    d = re.sub(r"^\$<BUILD_INTERFACE:(.*)>$", r"\1", d)
                if "$<" not in d and os.path.isdir(d) and self.rel(d) is not None:
                    self.include_roots.add(os.path.realpath(d))

    @staticmethod
    def absolute(target, src):
        return src if os.path.isabs(src) else os.path.join(target["source_dir"], src)

    def rel(self, path):
        """The path relative to the root, or None for one outside it or in the build."""
        path = os.path.realpath(path)
        if not path.startswith(self.root + os.sep) or path.startswith(self.build_dir + os.sep):
            return None
        return os.path.relpath(path, self.root)

    def fault(self, text):
        self.faults.append(text)

    # --- links -------------------------------------------------------------------------

    def target_layer(self, name):
        """The layer of a target: that of its sources in the tree (all must agree), else that
        of its public headers, else that of the folder that defines it; None outside the
        table."""
        t = self.graph[name]
        layers = {}
        for src in t["sources"]:
            rel = self.rel(self.absolute(t, src))
            if rel is None:
                continue
            layer = self.table.layer_of(rel)
            if layer is None:
                self.fault(f"{rel}: source of {name} is in no layer")
            else:
                layers[id(layer)] = layer
        if len(layers) > 1:
            names = ", ".join(describe(l) for l in layers.values())
            self.fault(f"{name}: sources in several layers: {names}")
        if layers:
            return max(layers.values(), key=lambda l: l.rank)
        # A target without sources (an interface library): where its headers are.
        for d in t["interface_include_directories"]:
            rel = self.rel(d) if "$<" not in d else None
            if rel is not None and self.table.layer_of(rel) is not None:
                return self.table.layer_of(rel)
        dir_rel = self.rel(t["source_dir"])
        return self.table.layer_of(dir_rel) if dir_rel is not None else None

    def in_desktop(self, name):
        """Whether the target belongs to the checked part of the tree (desktop/)."""
        t = self.graph[name]
        paths = [self.absolute(t, s) for s in t["sources"]] + t["interface_include_directories"] + [t["source_dir"]]
        for p in paths:
            rel = self.rel(p) if "$<" not in p else None
            if rel is not None and (rel == "desktop" or rel.startswith("desktop" + os.sep)):
                return True
        return False

    def check_links(self):
        layers = {}
        for name in self.graph:
            if not self.in_desktop(name):
                continue
            layer = self.target_layer(name)
            if layer is None:
                self.fault(f"{name}: target in {self.rel(self.graph[name]['source_dir'])} is in no layer")
                continue
            layers[name] = layer
        for name, layer in sorted(layers.items()):
            t = self.graph[name]
            for dep in self.links(t):
                dep_layer = layers.get(dep)
                if dep_layer is None:
                    continue
                if dep_layer.tests_only and not layer.tests_only and t["type"] != "EXECUTABLE":
                    self.fault(f"{name} ({describe(layer)}) links {dep}, which only tests may use")
                elif not layer.tests_only and not dep_layer.tests_only and dep_layer.rank > layer.rank:
                    self.fault(f"{name} ({describe(layer)}) links {dep} of the higher layer {describe(dep_layer)}")

    def links(self, t):
        out = []
        for item in t["link_libraries"] + t["interface_link_libraries"]:
            m = re.fullmatch(r"\$<LINK_ONLY:(.*)>", item)
            if m:
                item = m.group(1)
            if "$<" in item or item not in self.graph:
                continue
            out.append(item)
        return out

    # --- includes ----------------------------------------------------------------------

    def resolve(self, including, name):
        """The absolute path of an included header of the tree, the owning target of a
        generated one (as "target:<name>"), or None for anything else."""
        candidates = [os.path.join(os.path.dirname(including), name)]
        candidates += [os.path.join(r, name) for r in sorted(self.include_roots)]
        for c in candidates:
            if os.path.isfile(c):
                return os.path.realpath(c)
        prefix = name.split("/", 1)[0]
        if "/" in name and prefix in self.generated:
            return "target:" + self.generated[prefix]
        return None

    def check_includes(self):
        for top in ("desktop",):
            for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, top)):
                dirnames.sort()
                for fn in sorted(filenames):
                    if fn.endswith(SOURCE_SUFFIXES):
                        self.check_file(os.path.join(dirpath, fn))

    def check_file(self, path):
        rel = self.rel(path)
        layer = self.table.layer_of(rel)
        if layer is None:
            self.fault(f"{rel}: in no layer")
            return
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE_RE.finditer(text):
            target = self.resolve(path, m.group(1))
            if target is None:
                continue
            if target.startswith("target:"):
                owner = target[len("target:"):]
                dep_layer = self.target_layer(owner) if owner in self.graph else None
                what = f"{m.group(1)} (generated by {owner})"
            else:
                dep_layer = self.table.layer_of(self.rel(target))
                what = self.rel(target)
            if dep_layer is None:
                continue
            line = text.count("\n", 0, m.start()) + 1
            if dep_layer.tests_only and not layer.tests_only and not is_test_path(rel):
                self.fault(f"{rel}:{line}: includes {what}, which only tests may use")
            elif not layer.tests_only and not dep_layer.tests_only and dep_layer.rank > layer.rank:
                self.fault(f"{rel}:{line}: {describe(layer)} includes {what} of the higher layer {describe(dep_layer)}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True, help="the source tree")
    ap.add_argument("--graph", required=True, help="the target graph the build wrote")
    ap.add_argument("--doc", help="the document with the layer table (default: <root>/docs/architecture.md)")
    args = ap.parse_args(argv)
    table = read_table(args.doc or os.path.join(args.root, "docs", "architecture.md"))
    with open(args.graph, encoding="utf-8") as f:
        graph = json.load(f)
    checker = Checker(args.root, graph, table, os.path.dirname(os.path.abspath(args.graph)))
    checker.check_links()
    checker.check_includes()
    for fault in dict.fromkeys(checker.faults):
        print(fault)
    if checker.faults:
        print(f"{len(dict.fromkeys(checker.faults))} layering fault(s); the layers are in docs/architecture.md")
        return 1
    print(f"Layers hold: {len(graph)} targets checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
