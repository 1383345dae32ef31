#!/usr/bin/env python3
"""Update benchmark: the patcher bringing a real installation from one build to the next, against the
least any updater must do for the same change, hashing the files it touches and writing the new ones
(md5sum of every deleted and patched file, then cp of every added and patched file).

The two builds are consecutive releases of npm packages that ship large native binaries and bundles,
unpacked side by side into one tree each (fetched with npm pack into the data folder, as the diff
benchmark does). The patch is made by the real patch maker from two 7-Zip build archives, applied by the
real patcher (bench/gx_update), and the result is compared with the new tree file by file.

Usage: bench/update_bench.py [--data DIR] [--build DIR] [--runs N]
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path

PACKAGES = [
    ("@esbuild/linux-x64", "0.19.11", "0.19.12"),
    ("typescript", "5.3.2", "5.3.3"),
    ("@rollup/rollup-linux-x64-gnu", "4.9.5", "4.9.6"),
    ("lightningcss-linux-x64-gnu", "1.22.0", "1.22.1"),
    ("@biomejs/cli-linux-x64", "1.5.2", "1.5.3"),
    ("@img/sharp-libvips-linux-x64", "1.0.0", "1.0.1"),
    ("prettier", "3.1.0", "3.1.1"),
]


def tarball(folder, package, version):
    target = folder / (package.lstrip("@").replace("/", "-") + "-" + version + ".tgz")
    if not target.exists():
        subprocess.run(["npm", "pack", "--silent", f"{package}@{version}"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
    return target


def unpack_tree(npm, tree, index, packages=PACKAGES):
    shutil.rmtree(tree, ignore_errors=True)
    for package, *versions in packages:
        destination = tree / package.lstrip("@").replace("/", "-")
        destination.mkdir(parents=True)
        with tarfile.open(tarball(npm, package, versions[index])) as archive:
            for member in archive.getmembers():
                if member.isfile():
                    name = member.name.split("/", 1)[1]
                    target = destination / name
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(archive.extractfile(member).read())
                    os.chmod(target, 0o755 if member.mode & 0o100 else 0o644)


def native(path):
    return path.replace("\\", "/")


def touched_files(patch):
    """The patch's script lines, the files an updater must hash (deleted and patched) and those it must
    write (added and patched)."""
    with zipfile.ZipFile(patch) as archive:
        script = archive.read("script").decode().splitlines()
    hashed, written = [], []
    for line in script:
        action, source, _, target = [part.strip() for part in line.split(":", 3)]
        action = action.lower()
        if action == "del" and not source.endswith("\\"):
            hashed.append(source)
        elif action == "add" and not target.endswith("\\"):
            written.append(target)
        elif action == "patch":
            hashed.append(source)
            written.append(source)
    return script, hashed, written


def differences(left, right):
    """Paths in which two trees differ: present on one side only, or with other content."""
    def walk(node):
        found = node.left_only + node.right_only + node.diff_files + node.funny_files
        for sub in node.subdirs.values():
            found += walk(sub)
        return found
    return walk(filecmp.dircmp(left, right))


def write_baseline(script_path, work, new_tree, hashed, written):
    """The least any updater must do for the change, as one shell script run in work: md5sum of every
    hashed file, then cp of every written file from the new tree."""
    lines = ["set -e", f"cd '{work}'"]
    for chunk in range(0, len(hashed), 200):
        lines.append("md5sum " + " ".join(f"'{native(p)}'" for p in hashed[chunk:chunk + 200]) + " >/dev/null")
    for path in written:
        lines.append(f"mkdir -p \"$(dirname '{native(path)}')\" && cp '{new_tree / native(path)}' '{native(path)}'")
    script_path.write_text("\n".join(lines) + "\n")
    return script_path


def best_time(command, runs, prepare):
    best = None
    for _ in range(runs):
        prepare()
        subprocess.run(["sync"])
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=os.environ.get("VELDMARK_BENCH_DATA", "/var/tmp/veldmark-bench"))
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    root = Path(__file__).resolve().parent.parent
    build = (root / args.build).resolve()
    data = Path(args.data) / "update"
    npm = Path(args.data) / "npm"
    npm.mkdir(parents=True, exist_ok=True)
    data.mkdir(parents=True, exist_ok=True)

    old_tree, new_tree, builds = data / "old", data / "new", data / "builds"
    unpack_tree(npm, old_tree, 0)
    unpack_tree(npm, new_tree, 1)
    shutil.rmtree(builds, ignore_errors=True)
    builds.mkdir()
    for tree, name in ((old_tree, "Veldmark Alpha r1.7z"), (new_tree, "Veldmark Alpha r2.7z")):
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-mx=1", str(builds / name), str(tree) + "/*"], check=True)
    subprocess.run([str(build / "bin" / "gx_makepatch"), str(builds / "Veldmark Alpha r2.7z")], check=True,
                   stdout=subprocess.DEVNULL)
    patch = builds / "Veldmark Alpha r1-r2.zip"

    script, hashed, written = touched_files(patch)
    work = data / "work"
    def fresh_copy():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(old_tree, work, symlinks=True)

    ours = best_time([str(build / "bin" / "gx_update"), str(work), str(patch)], args.runs, fresh_copy)
    # The result must be the new build exactly, file for file and mode for mode.
    mismatch = differences(work, new_tree)
    for path in new_tree.rglob("*"):
        if path.is_file() and (os.stat(path).st_mode & 0o777) != (os.stat(work / path.relative_to(new_tree)).st_mode & 0o777):
            mismatch.append(str(path))
    if mismatch:
        sys.exit(f"updated tree differs from the new build: {mismatch[:5]}")

    baseline_script = write_baseline(data / "baseline.sh", work, new_tree, hashed, written)
    baseline = best_time(["bash", str(baseline_script)], args.runs, fresh_copy)

    size = lambda paths, tree: sum((tree / native(p)).stat().st_size for p in paths)
    print(f"| what | files | bytes | best of {args.runs} (s) |")
    print("|---|---|---|---|")
    print(f"| md5sum of deleted and patched files + cp of added and patched files | {len(hashed)} hashed, "
          f"{len(written)} written | {size(hashed, old_tree)} hashed, {size(written, new_tree)} written | {baseline:.2f} |")
    print(f"| patcher (gx_update), patch of {patch.stat().st_size} bytes | {len(script)} operations | | {ours:.2f} |")
    print(f"\npatcher / baseline = {ours / baseline:.2f}")


if __name__ == "__main__":
    main()
