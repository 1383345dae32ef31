#!/usr/bin/env python3
"""End-to-end benchmark: the real Launcher, headless, makes a patch between two real releases of a large
npm package tree and then applies it to an installation through the real release server.

The two builds are consecutive releases of npm packages that ship large native binaries and bundles
(fetched with npm pack), unpacked side by side into one tree each with a "version" file, and packed with
7-Zip as "Veldmark Alpha r1.7z" and "r2.7z". Measured: the patch's size against the full new archive, the
time and peak memory of the patch maker mode, and the time and peak memory of the update (version check,
download, verification, application, check) against the least any updater must do for the same change:
md5sum of every deleted and patched file, then cp of every added and patched file. The updated
installation must equal the new build file for file.

Usage: bench/e2e_bench.py [--data DIR] [--build DIR]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

from update_bench import differences, native, touched_files, unpack_tree, write_baseline

PACKAGES = [
    ("@next/swc-linux-x64-gnu", "14.1.0", "14.1.1"),
    ("@esbuild/linux-x64", "0.19.11", "0.19.12"),
    ("typescript", "5.3.2", "5.3.3"),
    ("@rollup/rollup-linux-x64-gnu", "4.9.5", "4.9.6"),
    ("@biomejs/cli-linux-x64", "1.5.2", "1.5.3"),
    ("prettier", "3.1.0", "3.1.1"),
]


def unpack_build(npm, tree, index, build):
    unpack_tree(npm, tree, index, PACKAGES)
    (tree / "version").write_bytes(f"r{build}\r\n".encode())


def timed(command, **kwargs):
    """Wall time and peak resident memory (MB) of a command, which must succeed."""
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True, **kwargs)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{command[0]} failed ({run.returncode}):\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024
    return elapsed, peak


def tree_size(tree):
    return sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=os.environ.get("VELDMARK_BENCH_DATA", "/var/tmp/veldmark-bench"))
    parser.add_argument("--build", default="build/release")
    args = parser.parse_args()
    root = Path(__file__).resolve().parent.parent
    bin_folder = (root / args.build / "bin").resolve()
    data = Path(args.data) / "e2e"
    npm = Path(args.data) / "npm"
    npm.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(data, ignore_errors=True)
    data.mkdir(parents=True)
    headless = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(data))

    old_tree, new_tree, release = data / "old", data / "new", data / "release"
    unpack_build(npm, old_tree, 0, 1)
    unpack_build(npm, new_tree, 1, 2)
    release.mkdir()
    for tree, name in ((old_tree, "Veldmark Alpha r1.7z"), (new_tree, "Veldmark Alpha r2.7z")):
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", str(release / name), str(tree) + "/*"], check=True)

    # The game makers' side: the real program in patch maker mode, from a folder of its own.
    maker = data / "maker"
    maker.mkdir()
    for name in ("Launcher", "libhdiffz.so"):
        shutil.copy2(bin_folder / name, maker / name)
    make_time, make_peak = timed([str(maker / "Launcher"), str(release / "Veldmark Alpha r2.7z")], env=headless,
                                 cwd=maker)
    patch = release / "Veldmark Alpha r1-r2.zip"

    # The player's side: build r1 installed with the real program, updated through the release server.
    game = data / "game"
    shutil.copytree(old_tree, game, symlinks=True)
    for name in ("Launcher", "libhdiffz.so"):
        shutil.copy2(bin_folder / name, game / name)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([str(bin_folder / "veldmark-release-server"), "--root", str(release), "--port",
                               str(port), "--quiet"], stdout=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        update_time, update_peak = timed(["./Launcher"], cwd=game,
                                         env=dict(headless, VELDMARK_RELEASE_ORIGIN=f"http://127.0.0.1:{port}"))
    finally:
        server.terminate()
        server.wait()

    for extra in ("Launcher", "libhdiffz.so", "logs"):
        path = game / extra
        shutil.rmtree(path) if path.is_dir() else path.unlink()
    mismatch = differences(game, new_tree)
    if mismatch:
        sys.exit(f"updated installation differs from the new build: {mismatch[:5]}")

    # The least any updater must do for the same change, as one shell script.
    _, hashed, written = touched_files(patch)
    work = data / "baseline"
    shutil.copytree(old_tree, work, symlinks=True)
    write_baseline(data / "baseline.sh", work, new_tree, hashed, written)
    subprocess.run(["sync"])
    base_time, base_peak = timed(["bash", str(data / "baseline.sh")])

    mb = lambda size: f"{size / 1e6:,.1f} MB"
    full = (release / "Veldmark Alpha r2.7z").stat().st_size
    touched = sum((new_tree / native(p)).stat().st_size for p in written)
    print(f"trees: old {mb(tree_size(old_tree))}, new {mb(tree_size(new_tree))}; "
          f"{len(hashed)} files hashed, {len(written)} written ({mb(touched)})")
    print("| what | size | time | peak memory |")
    print("|---|---:|---:|---:|")
    print(f"| full new archive (7-Zip) | {mb(full)} | | |")
    print(f"| patch made by `Launcher` (patch maker mode) | {mb(patch.stat().st_size)} "
          f"({patch.stat().st_size / full:.1%} of the full archive) | {make_time:.1f} s | {make_peak:.0f} MB |")
    print(f"| update by `Launcher` headless (check, download, verify, apply, check) | | {update_time:.1f} s | "
          f"{update_peak:.0f} MB |")
    print(f"| md5sum + cp of the touched files | | {base_time:.1f} s | {base_peak:.0f} MB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
