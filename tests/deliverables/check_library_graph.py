#!/usr/bin/env python3
"""Reads a library graph in DOT form (the build's library_graph.dot, or what `cmake --graphviz`
writes) and fails when our libraries depend on each other in a circle, a deliverable depends on
another deliverable, or a library links one of ours whose headers none of its files include.
Prints the libraries lowest first, each with what it links.

A library's files are those of the folder whose CMakeLists.txt names it in sv_add_library (with the
sub-folders that are no library's folder of their own); its headers are the headers among them,
plus the public headers that --headers gives it."""

import argparse
import fnmatch
import os
import re
import sys

EDGE = re.compile(r'^\s*"([^"]+)"\s*->\s*"([^"]+)"')
NODE = re.compile(r'^\s*"([^"]+)"\s*(\[.*label\s*=\s*"([^"]+)".*\])?\s*;?\s*$')
LIBRARY = re.compile(r'\bsv_add_library\(\s*([A-Za-z0-9_]+)')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
HEADER_SUFFIXES = (".h", ".hpp")

# The configuration classes are declared among the public headers and built by the configuration
# library; the rest of the public headers belong to the interface library that carries them.
DEFAULT_HEADERS = ["sv_config=src/api/c/include/ConfigurationObjects*.h",
                   "sv_public_headers=src/api/c/include/*.h"]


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


def library_folders(root):
    """Library name -> its folder, from the sv_add_library calls under src/ and products/src/."""
    folders = {}
    for top in ("src", os.path.join("products", "src")):
        for dirpath, _, filenames in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" in filenames:
                with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
                    for name in LIBRARY.findall(f.read()):
                        folders[name] = dirpath
    return folders


def library_files(folder, all_folders):
    files = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if os.path.join(dirpath, d) not in all_folders)
        files.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(SOURCE_SUFFIXES))
    return files


def header_owners(root, folders, files, extra):
    """Header file name -> library. Folder headers first; --headers patterns for the rest."""
    owners = {}
    for lib, paths in files.items():
        for p in paths:
            if p.endswith(HEADER_SUFFIXES):
                owners.setdefault(os.path.basename(p), lib)
    for spec in extra:
        lib, _, pattern = spec.partition("=")
        directory = os.path.join(root, os.path.dirname(pattern))
        if not os.path.isdir(directory):
            continue
        for n in sorted(os.listdir(directory)):
            if fnmatch.fnmatch(n, os.path.basename(pattern)):
                owners.setdefault(n, lib)
                if lib in folders or lib in files:
                    files.setdefault(lib, []).append(os.path.join(directory, n))
    return owners


def included_libraries(paths, owners):
    used = set()
    for p in paths:
        with open(p, errors="replace") as f:
            for name in INCLUDE.findall(f.read()):
                lib = owners.get(os.path.basename(name))
                if lib is not None:
                    used.add(lib)
    return used


def unused_links(graph, root, extra):
    """(library, linked library) for every link of ours that no file of the library includes. A
    library whose own headers sit among another's (the configuration classes among the public
    headers) may link that one for its include folder."""
    folders = library_folders(root)
    all_folders = set(folders.values())
    files = {lib: library_files(folder, all_folders) for lib, folder in folders.items()}
    owners = header_owners(root, folders, files, extra)
    header_dirs = {}
    for lib, paths in files.items():
        for p in paths:
            if p.endswith(HEADER_SUFFIXES) and owners.get(os.path.basename(p)) == lib:
                header_dirs.setdefault(lib, set()).add(os.path.dirname(p))
    for spec in extra:
        lib, _, pattern = spec.partition("=")
        header_dirs.setdefault(lib, set()).add(os.path.join(root, os.path.dirname(pattern)))
    found = []
    for lib in sorted(graph):
        if lib not in folders:
            continue
        used = included_libraries(files[lib], owners)
        own_dirs = {os.path.dirname(p) for p in files[lib]}
        for dep in sorted(graph[lib]):
            if dep not in folders and dep not in header_dirs:
                continue
            if dep not in used and not (own_dirs & header_dirs.get(dep, set())):
                found.append((lib, dep))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dot", help="graph file in DOT form")
    ap.add_argument("--ours", default=r"^(sv_|sonvek-shared$|sonvekbridged$|kestrixd$)",
                    help="regular expression naming our libraries and deliverables")
    ap.add_argument("--deliverables", default="sonvek-shared,sonvekbridged,kestrixd")
    ap.add_argument("--source-root", help="source tree: also check that every link is included from")
    ap.add_argument("--headers", action="append", default=None, metavar="LIB=PATTERN",
                    help="headers outside LIB's folder that are LIB's (relative to the source root)")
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
    if a.source_root:
        extra = a.headers if a.headers is not None else DEFAULT_HEADERS
        for lib, dep in unused_links(graph, a.source_root, extra):
            errors.append(f"{lib} links {dep}, but none of its files includes a header of {dep}")

    if not errors:
        for n in lowest_first(graph):
            print(f"{n}: {' '.join(sorted(graph[n])) or '-'}")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
