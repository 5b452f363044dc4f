#!/usr/bin/env python3
"""Checks what a deliverable exports against its list in exports/, and that it needs no other
deliverable. The list holds C names only: any C++ symbol exported (ours, or an instantiation of the
standard library's templates) is an error. Symbols the linker and the sanitizers define on their own
are left out of the comparison."""

import argparse
import os
import subprocess
import sys

TOOLCHAIN_PREFIXES = ("__asan", "___asan", "__odr_asan", "__ubsan", "__tsan", "__sanitizer", "__lsan")
TOOLCHAIN_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def read_list(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    ours = set()
    for line in out.split("\n"):
        if not line.strip():
            continue
        name = line.split()[-1].split("@")[0]
        if name in TOOLCHAIN_NAMES or name.startswith(TOOLCHAIN_PREFIXES):
            continue
        ours.add(name)
    return ours


def demangle(name):
    r = subprocess.run(["c++filt", name], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else name


def needed(library):
    out = subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout
    return [l.split("[", 1)[1].rstrip("]") for l in out.split("\n") if "(NEEDED)" in l]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lists", required=True, help="folder of <deliverable>.txt export lists")
    ap.add_argument("--name", required=True, help="the deliverable checked")
    ap.add_argument("--library", required=True, help="its shared library file")
    a = ap.parse_args()

    lists = {f[:-4]: set(read_list(os.path.join(a.lists, f)))
             for f in sorted(os.listdir(a.lists)) if f.endswith(".txt")}
    if a.name not in lists:
        print(f"no export list {a.name}.txt in {a.lists}")
        return 1
    expected = lists[a.name]
    foreign = set().union(*(v for k, v in lists.items() if k != a.name)) - expected

    have = exported(a.library)
    errors = []
    for s in sorted(expected - have):
        errors.append(f"missing export: {s}")
    for s in sorted(have & foreign):
        errors.append(f"exports a symbol of another deliverable: {s}")
    for s in sorted(have - expected - foreign):
        if s.startswith("_Z"):
            errors.append(f"exports a C++ symbol: {demangle(s)} ({s})")
        else:
            errors.append(f"exports a symbol not on its list: {s}")
    others = {f"lib{k}.so" for k in lists if k != a.name}
    for n in needed(a.library):
        if n in others:
            errors.append(f"needs another deliverable: {n}")

    for e in errors:
        print(f"{a.name}: {e}")
    if not errors:
        print(f"{a.name}: exports exactly its {len(expected)} listed symbols")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
