#!/usr/bin/env python3
"""Memory benchmark: small hostile patch archives against the real patcher (bench/gx_update).

Each case is an archive under 1 MB that once made the patcher take far more memory than the files it
writes: a well-formed diff that repeats 1 MiB of old data into 1 GiB of output with a wrong checksum, a
diff entry that inflates to 1 GiB, "version" and "script" records of 16 MiB of line feeds, and a 9-byte
script whose zip header declares 1.5 GiB. bench/gx_hostile writes them; each is applied to its own
installation under /usr/bin/time -v, which reports the peak resident memory. The goal: no archive takes
more than 100 MB beyond the largest file it legitimately writes (the benign case writes 1 MiB).

Usage: bench/hostile_memory.py [--build DIR] [--data DIR]
"""
import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path


def peak_kib(stderr):
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    return int(found.group(1)) if found else 0


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(root / "build" / "release"))
    parser.add_argument("--data", default="/var/tmp/veldmark-bench/hostile")
    args = parser.parse_args()
    bin_folder = Path(args.build) / "bin"
    data = Path(args.data)
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([str(bin_folder / "gx_hostile"), str(data)], check=True, stdout=subprocess.DEVNULL)

    print("| case | archive | peak memory | largest file written | outcome |")
    print("|---|---:|---:|---:|---|")
    worst_excess = 0.0
    for case in sorted(p for p in data.iterdir() if p.is_dir()):
        archive = case / "Veldmark Alpha r1-r2.zip"
        game = case / "game"
        before = {p: p.stat().st_size for p in game.rglob("*") if p.is_file()}
        run = subprocess.run(["/usr/bin/time", "-v", str(bin_folder / "gx_update"), str(game), str(archive)],
                             capture_output=True, text=True)
        written = max((p.stat().st_size for p in game.rglob("*")
                       if p.is_file() and before.get(p) != p.stat().st_size), default=0)
        if run.returncode == 0:
            written = max(written, max(before.values(), default=0))
        error_lines = [line for line in run.stderr.splitlines()
                       if line and not line.startswith("\t") and "Command" not in line]
        outcome = "applied" if run.returncode == 0 else "refused: " + (error_lines[0] if error_lines else "?")
        peak_mb = peak_kib(run.stderr) / 1024
        worst_excess = max(worst_excess, peak_mb - written / 2**20)
        print(f"| {case.name} | {archive.stat().st_size:,} B | {peak_mb:.0f} MB | {written / 2**20:.1f} MB | "
              f"{outcome} |")
    print(f"\nworst peak beyond the largest file written: {worst_excess:.0f} MB (goal: at most 100 MB)")
    return 0 if worst_excess <= 100 else 1


if __name__ == "__main__":
    sys.exit(main())
