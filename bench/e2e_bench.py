#!/usr/bin/env python3
"""End-to-end benchmark: the real Launcher, headless, makes patches between real builds and updates an
installation through the real release server. Two runs:

npm (default): a patch between two real releases of a large npm package tree, applied to an installation.
  The two builds are consecutive releases of npm packages that ship large native binaries and bundles
  (fetched with npm pack), unpacked side by side into one tree each with a "version" file, and packed with
  7-Zip as "Veldmark Alpha r1.7z" and "r2.7z". Measured: the patch's size against the full new archive,
  the time and peak memory of the patch maker mode, and the time and peak memory of the update (version
  check, download, verification, application, check) against the least any updater must do for the same
  change: md5sum of every deleted and patched file, then cp of every added and patched file.

--generated: an update through a chain of three patches against downloading and unpacking the full
  newest build; nothing is downloaded from outside. Four builds r1..r4 of a generated game of about 100 MB
  and 600 files in nested folders are made from a fixed seed (bench/generated_builds.py: half the bytes
  incompressible, most files changed at a few places from one build to the next, some added, removed or
  rewritten) and kept with their 7-Zip archives in DATA/e2e-generated/builds for later runs, until the way
  they are made changes. Each run starts over in DATA/e2e-generated/work: the patch maker mode makes
  r1-r2, r2-r3 and r3-r4 from the archives side by side (each timed once), and the release server serves
  the three patches and the full r4 archive alone. Then, alternating, --runs times each, every run from a
  fresh start after `sync`, with the archives in the page cache:
    - the chain: a copy of r1 with the Launcher beside it, which updates it headless to r4 (check,
      download, verify, apply, check). It must apply the chain of three patches, not the full build (it
      takes the chain unless the patches add up to more than the full build); its log says which.
    - the full build: curl -s -o FILE URL of the r4 archive, then 7zz x (or 7z) into an empty folder.
  Reported: the median wall time and the largest peak memory of each, and the ratio chain / full build,
  whose goal is at most 0.5.

In both runs the updated installation must equal the newest build file for file (content and executable
bits; the Launcher's own data folder and logs aside). Time and peak resident memory are measured with
/usr/bin/time -v.

Usage: bench/e2e_bench.py [--data DIR] [--build DIR] [--generated [--runs N]]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import generated_builds
from install_bench import Server, differences, load, programs
from update_bench import native, touched_files, unpack_tree, write_baseline

PACKAGES = [
    ("@next/swc-linux-x64-gnu", "14.1.0", "14.1.1"),
    ("@esbuild/linux-x64", "0.19.11", "0.19.12"),
    ("typescript", "5.3.2", "5.3.3"),
    ("@rollup/rollup-linux-x64-gnu", "4.9.5", "4.9.6"),
    ("@biomejs/cli-linux-x64", "1.5.2", "1.5.3"),
    ("prettier", "3.1.0", "3.1.1"),
]
# Debian's 7zip package installs 7zz; p7zip's 7z takes the same commands.
SEVEN_ZIP = next((name for name in ("7zz", "7z") if shutil.which(name)), "7zz")
# What the Launcher needs beside it in a folder of its own; not part of any build.
LAUNCHER_FILES = ("Launcher", "libhdiffz.so")
GOAL_RATIO = 0.5


def archive_name(build):
    return f"Veldmark Alpha r{build}.7z"


def patch_name(old, new):
    return f"Veldmark Alpha r{old}-r{new}.zip"


def unpack_build(npm, tree, index, build):
    unpack_tree(npm, tree, index, PACKAGES)
    (tree / "version").write_bytes(f"r{build}\r\n".encode())


def pack_build(tree, archive):
    subprocess.run([SEVEN_ZIP, "a", "-bso0", "-bsp0", str(archive), str(tree) + "/*"], check=True)


def timed(command, **kwargs):
    """Wall time, peak resident memory (MB) and standard output of a command, which must succeed."""
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True, errors="replace",
                         **kwargs)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{command[0]} failed ({run.returncode}):\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024
    return elapsed, peak, run.stdout


def tree_size(tree):
    return sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())


def headless_env(runtime):
    runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime))


def with_launcher(folder, bin_folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name in LAUNCHER_FILES:
        shutil.copy2(bin_folder / name, folder / name)
    return folder


def make_patch(maker, new_archive, env):
    """The game makers' side: the real program in patch maker mode, from a folder of its own; it finds the
    previous build beside the new one and writes the patch there. Its time and peak memory."""
    elapsed, peak, _ = timed([str(maker / "Launcher"), str(new_archive)], env=env, cwd=maker)
    return elapsed, peak


def without_launcher(game):
    """The game folder with what the Launcher brought into it removed; its own data folder and logs are
    left out of the comparison anyway."""
    for name in LAUNCHER_FILES:
        (game / name).unlink()
    return game


def check_equal(tree, build, what):
    mismatch = differences(tree, build)
    if mismatch:
        sys.exit(f"{what} differs from the build: {mismatch[:5]}")


def archive_url(origin, name):
    with urllib.request.urlopen(origin + "/index.php/apps/derezodarira/api/1.0/vd_files") as reply:
        return next(entry["url"] for entry in json.load(reply) if entry["name"] == name)


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def mb(size):
    return f"{size / 1e6:,.1f} MB"


# ---- npm: one patch between two real releases ------------------------------------------------------------

def npm_run(args, bin_folder):
    data = Path(args.data) / "e2e"
    npm = Path(args.data) / "npm"
    npm.mkdir(parents=True, exist_ok=True)
    fresh(data)
    headless = headless_env(data / "runtime")

    old_tree, new_tree, release = data / "old", data / "new", data / "release"
    unpack_build(npm, old_tree, 0, 1)
    unpack_build(npm, new_tree, 1, 2)
    release.mkdir()
    pack_build(old_tree, release / archive_name(1))
    pack_build(new_tree, release / archive_name(2))
    make_time, make_peak = make_patch(with_launcher(data / "maker", bin_folder), release / archive_name(2),
                                      headless)
    patch = release / patch_name(1, 2)

    # The player's side: build r1 installed with the real program, updated through the release server.
    game = data / "game"
    shutil.copytree(old_tree, game, symlinks=True)
    with_launcher(game, bin_folder)
    server = Server(bin_folder / "veldmark-release-server", release, data / "server.log")
    try:
        update_time, update_peak, _ = timed(["./Launcher"], cwd=game,
                                            env=dict(headless, VELDMARK_RELEASE_ORIGIN=server.origin))
    finally:
        server.stop()
    check_equal(without_launcher(game), new_tree, "the updated installation")

    # The least any updater must do for the same change, as one shell script.
    _, hashed, written = touched_files(patch)
    work = data / "baseline"
    shutil.copytree(old_tree, work, symlinks=True)
    write_baseline(data / "baseline.sh", work, new_tree, hashed, written)
    subprocess.run(["sync"])
    base_time, base_peak, _ = timed(["bash", str(data / "baseline.sh")])

    full = (release / archive_name(2)).stat().st_size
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


# ---- generated: a chain of three patches against the full newest build ------------------------------------

def downloaded(output):
    """The bundles the Launcher fetched, in order, from its log."""
    return re.findall(r'^Downloading "(.+)" \.\.', output, re.MULTILINE)


def offered(output):
    """The way the Launcher's first check found, from its log: the chain's links and their sizes, or the
    full build ("Update installs ...")."""
    lines = output.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("There is a newer version out")), None)
    if start is None:
        return "(not found in its log)"
    links = []
    for line in lines[start + 1:]:
        if not re.fullmatch(r"\d+ -> \d+ \(.*\)|Update installs .*|The patches add up to .*", line):
            break
        links.append(line)
    return ", ".join(links)


def chain_update(game, first_tree, bin_folder, env, chain):
    """The Launcher headless, updating a fresh copy of the first build: time, peak memory, its output."""
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(first_tree, game, symlinks=True)
    with_launcher(game, bin_folder)
    subprocess.run(["sync"], check=True)
    elapsed, peak, output = timed(["./Launcher"], cwd=game, env=env)
    if downloaded(output) != chain:
        sys.exit(f"the Launcher applied {downloaded(output)}, not the chain {chain}:\n{output[-3000:]}")
    return elapsed, peak, output


def full_download(folder, url, name):
    """By hand: curl, then 7-Zip into an empty folder. Time and peak memory of each, and the unpacked tree."""
    fresh(folder)
    subprocess.run(["sync"], check=True)
    curl = timed(["curl", "-s", "-o", str(folder / name), url], cwd=folder)[:2]
    unpack = timed([SEVEN_ZIP, "x", "-y", f"-o{folder / 'game'}", str(folder / name)], cwd=folder)[:2]
    return curl, unpack, folder / "game"


def generated_run(args, bin_folder):
    folder = Path(args.data) / "e2e-generated"
    builds = generated_builds.cached_builds(folder / "builds", archive_name, pack_build)
    trees = [tree for tree, _ in builds]
    newest = len(builds)
    work = fresh(folder / "work")
    headless = headless_env(work / "runtime")

    # The game makers' side: every build beside the others, each patch made from the build before.
    archives = fresh(work / "builds")
    for _, archive in builds:
        os.link(archive, archives / archive.name)
    maker = with_launcher(work / "maker", bin_folder)
    chain = [patch_name(n - 1, n) for n in range(2, newest + 1)]
    made = [make_patch(maker, archives / archive_name(n), headless) for n in range(2, newest + 1)]

    # Served: the patches, what the patch maker wrote beside them, and the newest full build alone.
    older = {archive_name(n) for n in range(1, newest)}
    release = fresh(work / "release")
    for path in archives.iterdir():
        if path.is_file() and path.name not in older:
            os.link(path, release / path.name)
    full = (release / archive_name(newest)).stat().st_size
    patches = [(release / name).stat().st_size for name in chain]
    if sum(patches) > full:
        sys.exit(f"the patches add up to {mb(sum(patches))}, more than the full build ({mb(full)}): the "
                 "Launcher would take the full build")
    for path in release.iterdir():
        subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # into the page cache

    load_start = load()
    server = Server(bin_folder / "veldmark-release-server", release, work / "server.log")
    try:
        env = dict(headless, VELDMARK_RELEASE_ORIGIN=server.origin)
        url = archive_url(server.origin, archive_name(newest))
        updates, curls, unpacks, outputs = [], [], [], []
        for run in range(1, args.runs + 1):
            elapsed, peak, output = chain_update(work / "game", trees[0], bin_folder, env, chain)
            check_equal(without_launcher(work / "game"), trees[-1], f"run {run}: the updated installation")
            updates.append((elapsed, peak))
            outputs.append(output)
            curl, unpack, unpacked = full_download(work / "hand", url, archive_name(newest))
            check_equal(unpacked, trees[-1], f"run {run}: the unpacked full build")
            curls.append(curl)
            unpacks.append(unpack)
            print(f"  run {run}: chain {elapsed:.2f} s; curl {curl[0]:.2f} s + {SEVEN_ZIP} x {unpack[0]:.2f} s",
                  flush=True)
    finally:
        server.stop()

    print()
    print(f"the Launcher's check offered: {offered(outputs[0])}")
    print(f"the Launcher downloaded and applied, every run: {', '.join(downloaded(outputs[0]))}")
    for n in range(1, newest):
        added, removed, changed = generated_builds.changes(trees[n - 1], trees[n])
        print(f"r{n} -> r{n + 1}: {added} files added, {removed} removed, {changed} changed")
    print(f"times are medians of {args.runs} runs, alternating chain and full build; peak memory is the largest "
          "of the runs; the archives are in the page cache, and every run starts after `sync`")
    print(f"load average (1, 5, 15 min): {load_start} at the start of the timed runs, {load()} at their end")
    print()
    print_chain_table(trees, full, list(zip(chain, patches, made)), updates, curls, unpacks)
    # Kept after a failure, to look into; the builds stay for the next run either way.
    shutil.rmtree(work)
    return 0


def print_chain_table(trees, full, patches, updates, curls, unpacks):
    """patches: (name, size, (make time, make peak)); the rest: one (time, peak) per run."""
    median = lambda runs: statistics.median(run[0] for run in runs)
    peak = lambda runs: max(run[1] for run in runs)
    newest = len(trees)
    update_time = median(updates)
    full_time = statistics.median(c[0] + u[0] for c, u in zip(curls, unpacks))
    ratio = update_time / full_time
    print("| what | size | time | peak memory |")
    print("|---|---:|---:|---:|")
    for n, tree in enumerate(trees, 1):
        files = sum(1 for p in tree.rglob("*") if p.is_file())
        print(f"| tree r{n} | {mb(tree_size(tree))}, {files} files | | |")
    print(f"| full r{newest} archive (7-Zip) | {mb(full)} | | |")
    for name, size, (make_time, make_peak) in patches:
        print(f"| patch {name.removeprefix('Veldmark Alpha ').removesuffix('.zip')}, made by `Launcher` (patch "
              f"maker mode) | {mb(size)} ({size / full:.1%} of the full archive) | {make_time:.1f} s | "
              f"{make_peak:.0f} MB |")
    print(f"| **chain update** r1 → r{newest}: `Launcher` headless (check, download, verify, apply, check) | "
          f"{mb(sum(size for _, size, _ in patches))} downloaded | {update_time:.2f} s | {peak(updates):.0f} MB |")
    print(f"| curl of the full r{newest} archive | {mb(full)} | {median(curls):.2f} s | {peak(curls):.0f} MB |")
    print(f"| {SEVEN_ZIP} x into an empty folder | | {median(unpacks):.2f} s | {peak(unpacks):.0f} MB |")
    print(f"| **full build**: curl + {SEVEN_ZIP} x | | {full_time:.2f} s | "
          f"{max(peak(curls), peak(unpacks)):.0f} MB |")
    print()
    print(f"chain / full build = **{ratio:.2f}** (goal: at most {GOAL_RATIO}): "
          f"{'met' if ratio <= GOAL_RATIO else 'missed'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default=os.environ.get("VELDMARK_BENCH_DATA", "/var/tmp/veldmark-bench"))
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--generated", action="store_true",
                        help="a chain of three patches of generated builds against the full newest build")
    parser.add_argument("--runs", type=int, default=3, help="timed runs of each (--generated)")
    args = parser.parse_args()
    if args.generated:
        return generated_run(args, programs(args.build, (SEVEN_ZIP, "curl", "/usr/bin/time")))
    return npm_run(args, programs(args.build, (SEVEN_ZIP, "/usr/bin/time")))


if __name__ == "__main__":
    sys.exit(main())
