#!/usr/bin/env python3
"""Lists the include edges between the driver's folders and fails on a circle.

A quoted include is resolved as the compiler does: first beside the including file, then in the driver's
include folders (every folder under driver/ that holds a header). Usage: include-folders.py [--edges] [ROOT]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main(argv):
    show = "--edges" in argv
    args = [a for a in argv if not a.startswith("--")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    driver = os.path.join(root, "driver")
    files = []
    for base, _, names in os.walk(driver):
        files += [os.path.join(base, n) for n in names if n.endswith((".h", ".cpp", ".inc"))]
    dirs = sorted({os.path.dirname(f) for f in files if f.endswith(".h")})

    def resolve(src, name):
        for d in [os.path.dirname(src)] + dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None

    edges = {}
    for f in files:
        here = os.path.relpath(os.path.dirname(f), root)
        with open(f, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m:
                    continue
                p = resolve(f, m.group(1))
                if p is None or not p.startswith(driver + os.sep):
                    continue
                there = os.path.relpath(os.path.dirname(p), root)
                if there != here:
                    edges.setdefault((here, there), []).append(
                        f"{os.path.relpath(f, root)} -> {os.path.relpath(p, root)}")

    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    if show:
        for (a, b), why in sorted(edges.items()):
            print(f"{a} -> {b} ({len(why)})")

    # Tarjan's strongly connected components: a component of two or more folders is a circle.
    index, low, stack, on, comps = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    for comp in comps:
        print("include circle between: " + ", ".join(comp))
        for (a, b), why in sorted(edges.items()):
            if a in comp and b in comp:
                print(f"  {a} -> {b}: {why[0]}" + (f" (+{len(why) - 1} more)" if len(why) > 1 else ""))
    if comps:
        return 1
    print(f"no include circle between the driver's {len(graph)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
