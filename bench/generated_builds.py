"""Four consecutive builds of a generated game, r1 to r4, made from a fixed seed and kept on disk.

Build r1 is the install benchmark's 100 MB game without the Launcher and its library (about 600 files in
nested folders: half the bytes incompressible textures, music, film and sounds, the rest levels as JSON
records, tables, text, scripts, shaders, layouts, settings and two executables of repeated
instruction-like snippets). Each next build grows out of the one before as a game does between releases:
a few files removed, a few added (some in new folders), most changed at a few places (lines or bytes
inserted, deleted or replaced) and a few rewritten whole; "version" holds "r{n}" and CR LF.

The trees and their archives are made once and reused until the way they are made changes (the stamp).
"""
import random
import shutil
from pathlib import Path

import install_bench
from install_bench import machine_code, noise, text_of, words

# Changing how the builds are made changes this, so that kept builds are made again. The install
# benchmark's own stamp is part of it, as its plan and content make build r1.
GENERATOR = f"chain builds 1 / {install_bench.GENERATOR}"
SEED = "veldmark chain bench"
BUILDS = 4
MEGABYTES = 100
# Shares of the files, per build: removed, added, changed at a few places, rewritten whole.
REMOVED, ADDED, CHANGED, REWRITTEN = 0.02, 0.03, 0.70, 0.015
# The game and its crash reporter are in every build; the version file is written, not changed.
KEPT = {"Veldmark", "tools/crash-reporter", "version"}


class File:
    __slots__ = ("kind", "mode", "data")

    def __init__(self, kind, mode, data):
        self.kind, self.mode, self.data = kind, mode, data


def version_file(build):
    return File("version", 0o644, f"r{build}\r\n".encode())


def content(kind, size, rng, vocabulary):
    if kind == "noise":
        return noise(size, rng)
    if kind == "code":
        return machine_code(size, rng)
    return text_of(kind, size, rng, vocabulary)


def fragment(kind, size, rng, vocabulary):
    """New bytes of a kind to put into a file: whole lines of text, or bytes of the file's sort."""
    if kind == "noise":
        return rng.randbytes(size)
    if kind == "code":
        return machine_code(size + 16, rng)[16:]
    text = text_of(kind, size + 400, rng, vocabulary)
    # Without the kind's header and its last, cut line.
    start = text.index(b"\n") + 1
    return text[start:text.rindex(b"\n", start) + 1] or text[:size]


def line_start(data, position):
    """The start of the line at or after position, so that text is edited in whole lines."""
    found = data.find(b"\n", position)
    return len(data) if found < 0 else found + 1


def edited(file, rng, vocabulary):
    """The file changed at one to four places, each a replacement, an insertion or a deletion."""
    data = file.data
    text = file.kind not in ("noise", "code")
    for _ in range(rng.randint(1, 4)):
        span = rng.randint(1, max(1, min(16384, len(data) // 20)))
        start = rng.randrange(len(data) + 1)
        if text:
            start = line_start(data, start) if start else 0
        action = rng.choice(("replace", "insert", "delete"))
        if action == "insert":
            data = data[:start] + fragment(file.kind, span, rng, vocabulary) + data[start:]
            continue
        end = min(len(data), start + span)
        if text:
            end = line_start(data, end)
        new = fragment(file.kind, end - start, rng, vocabulary) if action == "replace" else b""
        data = data[:start] + new + data[end:]
    return File(file.kind, file.mode, data)


def first_build(vocabulary):
    files = {}
    for path, kind, size, mode in install_bench.build_plan(MEGABYTES, []):
        if kind == "version":
            files[path] = version_file(1)
        else:
            files[path] = File(kind, mode, content(kind, size, random.Random(path), vocabulary))
    return files


def next_build(previous, build, vocabulary):
    rng = random.Random(f"{SEED} r{build}")
    paths = sorted(previous)
    movable = [path for path in paths if path not in KEPT]
    removed = set(rng.sample(movable, round(REMOVED * len(paths))))
    files = {}
    for path in paths:
        if path in removed:
            continue
        file = previous[path]
        draw = rng.random()
        if path == "version":
            file = version_file(build)
        elif draw < REWRITTEN:
            size = max(16, round(len(file.data) * rng.uniform(0.8, 1.25)))
            file = File(file.kind, file.mode, content(file.kind, size, rng, vocabulary))
        elif draw < REWRITTEN + CHANGED:
            file = edited(file, rng, vocabulary)
        files[path] = file
    # New files are of the kinds and sizes of the build's own, beside one of them or in a new folder.
    for n in range(round(ADDED * len(paths))):
        model = previous[rng.choice(movable)]
        model_path = Path(rng.choice([p for p in movable if previous[p].kind == model.kind]))
        folder = model_path.parent
        if rng.random() < 0.3:
            folder = folder / f"{rng.choice(vocabulary)}_r{build}"
        path = str(folder / f"{rng.choice(vocabulary)}_r{build}_{n:02d}{model_path.suffix}")
        size = max(16, round(len(model.data) * rng.uniform(0.5, 1.5)))
        files[path] = File(model.kind, model.mode, content(model.kind, size, rng, vocabulary))
    return files


def write_tree(tree, files):
    shutil.rmtree(tree, ignore_errors=True)
    for path, file in files.items():
        target = tree / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(file.data)
        target.chmod(file.mode)


def cached_builds(folder, archive_name, pack):
    """The trees of r1..r4 and their archives, [(tree, archive)], made in folder unless kept there already.

    archive_name(build) names a build's archive, which pack(tree, archive) makes."""
    stamp = folder / "stamp"
    builds = [(folder / f"r{n}", folder / "archives" / archive_name(n)) for n in range(1, BUILDS + 1)]
    if stamp.exists() and stamp.read_text() == GENERATOR and all(a.exists() for _, a in builds):
        return builds
    print(f"generating builds r1..r{BUILDS} in {folder} (once) ...", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "archives").mkdir(parents=True)
    vocabulary = words(random.Random("vocabulary"), 3000)
    files = None
    for n, (tree, archive) in enumerate(builds, 1):
        files = first_build(vocabulary) if n == 1 else next_build(files, n, vocabulary)
        write_tree(tree, files)
        pack(tree, archive)
    stamp.write_text(GENERATOR)
    return builds


def changes(old, new):
    """Files added, removed and changed from one tree to the next: (added, removed, changed)."""
    def files(tree):
        return {str(p.relative_to(tree)): p for p in tree.rglob("*") if p.is_file()}
    before, after = files(old), files(new)
    changed = sum(1 for path in before.keys() & after.keys()
                  if before[path].read_bytes() != after[path].read_bytes())
    return len(after.keys() - before.keys()), len(before.keys() - after.keys()), changed
