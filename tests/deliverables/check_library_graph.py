#!/usr/bin/env python3
"""Reads a library graph in DOT form (the build's library_graph.dot, or what `cmake --graphviz`
writes) and fails when our libraries depend on each other in a circle or a deliverable depends on
another deliverable. Prints the libraries lowest first, each with what it links."""

import argparse
import re
import sys

EDGE = re.compile(r'^\s*"([^"]+)"\s*->\s*"([^"]+)"')
NODE = re.compile(r'^\s*"([^"]+)"\s*(\[.*label\s*=\s*"([^"]+)".*\])?\s*;?\s*$')


def read(path):
    labels, edges = {}, []
    with open(path) as f:
        for line in f:
            m = EDGE.match(line)
            if m:
                edges.append((m.group(1), m.group(2)))
                continue
            m = NODE.match(line)
            if m:
                labels[m.group(1)] = m.group(3) or m.group(1)
    graph = {}
    for a, b in edges:
        graph.setdefault(labels.get(a, a), set()).add(labels.get(b, b))
        graph.setdefault(labels.get(b, b), set())
    for n in labels.values():
        graph.setdefault(n, set())
    return graph


def circles(graph):
    """Every strongly connected part with more than one member, or a member linking itself."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or v in graph[v]:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def lowest_first(graph):
    order, done = [], set()

    def place(v):
        if v in done:
            return
        done.add(v)
        for w in sorted(graph[v]):
            place(w)
        order.append(v)

    for v in sorted(graph):
        place(v)
    return order


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dot", help="graph file in DOT form")
    ap.add_argument("--ours", default=r"^(sv_|sonvek-shared$|sonvekbridged$|kestrixd$)",
                    help="regular expression naming our libraries and deliverables")
    ap.add_argument("--deliverables", default="sonvek-shared,sonvekbridged,kestrixd")
    a = ap.parse_args()

    ours = re.compile(a.ours)
    full = read(a.dot)
    graph = {n: {d for d in deps if ours.search(d)} for n, deps in full.items() if ours.search(n)}
    if not graph:
        print(f"{a.dot}: no library of ours in the graph")
        return 1

    errors = [f"circle: {' <-> '.join(c)}" for c in circles(graph)]
    deliverables = set(a.deliverables.split(","))
    for n in sorted(graph):
        for d in sorted(graph[n] & deliverables):
            errors.append(f"{n} links the deliverable {d}")

    if not errors:
        for n in lowest_first(graph):
            print(f"{n}: {' '.join(sorted(graph[n])) or '-'}")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
