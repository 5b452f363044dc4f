"""Prints one command of the README as a reader copies it: the first indented line of the named
section that begins with the given words, joined with the lines it continues (a trailing backslash),
without a trailing comment. A section runs from its heading to the next heading of any level.

Usage: readme_command.py README.md SECTION-HEADING-START FIRST-WORDS
"""
import re
import sys


def command(readme, section, first):
    lines = open(readme, encoding="utf-8").read().splitlines()
    inside = False
    for i, line in enumerate(lines):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            inside = heading.group(1).startswith(section)
            continue
        if not inside or not line.startswith("    ") or not line.strip().startswith(first):
            continue
        parts = [line.strip()]
        while parts[-1].endswith("\\") and i + 1 < len(lines):
            i += 1
            parts[-1] = parts[-1][:-1].rstrip()
            parts.append(lines[i].strip())
        return re.sub(r"\s+#\s.*$", "", " ".join(parts))
    return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    found = command(*sys.argv[1:])
    if found is None:
        sys.exit("%s: no command beginning '%s' in the section '%s'" % (sys.argv[1], sys.argv[3], sys.argv[2]))
    print(found)


if __name__ == "__main__":
    main()
