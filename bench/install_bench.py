#!/usr/bin/env python3
"""Install benchmark: the real Launcher installing a game into an empty folder, against what a player
would do by hand with the same server: curl to download the build, then 7-Zip to unpack it.

The build is generated once per size and kept in the data folder: large files of incompressible data
(texture, music, film and sound stand-ins), many small and medium files of compressible data (levels as
JSON records, tables, localisation text, scripts, shaders, layouts, settings), two executables, the real
Launcher and diff library (which every build ships) and a "version" file holding "r1" and CR LF, all in
nested folders. It is packed with the real 7-Zip at its default settings, as a game maker would, into
"Veldmark Alpha r1.7z", and served by veldmark-release-server on 127.0.0.1.

Measured, alternating, with the archive in the page cache for both:
  - the Launcher, copied alone into an empty folder and started headless (exit code 0; the installed
    tree must equal the build, content and executable bits);
  - by hand: curl -s -o FILE URL, then 7zz x -y -oFOLDER FILE.
Wall time (median) and peak resident memory (largest over the runs) of each. Goals: the Launcher takes at
most 1.2 times curl and 7-Zip together, and its peak memory does not grow with the build (hence two sizes).

For each build on which the Launcher misses the time goal (or each, with --explain) it is looked at
further: the time between the Launcher's own log lines, the Launcher with its flushes to disk turned into
no-ops (eatmydata, when installed), the system calls it spends its time in (strace -c -w -f, when
installed), the bare decoding of the archive by libarchive (bsdtar, when installed) and by 7-Zip, 7-Zip on
one thread, the hand-made install followed by one sync, and the SHA-512 of the archive that a Launcher
built with release keys reads before unpacking.

Usage: bench/install_bench.py [--data DIR] [--build DIR] [--runs N] [--sizes 50,100] [--explain]
"""
import argparse
import hashlib
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

# A folder holding this file was made by this benchmark; any other folder is left alone.
MARKER = ".veldmark-install-bench"
# Changing how builds are generated changes this, so that cached builds are made again.
GENERATOR = "install bench build 3"
BUILD_NAME = "Veldmark Alpha r1.7z"
GOAL_RATIO = 1.2
# What is not part of the build in an installed folder.
NOT_INSTALLED = {".veldmark", "logs", "Launcher_old"}
# Calls in which a thread waits for another or for work: their time is idle time, counted elsewhere.
WAITING = {"futex", "poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "wait4",
           "clock_nanosleep", "nanosleep", "restart_syscall"}


# ---- the build ------------------------------------------------------------------------------------------

def words(rng, count):
    syllables = ["ka", "ve", "dor", "mar", "el", "th", "ri", "on", "gul", "sa", "nek", "ta", "bry", "os",
                 "lin", "ur", "vash", "em", "qi", "zo", "fen", "ald", "ir", "mok", "pa", "set", "hul", "wy"]
    vocabulary = set()
    while len(vocabulary) < count:
        vocabulary.add("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))))
    return sorted(vocabulary)


def text_of(kind, size, rng, vocabulary):
    """Compressible text of one kind, at least size bytes, cut to size."""
    w = lambda: rng.choice(vocabulary)
    parts, total, n = [], 0, 0
    if kind == "json":
        parts.append("[\n")
    elif kind == "csv":
        parts.append("id,name,kind,weight,value,rarity,description\n")
    elif kind == "xml":
        parts.append('<?xml version="1.0" encoding="utf-8"?>\n<layout>\n')
    while total < size:
        n += 1
        if kind == "json":
            line = (f'  {{"id": {rng.randint(1000, 99999)}, "name": "{w()}_{w()}", "kind": "{w()}", '
                    f'"pos": [{rng.uniform(-500, 500):.2f}, {rng.uniform(-50, 50):.2f}, '
                    f'{rng.uniform(-500, 500):.2f}], "hp": {rng.randint(1, 900)}, '
                    f'"loot": ["{w()}", "{w()}"], "flags": {rng.randint(0, 255)}}},\n')
        elif kind == "csv":
            line = (f"{n},{w()}_{w()},{w()},{rng.uniform(0, 40):.1f},{rng.randint(1, 5000)},"
                    f"{rng.choice(['common', 'rare', 'epic', 'legendary'])},"
                    f"{' '.join(w() for _ in range(rng.randint(3, 12)))}\n")
        elif kind == "txt":
            sentence = " ".join(w() for _ in range(rng.randint(4, 18)))
            line = f'{w().upper()}_{w().upper()}_{n} = "{sentence.capitalize()}."\n'
        elif kind == "lua":
            line = rng.choice([
                f"local {w()} = {w()}.{w()}({w()}, {rng.randint(0, 100)})\n",
                f"function {w()}_{w()}(self, {w()})\n",
                f"  if self.{w()} > {rng.randint(0, 1000)} then return {w()} end\n",
                f"  self.{w()} = self.{w()} + {rng.uniform(0, 2):.3f}\n",
                "end\n\n",
            ])
        elif kind == "glsl":
            line = rng.choice([
                f"uniform vec{rng.randint(2, 4)} u_{w()};\n",
                f"vec3 {w()} = normalize(u_{w()}.xyz * {rng.uniform(0, 4):.4f});\n",
                f"float {w()} = clamp(dot({w()}, {w()}), 0.0, 1.0);\n",
                f"gl_FragColor = vec4({w()} * {w()}, 1.0);\n",
            ])
        elif kind == "ini":
            line = (f"[{w()}]\n" if n % 6 == 1 else
                    f"{w()}_{w()} = {rng.choice([str(rng.randint(0, 4096)), w(), 'true', 'false'])}\n")
        else:  # xml
            line = (f'  <{w()} id="{n}" name="{w()}" x="{rng.randint(0, 1920)}" y="{rng.randint(0, 1080)}" '
                    f'w="{rng.randint(8, 512)}" h="{rng.randint(8, 512)}" style="{w()}"/>\n')
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def noise(size, rng):
    """Incompressible bytes after a short header, as compressed textures and sounds are."""
    header = f"VELD{size:012d}".encode()
    return (header + rng.randbytes(max(0, size - len(header))))[:size]


def machine_code(size, rng):
    """An executable's mix: repeated instruction-like snippets among stretches of constants."""
    snippets = [rng.randbytes(rng.randint(8, 64)) for _ in range(512)]
    out = bytearray(b"\x7fELF\x02\x01\x01" + bytes(9))
    while len(out) < size:
        if rng.random() < 0.35:
            out += rng.randbytes(4096)
        else:
            out += b"".join(rng.choice(snippets) for _ in range(96))
    return bytes(out[:size])


def build_plan(megabytes, launcher_files):
    """The build's files as (path, kind, size, mode), the counts and sizes scaled to megabytes."""
    rng = random.Random(f"plan {megabytes}")
    scale = megabytes / 100
    count = lambda n: max(1, round(n * scale))
    plan = []

    def add(path, kind, size, mode=0o644):
        plan.append((path, kind, int(size), mode))

    for i in range(count(12)):
        folder = ["characters", "environment/forest", "environment/city", "props", "effects"][i % 5]
        add(f"assets/textures/{folder}/{words(rng, 1)[0]}_{i:03d}_{'dns'[i % 3]}.dds", "noise",
            rng.uniform(1.0e6, 4.0e6))
    for i in range(count(5)):
        add(f"assets/audio/music/track_{i:02d}.ogg", "noise", rng.uniform(2.0e6, 4.0e6))
    add("assets/movies/intro.bik", "noise", 4.0e6 * scale)
    for i in range(count(40)):
        add(f"assets/audio/sfx/{['combat', 'ui', 'ambient', 'voice'][i % 4]}/sfx_{i:03d}.ogg", "noise",
            rng.uniform(20e3, 150e3))
    for i in range(count(25)):
        add(f"assets/ui/icons/{['items', 'skills', 'map'][i % 3]}/icon_{i:03d}.png", "noise",
            rng.uniform(4e3, 60e3))
    add("Veldmark", "code", 7.0e6 * scale, 0o755)
    add("tools/crash-reporter", "code", 1.0e6 * scale, 0o755)
    for name, source in launcher_files:
        add(name, "copy:" + str(source), source.stat().st_size, 0o755)

    # The rest of the bytes go to compressible files of log-uniform sizes, scaled to the budget.
    budget = megabytes * 1e6 - sum(size for _, _, size, _ in plan)
    kinds = [("data/levels/world{a}/zone{b}/{n}.json", "json"), ("data/tables/{n}.csv", "csv"),
             ("locale/{lang}/{n}.txt", "txt"), ("scripts/{mod}/{sub}/{n}.lua", "lua"),
             ("shaders/{mod}/{n}.glsl", "glsl"), ("config/{n}.ini", "ini"), ("ui/layouts/{mod}/{n}.xml", "xml")]
    weights = [30, 8, 14, 22, 10, 6, 10]
    drawn = [math.exp(rng.uniform(math.log(300), math.log(400e3))) for _ in range(count(510))]
    factor = budget / sum(drawn)
    for i, size in enumerate(drawn):
        pattern, kind = rng.choices(kinds, weights)[0]
        path = pattern.format(a=rng.randint(1, 4), b=rng.randint(1, 6), n=f"{words(rng, 1)[0]}_{i:03d}",
                              lang=rng.choice(["en", "de", "fr", "pl", "ja"]),
                              mod=rng.choice(["core", "combat", "world", "ui", "quests"]),
                              sub=rng.choice(["common", "npc", "items"]))
        add(path, kind, max(16, size * factor))
    add("version", "version", 4)
    return plan


def generate_build(tree, plan):
    shutil.rmtree(tree, ignore_errors=True)
    vocabulary = words(random.Random("vocabulary"), 3000)
    for path, kind, size, mode in plan:
        target = tree / path
        target.parent.mkdir(parents=True, exist_ok=True)
        rng = random.Random(path)
        if kind == "version":
            data = b"r1\r\n"
        elif kind.startswith("copy:"):
            data = Path(kind[5:]).read_bytes()  # the Launcher and its library: small
        elif kind == "noise":
            data = noise(size, rng)
        elif kind == "code":
            data = machine_code(size, rng)
        else:
            data = text_of(kind, size, rng, vocabulary)
        target.write_bytes(data)
        os.chmod(target, mode)


def pack_7z(tree, archive):
    # Default settings, as a game maker would pack it.
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", str(archive), "*"], cwd=tree, check=True)


def cached_build(data, megabytes, bin_folder, generator=GENERATOR, name=BUILD_NAME, pack=pack_7z):
    """The build's tree and its release folder, made once and kept with a stamp of how they were made."""
    folder = data / f"build-{megabytes}mb"
    tree, release = folder / "tree", folder / "release"
    stamp = folder / "stamp"
    wanted = f"{generator} {megabytes}"
    if stamp.exists() and stamp.read_text() == wanted and (release / name).exists():
        return tree, release
    print(f"generating the {megabytes} MB build in {folder} (once) ...", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    release.mkdir(parents=True)
    generate_build(tree, build_plan(megabytes, [(n, bin_folder / n) for n in ("Launcher", "libhdiffz.so")]))
    pack(tree, release / name)
    stamp.write_text(wanted)
    return tree, release


def programs(build, tools):
    """The folder of the programs under test, once they and the tools the benchmark runs are there."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    bin_folder = (Path(__file__).resolve().parent.parent / build / "bin").resolve()
    for name in ("Launcher", "libhdiffz.so", "veldmark-release-server"):
        if not (bin_folder / name).exists():
            sys.exit(f"{bin_folder / name} is missing: build Launcher, hdiffz and veldmark-release-server")
    return bin_folder


def data_folder(path):
    if path.exists() and any(path.iterdir()) and not (path / MARKER).exists():
        sys.exit(f"{path} holds files this benchmark did not make: choose another --data folder")
    path.mkdir(parents=True, exist_ok=True)
    (path / MARKER).touch()
    return path


# ---- comparing trees ------------------------------------------------------------------------------------

def listing(root):
    """Relative path -> None for a folder, (size, executable) for a file; what is not the build is skipped."""
    found = {}
    for folder, folders, files in os.walk(root):
        relative = Path(folder).relative_to(root)
        if relative == Path("."):
            folders[:] = [f for f in folders if f not in NOT_INSTALLED]
            files = [f for f in files if f not in NOT_INSTALLED]
        for name in folders:
            found[str(relative / name)] = None
        for name in files:
            status = os.lstat(Path(folder) / name)
            found[str(relative / name)] = (status.st_size, bool(status.st_mode & 0o111))
    return found


def differences(installed, build):
    have, want = listing(installed), listing(build)
    wrong = sorted(set(have) ^ set(want))
    for path, entry in want.items():
        if entry is None or path not in have:
            continue
        if have[path] != entry:
            wrong.append(f"{path} (size or executable bit)")
            continue
        with open(installed / path, "rb") as left, open(build / path, "rb") as right:
            while True:
                a, b = left.read(1 << 20), right.read(1 << 20)
                if a != b:
                    wrong.append(f"{path} (content)")
                    break
                if not a:
                    break
    return wrong


# ---- running ---------------------------------------------------------------------------------------------

def measure(command, cwd, env=None, output=None):
    """Wall time (s), peak resident memory (MB) and CPU time (s) of a command, which must exit 0.

    The peak is read by /usr/bin/time, not from this process's wait4: Linux carries the high-water mark of
    the forking process over into the child's, so a child of this script would be charged with the
    script's own peak (which holds the build's listing and has read files), and curl would seem to need
    100 MB.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".time") as usage, open(output or os.devnull, "wb") as out:
        start = time.perf_counter()
        returncode = subprocess.run(["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", usage.name, *command],
                                    cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT).returncode
        elapsed = time.perf_counter() - start
        fields = usage.read().split()
    if returncode != 0:
        tail = Path(output).read_text(errors="replace")[-3000:] if output else ""
        sys.exit(f"{command[0]} exited {returncode} in {cwd}\n{tail}")
    peak, user, system = int(fields[-3]), float(fields[-2]), float(fields[-1])
    return elapsed, peak / 1024, user + system


def warm(file):
    """Reads a file into the page cache without keeping it in this process."""
    subprocess.run(["cat", str(file)], stdout=subprocess.DEVNULL, check=True)


def empty_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    # What the last run left dirty is written out now, not during the next measurement.
    subprocess.run(["sync"], check=True)
    return path


class Server:
    def __init__(self, binary, root, log, quiet=True):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen([str(binary), "--root", str(root), "--port", str(self.port)] +
                                        (["--quiet"] if quiet else []),
                                        stdout=open(log, "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    sys.exit("veldmark-release-server did not start")
                time.sleep(0.05)

    def build_url(self):
        with urllib.request.urlopen(self.origin + "/index.php/apps/derezodarira/api/1.0/vd_files") as reply:
            entries = json.load(reply)
        return next(entry["url"] for entry in entries if entry["name"] == BUILD_NAME)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()


class Runner:
    """Runs each way of installing in a folder of its own under work."""

    def __init__(self, launcher, work, origin, url):
        self.launcher, self.work, self.url = launcher, work, url
        runtime = work / "runtime"
        runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime),
                        VELDMARK_RELEASE_ORIGIN=origin)

    def launcher_folder(self):
        game = empty_folder(self.work / "launcher")
        shutil.copy2(self.launcher, game / "Launcher")
        return game

    def launcher_run(self, wrapper=()):
        game = self.launcher_folder()
        elapsed, peak, cpu = measure([*wrapper, "./Launcher"], game, self.env, self.work / "launcher.out")
        return game, elapsed, peak, cpu

    def by_hand(self, options=()):
        folder = empty_folder(self.work / "hand")
        archive = folder / BUILD_NAME
        curl = measure(["curl", "-s", "-o", str(archive), self.url], folder)
        unpack = measure(["7zz", "x", "-y", *options, f"-o{folder / 'game'}", str(archive)], folder,
                         output=self.work / "7zz.out")
        return folder / "game", curl, unpack


def median(values):
    return statistics.median(values)


def medians(rows):
    """Field by field median of equally long tuples."""
    return tuple(median(column) for column in zip(*rows))


def measure_size(megabytes, args, data, bin_folder):
    tree, release = cached_build(data, megabytes, bin_folder)
    archive = release / BUILD_NAME
    sizes = {path: entry[0] for path, entry in listing(tree).items() if entry is not None}
    files, build_bytes = len(sizes), sum(sizes.values())
    work = data / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    server = Server(bin_folder / "veldmark-release-server", release, work / "server.log")
    try:
        runner = Runner(bin_folder / "Launcher", work, server.origin, server.build_url())
        # Both read the archive through the server from the page cache; one untimed run of each also
        # brings the programs and their libraries into it.
        warm(archive)
        game, *_ = runner.launcher_run()
        wrong = differences(game, tree)
        if wrong:
            sys.exit(f"the Launcher's installation differs from the build: {wrong[:5]}")
        unpacked, *_ = runner.by_hand()
        wrong = differences(unpacked, tree)
        if wrong:
            sys.exit(f"7-Zip's unpacking differs from the build: {wrong[:5]}")

        ours, curls, unpacks = [], [], []
        for run in range(args.runs):
            game, *result = runner.launcher_run()
            ours.append(result)
            wrong = differences(game, tree)
            if wrong:
                sys.exit(f"run {run + 1}: the installation differs from the build: {wrong[:5]}")
            _, curl, unpack = runner.by_hand()
            curls.append(curl)
            unpacks.append(unpack)
            print(f"  {megabytes} MB run {run + 1}: Launcher {result[0]:.2f} s, "
                  f"curl {curl[0]:.2f} s + 7zz {unpack[0]:.2f} s", flush=True)

        result = {
            "megabytes": megabytes, "files": files, "sizes": sizes, "bytes": build_bytes,
            "archive": archive.stat().st_size,
            "launcher": median([r[0] for r in ours]), "launcher_peak": max(r[1] for r in ours),
            "launcher_cpu": median([r[2] for r in ours]),
            "curl": median([c[0] for c in curls]), "curl_peak": max(c[1] for c in curls),
            "unpack": median([u[0] for u in unpacks]), "unpack_peak": max(u[1] for u in unpacks),
            "unpack_cpu": median([u[2] for u in unpacks]),
            "hand": median([c[0] + u[0] for c, u in zip(curls, unpacks)]),
        }
        result["ratio"] = result["launcher"] / result["hand"]
        result["explain"] = None
        if args.explain or result["ratio"] > GOAL_RATIO:
            result["explain"] = explain(runner, archive, args.runs)
        return result
    finally:
        server.stop()


# ---- where the Launcher's time goes ----------------------------------------------------------------------

def phases(runner):
    """Seconds between the Launcher's own log lines, stamped as they arrive (it flushes every line)."""
    game = runner.launcher_folder()
    stamps = []
    start = time.perf_counter()
    process = subprocess.Popen(["./Launcher"], cwd=game, env=runner.env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    for line in process.stdout:
        stamps.append((time.perf_counter() - start, line.rstrip("\n")))
    process.wait()
    end = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit(f"the Launcher failed while being timed line by line ({process.returncode})")

    def first(prefix):
        return next(t for t, line in stamps if line.startswith(prefix))

    marks = [("start to its first line (loading Qt and the program)", 0.0, stamps[0][0]),
             ("check: the release server's list", stamps[0][0], first('Downloading "')),
             ("download into .veldmark/downloads", first('Downloading "'), first("Downloaded ")),
             ("signature (keyed builds only), open the archive, read its table", first("Downloaded "),
              first("Unpacking ")),
             ("unpack every file into .veldmark/staging", first("Unpacking "), first("Installing ")),
             ("move into place (journal, renames, folder flushes)", first("Installing "), first("Done")),
             ("check again, remove the download, exit", first("Done"), end)]
    # A file's "Unpacking" line comes before it is staged: its time runs to the next line.
    unpacking = [(t, line) for t, line in stamps if line.startswith(("Unpacking ", "Installing "))]
    staged = sorted(((b[0] - a[0], a[1][len("Unpacking "):]) for a, b in zip(unpacking, unpacking[1:])),
                    reverse=True)
    return end, [(name, finish - begin) for name, begin, finish in marks], staged


def phase_medians(runner, runs):
    timed = [phases(runner) for _ in range(runs)]
    names = [name for name, _ in timed[0][1]]
    marks = [(name, median([run[1][i][1] for run in timed])) for i, name in enumerate(names)]
    # The files of the run whose total is the median, so that they add up with the phases.
    middle = sorted(timed, key=lambda run: run[0])[len(timed) // 2]
    return middle[0], marks, middle[2]


def strace_summary(runner):
    if not shutil.which("strace"):
        return None
    out = runner.work / "strace.txt"
    # -w: wall time inside each call, so that a flush waiting for the disk counts as long as it waits.
    runner.launcher_run(["strace", "-c", "-w", "-f", "-o", str(out)])
    rows = []
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] not in WAITING | {"total"}:
            rows.append((float(fields[1]), int(fields[3]), fields[-1]))
    return sorted(rows, reverse=True)[:6]


def explain(runner, archive, runs):
    report = {"phases": phase_medians(runner, runs)}
    if shutil.which("eatmydata"):
        # The same program with fsync and its kin made no-ops: what the flushes to disk cost.
        report["nosync"] = median([runner.launcher_run(["eatmydata"])[1] for _ in range(runs)])
    report["strace"] = strace_summary(runner)
    decode = {}
    if shutil.which("bsdtar"):
        decode["libarchive (bsdtar -xOf, to /dev/null)"] = medians(
            [measure(["bsdtar", "-xOf", str(archive)], runner.work) for _ in range(runs)])
    decode["7-Zip (7zz t)"] = medians([measure(["7zz", "t", str(archive)], runner.work) for _ in range(runs)])
    report["decode"] = decode
    # What it costs to make the hand-made installation as durable as the Launcher's: one sync after it.
    synced = []
    for _ in range(runs):
        runner.by_hand()
        start = time.perf_counter()
        subprocess.run(["sync"], check=True)
        synced.append(time.perf_counter() - start)
    report["sync"] = median(synced)
    # 7-Zip decodes a solid LZMA2 stream on two threads by default; how it does on one.
    report["one thread"] = medians([runner.by_hand(["-mmt=1"])[2] for _ in range(runs)])
    start = time.perf_counter()
    with open(archive, "rb") as file:
        hashlib.file_digest(file, "sha512")
    report["sha512"] = time.perf_counter() - start
    return report


# ---- output ----------------------------------------------------------------------------------------------

def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def print_results(results, runs, load_start, load_end):
    mb = lambda size: f"{size / 1e6:,.1f} MB"
    print()
    print(f"load average (1, 5, 15 min): {load_start} at the start, {load_end} at the end")
    if max(float(load_start.split()[0]), float(load_end.split()[0])) > 2:
        print("the machine was busy beside this run (1-minute load above 2): the times are pessimistic, and "
              "the flushes to disk most of all")
    print(f"the archive is in the page cache for both; {runs} runs each, alternating, after one untimed run "
          "of each; every run starts in an empty folder after `sync`")
    print()
    print("| build | archive | Launcher | curl + 7-Zip | ratio | Launcher peak | curl peak | 7-Zip peak | "
          "CPU: Launcher / 7-Zip |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        print(f"| {mb(r['bytes'])}, {r['files']} files | {mb(r['archive'])} | {r['launcher']:.2f} s | "
              f"{r['hand']:.2f} s ({r['curl']:.2f} + {r['unpack']:.2f}) | **{r['ratio']:.2f}** | "
              f"{r['launcher_peak']:.0f} MB | {r['curl_peak']:.0f} MB | {r['unpack_peak']:.0f} MB | "
              f"{r['launcher_cpu']:.2f} s / {r['unpack_cpu']:.2f} s |")
    print()
    largest = results[-1]
    print(f"time goal (Launcher at most {GOAL_RATIO} x curl + 7-Zip): " +
          ", ".join(f"{r['ratio']:.2f} for {mb(r['bytes'])}, {'met' if r['ratio'] <= GOAL_RATIO else 'missed'}"
                    for r in results))
    if len(results) > 1:
        small = results[0]
        growth = largest["launcher_peak"] - small["launcher_peak"]
        added = (largest["bytes"] - small["bytes"]) / 1e6
        # Holding the archive or the build in memory would add at least a tenth of the added bytes.
        bounded = growth <= 0.1 * added
        print(f"memory goal (peak not growing with the build): {small['launcher_peak']:.0f} MB for "
              f"{mb(small['bytes'])}, {largest['launcher_peak']:.0f} MB for {mb(largest['bytes'])}: "
              f"{growth:+.0f} MB for {added:.0f} MB more build, {'met' if bounded else 'missed'}")

    for r in results:
        if not r["explain"]:
            continue
        e = r["explain"]
        end, marks, staged = e["phases"]
        print()
        print(f"where the Launcher's time goes, {mb(r['bytes'])} build (medians of {runs} runs timed line by "
              f"line, {end:.2f} s in all):")
        print()
        print("| phase | seconds |")
        print("|---|---:|")
        for name, seconds in marks:
            print(f"| {name} | {seconds:.2f} |")
        print()
        small = [seconds for seconds, name in staged if r["sizes"].get(name.strip('"'), 0) < 1 << 20]
        print(f"{len(staged)} files staged; the slowest: " +
              ", ".join(f"{name} {seconds:.2f} s" for seconds, name in staged[:3]) +
              f"; the {len(small)} files under 1 MiB took {sum(small):.2f} s together, "
              f"{1000 * median(small) if small else 0:.1f} ms each (median)")
        seconds, peak, _ = e["one thread"]
        print(f"7zz x -mmt=1 (one thread instead of its default two): {seconds:.2f} s, {peak:.0f} MB, against "
              f"{r['unpack']:.2f} s, {r['unpack_peak']:.0f} MB")
        print(f"curl + 7-Zip followed by one sync (as durable as the Launcher's install): "
              f"{r['hand'] + e['sync']:.2f} s (the sync {e['sync']:.2f} s)")
        if "nosync" in e:
            print(f"Launcher with fsync made a no-op (eatmydata): {e['nosync']:.2f} s (median), against "
                  f"{r['launcher']:.2f} s: the flushes cost {r['launcher'] - e['nosync']:.2f} s")
        for name, (seconds, peak, cpu) in e["decode"].items():
            print(f"decoding alone, {name}: {seconds:.2f} s wall, {cpu:.2f} s CPU, {peak:.0f} MB")
        print(f"SHA-512 of the archive (read once more by a Launcher built with release keys): {e['sha512']:.2f} s")
        if e["strace"]:
            print("system calls by wall time under strace -c -w -f, waits left out (seconds, calls): " +
                  ", ".join(f"{name} {seconds:.2f} s ({calls})" for seconds, calls, name in e["strace"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default=os.environ.get("VELDMARK_BENCH_DATA", "/var/tmp/veldmark-bench") + "/install")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="50,100", help="build sizes in MB, comma-separated")
    parser.add_argument("--explain", action="store_true", help="look where the Launcher's time goes even "
                        "when it meets the goal")
    args = parser.parse_args()
    args.sizes = sorted(int(size) for size in args.sizes.split(","))
    bin_folder = programs(args.build, ("7zz", "curl"))
    data = data_folder(Path(args.data))

    load_start = load()
    print(f"load average at the start: {load_start}", flush=True)
    results = [measure_size(megabytes, args, data, bin_folder) for megabytes in args.sizes]
    print_results(results, args.runs, load_start, load())
    shutil.rmtree(data / "work", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
