"""The strongest frequency of a WAVE file, by sox's spectrum summed over the file's blocks."""
import subprocess


def peak_frequency(path):
    out = subprocess.run(["sox", path, "-n", "stat", "-freq"], capture_output=True, text=True).stderr
    sums = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                f, m = float(parts[0]), float(parts[1])
            except ValueError:
                continue
            sums[f] = sums.get(f, 0.0) + m
    return max(sums, key=sums.get) if sums else 0.0
