#!/usr/bin/env python3
"""Diff engine benchmark: our libhdiffz (through the program's adapter, bench/gx_hdiff) against bsdiff,
xdelta3 -9 and zstd -19 --long --patch-from, on real releases of npm packages (one file per pair, of every
kind a game ships: Go, Rust and C/C++ executables and libraries for Linux and Windows, an ARM64 executable,
a WebAssembly module, JavaScript (game engines among it) and JSON bundles, fonts, already-compressed
archives and images) and on synthetic cases. Prints one markdown table and the goals' summary lines.

Sizes are what a patch costs in the download: each patch deflated at level 9 (the patch archive's
compression), or left as it is when deflate does not help (as for ours, whose streams are packed already).
Times are wall-clock seconds of each command (the median of fifteen runs for commands under a tenth of a
second, of five under half a second); peak memory is the maximum resident set size that /usr/bin/time -v
reports. Every applied output is compared byte for byte with the new file.

Usage: bench/diff_bench.py [--data DIR] [--build DIR] [--only NAME,...]
--only takes pair names from NPM_PAIRS and SYNTHETIC_PAIRS; "synthetic" selects all synthetic pairs.
Data (downloaded packages, synthetic files, patches) lives outside the repository, by default in
/var/tmp/veldmark-bench. The release build must exist: cmake --preset release && cmake --build --preset release
"""
import argparse
import hashlib
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
import zlib
from pathlib import Path

# name (for --only and the table), kind, package, old version, new version, file inside the package (None:
# the largest file both versions ship under the same path). Pairs "apart" skip releases in between; the names
# of pairs measured before stay as they are so that tables compare across runs.
NPM_PAIRS = [
    ("esbuild", "Go executable", "@esbuild/linux-x64", "0.19.11", "0.19.12", None),
    ("esbuild-apart", "Go executable, 3 releases apart", "@esbuild/linux-x64", "0.19.9", "0.19.12", None),
    ("tsgo-nightly", "Go executable, consecutive nightlies", "@typescript/native-preview-linux-x64",
     "7.0.0-dev.20260706.1", "7.0.0-dev.20260707.2", None),
    ("rollup", "Rust library", "@rollup/rollup-linux-x64-gnu", "4.9.5", "4.9.6", None),
    ("lightningcss", "Rust library", "lightningcss-linux-x64-gnu", "1.22.0", "1.22.1", None),
    ("biome", "Rust executable", "@biomejs/cli-linux-x64", "1.5.2", "1.5.3", None),
    ("swc-apart", "Rust library, 2 releases apart", "@swc/core-linux-x64-gnu", "1.16.18", "1.16.21", None),
    ("turbo-canary", "Rust executable, canaries", "turbo-linux-64", "2.8.11-canary.4", "2.8.11-canary.12", None),
    ("next-swc", "Rust library, over 100 MB", "@next/swc-linux-x64-gnu", "14.1.0", "14.1.1", None),
    ("libvips", "C/C++ library", "@img/sharp-libvips-linux-x64", "1.0.0", "1.0.1", None),
    ("libvips-apart", "C/C++ library, 2 releases apart", "@img/sharp-libvips-linux-x64", "1.0.1", "1.0.4", None),
    ("typescript", "JavaScript", "typescript", "5.3.2", "5.3.3", None),
    ("prettier", "JavaScript", "prettier", "3.1.0", "3.1.1", None),
    ("babel-min", "minified JavaScript, minor release", "@babel/standalone", "7.28.6", "7.29.0",
     "package/babel.min.js"),
    ("mdn-data", "JSON", "@mdn/browser-compat-data", "8.1.8", "8.1.9", None),
    ("fontawesome-ttf", "font (TrueType)", "@fortawesome/fontawesome-free", "6.7.1", "6.7.2",
     "package/webfonts/fa-brands-400.ttf"),
    ("fontawesome-woff2", "font, compressed (WOFF2)", "@fortawesome/fontawesome-free", "6.7.1", "6.7.2",
     "package/webfonts/fa-brands-400.woff2"),
    ("emoji-png", "image, compressed (PNG)", "emoji-datasource-apple", "15.1.1", "15.1.2",
     "package/img/apple/sheets/32.png"),
    ("closure-jar", "archive, compressed (jar)", "google-closure-compiler-java", "20261104.0.0", "20261109.0.0",
     None),
    ("esbuild-win", "PE executable (Go)", "@esbuild/win32-x64", "0.19.11", "0.19.12", None),
    ("rollup-win", "PE DLL (MSVC)", "@rollup/rollup-win32-x64-msvc", "4.9.5", "4.9.6", None),
    ("lightningcss-win", "PE DLL (MSVC)", "lightningcss-win32-x64-msvc", "1.22.0", "1.22.1", None),
    ("swc-win", "PE DLL (MSVC)", "@swc/core-win32-x64-msvc", "1.16.30", "1.16.31", None),
    ("biome-win", "PE executable (MSVC)", "@biomejs/cli-win32-x64", "1.5.2", "1.5.3", None),
    ("esbuild-arm64", "ARM64 executable", "@esbuild/linux-arm64", "0.19.11", "0.19.12", None),
    ("esbuild-wasm", "WebAssembly", "esbuild-wasm", "0.19.11", "0.19.12", "package/esbuild.wasm"),
    ("phaser-min", "minified JavaScript (game engine)", "phaser", "3.88.1", "3.88.2",
     "package/dist/phaser.min.js"),
    ("pixi-min", "minified JavaScript (game engine)", "pixi.js", "8.22.0", "8.23.0", "package/dist/pixi.min.js"),
    ("three-min", "minified JavaScript (game engine)", "three", "0.160.1", "0.161.0",
     "package/build/three.module.min.js"),
    ("babylon", "minified JavaScript (game engine)", "babylonjs", "9.34.0", "9.35.0", "package/babylon.js"),
]

# Kinds of machine code (ELF, PE, Mach-O, ARM64, WebAssembly): the goals hold these to a tighter ratio.
EXECUTABLE_WORDS = ("executable", "library", "DLL", "WebAssembly")


def is_executable(kind):
    return "JavaScript" not in kind and any(word in kind for word in EXECUTABLE_WORDS)

TOOLS = ["ours", "bsdiff", "xdelta3", "zstd"]


def tarball_name(package, version):
    return package.lstrip("@").replace("/", "-") + "-" + version + ".tgz"


def fetch(package, version, folder):
    target = folder / tarball_name(package, version)
    if not target.exists():
        subprocess.run(["npm", "pack", "--silent", f"{package}@{version}"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
    return target


def members(tarball):
    with tarfile.open(tarball) as archive:
        return {m.name: m for m in archive.getmembers() if m.isfile()}


def extract(tarball, name, target):
    if not target.exists():
        with tarfile.open(tarball) as archive:
            target.write_bytes(archive.extractfile(name).read())


def npm_pair(data, label, package, old_version, new_version, name):
    folder = data / "npm"
    folder.mkdir(parents=True, exist_ok=True)
    old_tgz = fetch(package, old_version, folder)
    new_tgz = fetch(package, new_version, folder)
    if name is None:
        old_members, new_members = members(old_tgz), members(new_tgz)
        common = [n for n in old_members if n in new_members]
        name = max(common, key=lambda n: new_members[n].size)
    pair = data / "pairs" / label
    pair.mkdir(parents=True, exist_ok=True)
    extract(old_tgz, name, pair / "old")
    extract(new_tgz, name, pair / "new")
    return f"{label} {old_version}→{new_version} ({Path(name).name})", pair


def random_with_edits(old_path, new_path):
    rng = random.Random(64)
    old = bytearray(rng.randbytes(64 << 20))
    new = bytearray(old)
    for _ in range(200):  # scattered small changes
        at = rng.randrange(len(new) - 16)
        new[at:at + rng.randrange(1, 16)] = rng.randbytes(rng.randrange(1, 16))
    middle = len(new) // 2
    new[middle:middle] = rng.randbytes(100000)  # an insertion
    old_path.write_bytes(old)
    new_path.write_bytes(new)


def identical(old_path, new_path):
    same = random.Random(16).randbytes(16 << 20)
    old_path.write_bytes(same)
    new_path.write_bytes(same)


# name (for --only), kind, the name shown in the table, the function that writes old and new.
SYNTHETIC_PAIRS = [
    ("random64", "synthetic", "random 64 MiB, 200 edits + 100 kB insert", random_with_edits),
    ("identical", "synthetic", "identical 16 MiB", identical),
]


def synthetic_pair(data, label, make):
    pair = data / "pairs" / label
    if not (pair / "new").exists():
        pair.mkdir(parents=True, exist_ok=True)
        make(pair / "old", pair / "new")
    return pair


def timed(command):
    """Runs a command under /usr/bin/time -v; returns (seconds, peak resident MiB)."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr[-500:]}")
    peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return seconds, peak_kb / 1024


def timed_steady(command):
    """timed(), but a short command runs several times and counts with its median time: fifteen runs under
    a tenth of a second, five under half a second. One run of a few milliseconds is mostly process start-up
    and scheduling noise (a millisecond either way here), enough to turn a comparison either way. Peak
    memory is the largest of the runs."""
    seconds, peak = timed(command)
    if seconds >= 0.5:
        return seconds, peak
    runs = [(seconds, peak)] + [timed(command) for _ in range(14 if seconds < 0.1 else 4)]
    return statistics.median(s for s, _ in runs), max(m for _, m in runs)


def commands(tool, gx_hdiff, old, new, patch, out):
    if tool == "ours":
        return [gx_hdiff, "diff", old, new, patch], [gx_hdiff, "patch", old, patch, out]
    if tool == "bsdiff":
        return ["bsdiff", old, new, patch], ["bspatch", old, out, patch]
    if tool == "xdelta3":
        return ["xdelta3", "-9", "-f", "-e", "-s", old, new, patch], ["xdelta3", "-f", "-d", "-s", old, patch, out]
    if tool == "zstd":
        return (["zstd", "-q", "-f", "-19", "--long=30", "--patch-from=" + old, new, "-o", patch],
                ["zstd", "-q", "-f", "-d", "--long=30", "--patch-from=" + old, patch, "-o", out])
    raise ValueError(tool)


def deflated_size(path):
    raw = Path(path).read_bytes()
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return min(len(raw), len(compressor.compress(raw) + compressor.flush()))


def same_file(a, b):
    def digest(p):
        h = hashlib.sha256()
        with open(p, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.digest()
    return os.path.getsize(a) == os.path.getsize(b) and digest(a) == digest(b)


def mb(n):
    return f"{n / 1e6:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="/var/tmp/veldmark-bench")
    parser.add_argument("--build", default=str(Path(__file__).resolve().parent.parent / "build" / "release"))
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    data = Path(args.data)
    gx_hdiff = str(Path(args.build) / "bin" / "gx_hdiff")
    if not os.access(gx_hdiff, os.X_OK):
        sys.exit(f"{gx_hdiff} missing: cmake --preset release && cmake --build --preset release")
    only = set(filter(None, args.only.split(",")))
    unknown = only - {p[0] for p in NPM_PAIRS} - {p[0] for p in SYNTHETIC_PAIRS} - {"synthetic"}
    if unknown:
        sys.exit(f"unknown pairs: {', '.join(sorted(unknown))}")

    pairs = []
    for label, kind, package, old_version, new_version, name in NPM_PAIRS:
        if only and label not in only:
            continue
        pairs.append((label, *npm_pair(data, label, package, old_version, new_version, name), kind))
    for label, kind, shown, make in SYNTHETIC_PAIRS:
        if only and label not in only and "synthetic" not in only:
            continue
        pairs.append((label, shown, synthetic_pair(data, label, make), kind))

    work = data / "work"
    work.mkdir(parents=True, exist_ok=True)
    rows = []
    totals = {tool: dict(bytes=0, create=0.0, apply=0.0, worst=0.0, mem_ratio=0.0, apply_vs_copy=0.0)
              for tool in TOOLS}
    # The best peer differs from pair to pair; what we must beat is the sum of each pair's best.
    best_of_each = 0
    above_best = []
    # Per pair: (label, kind, ours / best peer, best peer's bytes), for the geometric mean and the goals.
    ratios = []
    # Per pair: creation memory beyond the inputs per byte of old data (inputs counted once, and twice:
    # the program's copy and the one the library's stream interface makes), from 8 MB of old data on,
    # below which the process's fixed size outweighs the data; and apply time against xdelta3.
    memory_per_old = []
    slower_than_xdelta3 = []
    for label, name, pair, kind in pairs:
        started = time.perf_counter()
        old, new = str(pair / "old"), str(pair / "new")
        old_size, new_size = os.path.getsize(old), os.path.getsize(new)
        copy_seconds, _ = timed_steady(["cp", new, str(work / "copy")])
        results = {}
        for tool in TOOLS:
            patch, out = str(work / f"{tool}.patch"), str(work / f"{tool}.out")
            for leftover in (patch, out):
                if os.path.exists(leftover):
                    os.remove(leftover)
            create, apply = commands(tool, gx_hdiff, old, new, patch, out)
            create_s, create_mb = timed_steady(create)
            apply_s, apply_mb = timed_steady(apply)
            results[tool] = dict(size=deflated_size(patch), create_s=create_s, create_mb=create_mb, apply_s=apply_s,
                                 apply_mb=apply_mb, ok=same_file(out, new))
        best_peer = min(results[t]["size"] for t in TOOLS if t != "ours")
        best_of_each += best_peer
        ours_size = results["ours"]["size"]
        ratios.append((label, kind, ours_size / max(best_peer, 1), best_peer))
        if ours_size > best_peer:
            above_best.append((label, ours_size / best_peer, ours_size - best_peer, best_peer))
        peak = results["ours"]["create_mb"] * 1048576
        if old_size >= 8_000_000:
            memory_per_old.append((label, (peak - (old_size + new_size)) / max(old_size, 1),
                                   (peak - 2 * (old_size + new_size)) / max(old_size, 1)))
        if results["ours"]["apply_s"] > results["xdelta3"]["apply_s"]:
            slower_than_xdelta3.append((label, results["ours"]["apply_s"], results["xdelta3"]["apply_s"]))
        for tool in TOOLS:
            r = results[tool]
            ratio = r["size"] / best_peer if best_peer else float("inf")
            rows.append(f"| {name} | {kind} | {mb(old_size)} | {mb(new_size)} | {tool} | {r['size']:,} | {ratio:.2f} | "
                        f"{r['create_s']:.2f} | {r['create_mb']:.0f} | {r['apply_s']:.2f} | {r['apply_mb']:.0f} | "
                        f"{'yes' if r['ok'] else 'NO'} |")
            t = totals[tool]
            t["bytes"] += r["size"]
            t["create"] += r["create_s"]
            t["apply"] += r["apply_s"]
            t["worst"] = max(t["worst"], ratio)
            t["mem_ratio"] = max(t["mem_ratio"], r["create_mb"] * 1048576 / max(1, old_size + new_size))
        totals["ours"]["apply_vs_copy"] = max(totals["ours"]["apply_vs_copy"],
                                              results["ours"]["apply_s"] / max(copy_seconds, 1e-3))
        rows.append(f"| {name} | | | | (cp of new file) | | | | | {copy_seconds:.2f} | | |")
        print(f"done: {name} ({time.perf_counter() - started:.0f} s)", file=sys.stderr, flush=True)

    best_peer_total = min(totals[t]["bytes"] for t in TOOLS if t != "ours")
    print("| pair | kind | old MB | new MB | tool | patch bytes (deflated) | × best peer | create s | "
          "create peak MiB | apply s | apply peak MiB | output ok |")
    print("|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        print(row)
    for tool in TOOLS:
        t = totals[tool]
        print(f"| **total** | | | | {tool} | {t['bytes']:,} | {t['bytes'] / best_peer_total:.2f} (worst pair "
              f"{t['worst']:.2f}) | {t['create']:.2f} | max {t['mem_ratio']:.1f}×(old+new) | {t['apply']:.2f} | | |")
    print(f"| **total** | | | | best peer of each pair | {best_of_each:,} | "
          f"{best_of_each / best_peer_total:.2f} | | | | | |")
    ours = totals["ours"]
    print()
    total_ratio = ours["bytes"] / max(best_of_each, 1)
    worst_memory = max(memory_per_old, key=lambda m: m[1], default=("none", 0.0, 0.0))
    geomean = math.exp(sum(math.log(max(r, 1e-9)) for _, _, r, _ in ratios) / max(len(ratios), 1))
    over_105 = [r for r in ratios if r[2] > 1.05]
    big_over_100 = [r for r in ratios if r[3] >= 16384 and r[2] > 1.00]
    executables = [r for r in ratios if is_executable(r[1])]
    executables_over = [r for r in executables if r[2] > 0.85]
    worst_executable = max(executables, key=lambda r: r[2], default=("none", "", 0.0, 0))
    create_ratio = ours["create"] / max(totals["bsdiff"]["create"], 1e-9)
    apply_ratio = ours["apply"] / max(totals["xdelta3"]["apply"], 1e-9)

    def verdict(ok):
        return "met" if ok else "MISSED"

    def listed(items):
        worst_first = sorted(items, key=lambda r: -r[2])
        return ", ".join(f"{label} {ratio:.3f}" for label, _, ratio, _ in worst_first) or "none"

    print(f"Goals: geometric mean of ours / best peer ≤ 0.80: {geomean:.3f} ({verdict(geomean <= 0.80)}); "
          f"no pair above 1.05: {len(over_105)} ({verdict(not over_105)}); "
          f"no pair whose best peer needs ≥ 16 KiB above 1.00: {len(big_over_100)} "
          f"({verdict(not big_over_100)}); "
          f"every executable pair ≤ 0.85: worst {worst_executable[0]} {worst_executable[2]:.3f} "
          f"({verdict(not executables_over)}); "
          f"creation ≤ 0.25 × bsdiff: {create_ratio:.2f} ({verdict(create_ratio <= 0.25)}); "
          f"applying in total no slower than xdelta3: {ours['apply']:.2f} s against "
          f"{totals['xdelta3']['apply']:.2f} s ({verdict(apply_ratio <= 1.0)}).")
    print()
    print(f"Pairs above 1.05: {listed(over_105)}. Pairs whose best peer needs ≥ 16 KiB above 1.00: "
          f"{listed(big_over_100)}. Executable pairs above 0.85: {listed(executables_over)}.")
    print()
    print("Ours / best peer per pair: " + ", ".join(f"{label} {ratio:.3f}" for label, _, ratio, _ in ratios)
          + ".")
    print()
    print(f"Also: total ≤ 0.85 × the best peer of each pair: {total_ratio:.3f}; "
          f"creation memory per old byte beyond the inputs (old data from 8 MB): worst {worst_memory[1]:.1f} "
          f"({worst_memory[0]}; {worst_memory[2]:.1f} beyond both copies of the inputs); "
          f"applying slower than xdelta3 on {len(slower_than_xdelta3)} of {len(pairs)} pairs.")
    print()
    above = ", ".join(f"{label} {ratio:.3f} (+{extra:,} bytes)" for label, ratio, extra, _ in
                      sorted(above_best, key=lambda a: -a[1]))
    print(f"Against the best peer of each pair: total {total_ratio:.3f}; pairs above 1.00: {above or 'none'}.")
    slower = ", ".join(f"{label} {ours_s:.2f} s against {xdelta_s:.2f} s"
                       for label, ours_s, xdelta_s in slower_than_xdelta3)
    print(f"Applying slower than xdelta3: {slower or 'none'}.")


if __name__ == "__main__":
    main()
