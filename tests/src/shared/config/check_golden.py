#!/usr/bin/env python3
"""Checks the golden renderings of the configuration classes with Python's own JSON parser.

Every file must hold exactly one JSON object whose keys are unique and in ascending byte order at
every level, and must be byte-for-byte what Python renders for the same value: "X.compact.json"
with no whitespace at all, "X.json" indented by four spaces with ": " after each key; in "X.wrapped.*"
files only the object inside the one-key wrapper follows these rules.
"""
import json
import pathlib
import sys


def ordered_pairs(pairs):
    keys = [k for k, _ in pairs]
    encoded = [k.encode("utf-8") for k in keys]
    if encoded != sorted(encoded) or len(set(keys)) != len(keys):
        raise ValueError("keys not unique and in byte order: %r" % keys)
    return dict(pairs)


def check(path):
    text = path.read_bytes().decode("utf-8")
    value = json.loads(text, object_pairs_hook=ordered_pairs)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    def render(v):
        if path.name.endswith(".compact.json"):
            return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
        return json.dumps(v, ensure_ascii=False, indent=4, separators=(",", ": "))

    if ".wrapped." in path.name:
        # Event payloads: a one-key wrapper without any whitespace around the indented object.
        if len(value) != 1:
            raise ValueError("a wrapper holds exactly one key")
        key, inner = next(iter(value.items()))
        expected = '{"%s":%s}' % (key, render(inner))
    else:
        expected = render(value)
    if text != expected:
        raise ValueError("rendering differs from Python's:\n%s\n%s" % (text, expected))


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "data" / "golden")
    files = sorted(folder.glob("*.json"))
    if not files:
        print("no golden files in %s" % folder)
        return 1
    failed = 0
    for f in files:
        try:
            check(f)
        except ValueError as e:
            failed += 1
            print("%s: %s" % (f.name, e))
    print("%d golden files checked, %d failed" % (len(files), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
