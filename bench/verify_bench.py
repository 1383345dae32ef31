#!/usr/bin/env python3
"""Verify and repair benchmark: the real Launcher checking a 1 GB installation against its build's manifest,
beside sha256sum over the same files, and repairing one damaged file of about 1 MB out of the 1 GB zip
build on the release server, counted in bytes the server sent.

The build is the install benchmark's generated game (bench/install_bench.py: large incompressible assets,
many compressible text files, executables, the real Launcher and diff library, "version" = r1), made once
at the chosen size and packed by the real 7-Zip as a zip ("Veldmark Alpha r1.zip", -mx=1); its manifest is
written by the release tool ("veldmark-release-server manifest"). veldmark-release-server serves both on
127.0.0.1, logging every request with the bytes of its reply.

Verify, with the installation in the page cache for both (medians of --runs), and again from the disk
with the page cache dropped before each run where the machine allows it (root):
  - `Launcher verify` started headless in the installation (exit 0), whole process: start, version check,
    manifest download, every file read once and hashed;
  - `sha256sum` over the same files, one process over all paths, output to /dev/null.
Goal: the Launcher at most 1.1 times sha256sum's time. Peak memory of both.

Repair: one file of about 1 MB is changed; `Launcher repair` (exit 0, file byte-exact afterwards); the bytes
of the server's replies for the build's archive. Goal: under 2 MB.

Usage: bench/verify_bench.py [--data DIR] [--build DIR] [--runs N] [--size MB]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from install_bench import Server, cached_build, data_folder, measure, programs  # noqa: E402

GENERATOR = "verify bench build 1"
BUILD_NAME = "Veldmark Alpha r1.zip"
VERIFY_GOAL = 1.1
REPAIR_GOAL = 2 * 1024 * 1024


def pack_zip_with_manifest(bin_folder):
    def pack(tree, archive):
        subprocess.run(["7zz", "a", "-tzip", "-mx=1", "-bso0", "-bsp0", str(archive), "*"], cwd=tree, check=True)
        subprocess.run([str(bin_folder / "veldmark-release-server"), "manifest", str(archive)], check=True,
                       stderr=subprocess.DEVNULL)
    return pack


def files_of(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and not p.is_symlink())


def install(tree, game):
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(tree, game, symlinks=True)


def warm(root, files):
    subprocess.run(["cat", *files], cwd=root, stdout=subprocess.DEVNULL, check=True)


def cold_possible():
    return os.access("/proc/sys/vm/drop_caches", os.W_OK)


def drop_caches():
    subprocess.run(["sync"], check=True)
    Path("/proc/sys/vm/drop_caches").write_text("3\n")


def served_bytes(log_text):
    # The log shows the path as the request had it, or decoded.
    name = re.escape(BUILD_NAME).replace(r"\ ", "(?:%20| )")
    return sum(int(m.group(1)) for m in re.finditer(rf"GET /[^\n]*{name} -> 20[06] \((\d+) bytes\)", log_text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default=os.environ.get("VELDMARK_BENCH_DATA", "/var/tmp/veldmark-bench") + "/verify")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=1000, help="build size in MB")
    args = parser.parse_args()
    bin_folder = programs(args.build, ("7zz", "sha256sum"))
    data = data_folder(Path(args.data))
    tree, release = cached_build(data, args.size, bin_folder, GENERATOR, BUILD_NAME, pack_zip_with_manifest(bin_folder))
    work = data / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    game = work / "game"
    install(tree, game)
    # The installation holds the Launcher the build was made with; the one under test runs from a folder of
    # its own with the installation as its current folder, which is its game folder.
    runner = work / "runner"
    runner.mkdir()
    for name in ("Launcher", "libhdiffz.so"):
        shutil.copy2(bin_folder / name, runner / name)
    launcher = str(runner / "Launcher")
    files = files_of(game)
    total = sum((game / f).stat().st_size for f in files)
    runtime = work / "runtime"
    runtime.mkdir(mode=0o700)
    log = work / "server.log"
    server = Server(bin_folder / "veldmark-release-server", release, log, quiet=False)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime),
               VELDMARK_RELEASE_ORIGIN=server.origin)
    try:
        print(f"{len(files)} files, {total / 1e6:.0f} MB; zip {(release / BUILD_NAME).stat().st_size / 1e6:.0f} MB",
              flush=True)
        warm(game, files)
        ours, theirs = [], []
        for run in range(args.runs):
            result = measure([launcher, "verify"], game, env, work / "verify.out")
            ours.append(result)
            sums = measure(["sha256sum", *files], game, output=os.devnull)
            theirs.append(sums)
            print(f"  run {run + 1}: Launcher verify {result[0]:.3f} s ({result[1]:.0f} MB), "
                  f"sha256sum {sums[0]:.3f} s ({sums[1]:.0f} MB)", flush=True)
        verify = statistics.median(r[0] for r in ours)
        sha = statistics.median(r[0] for r in theirs)
        # From the disk: the page cache dropped before each run, when this machine lets us.
        cold_ours, cold_theirs = [], []
        if cold_possible():
            for run in range(args.runs):
                drop_caches()
                cold_ours.append(measure([launcher, "verify"], game, env, work / "verify.out"))
                drop_caches()
                cold_theirs.append(measure(["sha256sum", *files], game, output=os.devnull))
                print(f"  cold run {run + 1}: Launcher verify {cold_ours[-1][0]:.3f} s, "
                      f"sha256sum {cold_theirs[-1][0]:.3f} s", flush=True)

        # Repair: the file nearest to 1 MB is changed in its middle.
        target = min(files, key=lambda f: abs((game / f).stat().st_size - 1_000_000))
        original = (game / target).read_bytes()
        damaged = bytearray(original)
        damaged[len(damaged) // 2] ^= 0xFF
        (game / target).write_bytes(bytes(damaged))
        before = log.stat().st_size
        elapsed, peak, _ = measure([launcher, "repair"], game, env, work / "repair.out")
        if (game / target).read_bytes() != original:
            sys.exit(f"the repair did not restore {target}")
        fetched = served_bytes(log.read_text(errors="replace")[before:])

        print()
        print(f"verify {len(files)} files, {total / 1e9:.2f} GB, in the page cache ({args.runs} runs, median):")
        print(f"  Launcher verify  {verify:.3f} s  peak {max(r[1] for r in ours):.0f} MB")
        print(f"  sha256sum        {sha:.3f} s  peak {max(r[1] for r in theirs):.0f} MB")
        print(f"  ratio {verify / sha:.2f} (goal <= {VERIFY_GOAL}): {'met' if verify / sha <= VERIFY_GOAL else 'MISSED'}")
        if cold_ours:
            cold_verify = statistics.median(r[0] for r in cold_ours)
            cold_sha = statistics.median(r[0] for r in cold_theirs)
            print(f"from the disk (page cache dropped before each run, median):")
            print(f"  Launcher verify  {cold_verify:.3f} s ({total / cold_verify / 1e6:.0f} MB/s)")
            print(f"  sha256sum        {cold_sha:.3f} s ({total / cold_sha / 1e6:.0f} MB/s)")
            print(f"  ratio {cold_verify / cold_sha:.2f}")
        else:
            print("from the disk: not measured (the page cache cannot be dropped here: run as root)")
        print(f"repair of {target} ({len(original)} bytes) out of a {(release / BUILD_NAME).stat().st_size / 1e9:.2f} GB zip:")
        print(f"  {fetched} bytes fetched ({fetched / len(original):.3f} x the file), {elapsed:.2f} s, peak {peak:.0f} MB")
        print(f"  goal < {REPAIR_GOAL} bytes: {'met' if fetched < REPAIR_GOAL else 'MISSED'}")
        return 0 if verify / sha <= VERIFY_GOAL and fetched < REPAIR_GOAL else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
