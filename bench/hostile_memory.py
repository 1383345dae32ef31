#!/usr/bin/env python3
"""Memory benchmark: small hostile patch archives against the real patcher (bench/gx_update), and hostile
file lists against the real server client and bundle list (bench/gx_file_list).

Each case is an archive under 1 MB that once made the patcher take far more memory than the files it
writes: a well-formed diff that repeats 1 MiB of old data into 1 GiB of output with a wrong checksum, a
diff entry that inflates to 1 GiB, "version" and "script" records of 16 MiB of line feeds, and a 9-byte
script whose zip header declares 1.5 GiB. bench/gx_hostile writes them; each is applied to its own
installation under /usr/bin/time -v, which reports the peak resident memory. The goal: no archive takes
more than 100 MB beyond the largest file it legitimately writes (the benign case writes 1 MiB).

File lists of 16 MiB (the most the server client accepts) are served by a plain static web server in this
script and read by bench/gx_file_list, which asks for the list with the real server client and reads it
into the bundle list, as the version check does: brackets nested 8 Mi deep (once 628 MB before being
refused), an entry whose value nests that deep, entries that all have invalid sizes, and well-formed entries
as small as one can be. The goal: no nested list takes more than 64 MB; the others are reported
with their peak as a multiple of the list's size.

Usage: bench/hostile_memory.py [--build DIR] [--data DIR] [--cases all|archives|lists]
"""
import argparse
import functools
import http.server
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

LIST_PATH = "index.php/apps/derezodarira/api/1.0/vd_files"
LIST_SIZE = 16 * 2**20
NESTED_GOAL_MB = 64


def peak_kib(stderr):
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    return int(found.group(1)) if found else 0


def elapsed_s(stderr):
    found = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", stderr)
    if not found:
        return 0.0
    hours, minutes, seconds = found.groups()
    return int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)


def run_archives(bin_folder, data):
    """The hostile patch archives; returns the worst peak beyond the largest file written, in MB."""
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
        outcome = "applied" if run.returncode == 0 else "refused: " + first_error(run.stderr)
        peak_mb = peak_kib(run.stderr) / 1024
        worst_excess = max(worst_excess, peak_mb - written / 2**20)
        print(f"| {case.name} | {archive.stat().st_size:,} B | {peak_mb:.0f} MB | {written / 2**20:.1f} MB | "
              f"{outcome} |")
    print(f"\nworst peak beyond the largest file written: {worst_excess:.0f} MB (goal: at most 100 MB)")
    return worst_excess


def first_error(stderr):
    lines = [line for line in stderr.splitlines() if line and not line.startswith("\t") and "Command" not in line]
    return lines[0] if lines else "?"


def nested(head, tail):
    """head, then brackets opened and closed as deep as LIST_SIZE bytes allow, then tail: valid JSON, so
    only its shape can refuse it."""
    depth = (LIST_SIZE - len(head) - len(tail)) // 2
    return head + "[" * depth + "]" * depth + tail


def entries(entry):
    """An array of copies of one entry, as many as LIST_SIZE bytes hold: whole entries only, since a list
    cut in the middle is not valid JSON and would be refused before it is read."""
    count = (LIST_SIZE - 1) // (len(entry) + 1)
    return "[" + ",".join([entry] * count) + "]"


def write_lists(data):
    """Each case's list where a static web server rooted at its folder serves the list path."""
    cases = {
        "nested brackets": nested("", ""),
        "nested inside an entry": nested('[{"name": "Veldmark Alpha r1.zip", "size": 1, "x": ', "}]"),
        "entries with invalid sizes": entries('{"size":0}'),
        "smallest well-formed entries": entries('{"size":1}'),
    }
    for name, text in cases.items():
        target = data / name / LIST_PATH
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return sorted(cases)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def run_lists(bin_folder, data):
    """The file lists; returns the worst peak of a nested list, in MB."""
    shutil.rmtree(data, ignore_errors=True)
    names = write_lists(data)
    print("| case | list | peak memory | peak / list size | time | outcome |")
    print("|---|---:|---:|---:|---:|---|")
    worst_nested = 0.0
    for name in names:
        handler = functools.partial(QuietHandler, directory=str(data / name))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        try:
            base = f"http://127.0.0.1:{server.server_address[1]}/{LIST_PATH[:-len('vd_files')]}"
            run = subprocess.run(["/usr/bin/time", "-v", str(bin_folder / "gx_file_list"), base],
                                 capture_output=True, text=True)
        finally:
            server.shutdown()
            thread.join()
            server.server_close()
        size = (data / name / LIST_PATH).stat().st_size
        counted = [line for line in run.stdout.splitlines() if line.endswith(" bundles")]
        if run.returncode == 0:
            outcome = "read: " + (counted[-1] if counted else "?")
        else:
            outcome = "refused: " + first_error(run.stderr)
        peak_mb = peak_kib(run.stderr) / 1024
        if name.startswith("nested"):
            worst_nested = max(worst_nested, peak_mb)
        print(f"| {name} | {size:,} B | {peak_mb:.0f} MB | {peak_mb * 2**20 / size:.1f} | "
              f"{elapsed_s(run.stderr):.2f} s | {outcome} |")
    print(f"\nworst peak of a nested list: {worst_nested:.0f} MB (goal: at most {NESTED_GOAL_MB} MB)")
    return worst_nested


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(root / "build" / "release"))
    parser.add_argument("--data", default="/var/tmp/veldmark-bench/hostile")
    parser.add_argument("--cases", choices=["all", "archives", "lists"], default="all")
    args = parser.parse_args()
    bin_folder = Path(args.build) / "bin"
    data = Path(args.data)
    ok = True
    if args.cases in ("all", "archives"):
        ok &= run_archives(bin_folder, data / "archives") <= 100
        print()
    if args.cases in ("all", "lists"):
        ok &= run_lists(bin_folder, data / "lists") <= NESTED_GOAL_MB
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
