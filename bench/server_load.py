#!/usr/bin/env python3
"""Load benchmark of the release server (veldmark-release-server), side by side with nginx.

Every case runs against our server and then against nginx serving the same folder (the file list published
into it by `veldmark-release-server publish`, nginx configured with the README's lines), each started
afresh for the case, and loaded by bench/gx_server_load. The results come as one markdown table with the
ratio of ours to nginx, and a table of the servers' CPU time, peak memory and threads.

Folders: "releases" (40 small archives and one of 64 MiB) and "many" (10,000 archives of 1 KiB).

Cases (--only takes their keys):
  list-64, list-512, list-2000  the file list on 64, 512 and 2,000 kept-alive connections
  list-new-connection           the file list on a new connection for every request, 64 at once
  list-https                    the file list over HTTPS, 64 kept-alive connections
  list-slow-headers             the file list (64 connections) beside 1,000 clients that send their request
                                head a byte every half second
  download-http, download-https one connection downloading the 64 MiB archive again and again
  download-16                   16 connections doing the same
  small-of-many                 a 1 KiB archive of the 10,000, 64 connections
  list-many                     the file list of the 10,000 archives, 64 connections, at least 5 s
  slow-readers                  the file list (64 connections) while 200 clients download the 64 MiB
                                archive reading 16 KiB/s each (receive buffer 16 KiB)
  stalled-readers               the same beside 80 clients that ask for the archive and never read

Connections are made (and TLS handshakes done) before the clock starts; afterwards every request counts
from the moment it is sent, and from the connect when it needs a new connection. The percentiles are of
every request the run started: one that failed counts with the time it took to fail, one still unanswered
at the end with its age then. A request fails when it has no whole 200 reply within 10 s.

Usage: bench/server_load.py [--build DIR] [--data DIR] [--seconds N] [--only KEY[,KEY...]] [--no-nginx]
                            [--client-threads N] [--json FILE] [--list]
"""
import argparse
import ctypes
import grp
import http.client
import json
import os
import pwd
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote

LIST_PATH = "/index.php/apps/derezodarira/api/1.0/vd_files"
BIG_NAME = "Veldmark Alpha r200.7z"
SMALL_NAME = "Veldmark Alpha r1234-r1235.zip"
MANY_COUNT = 10000
# Written into the data folder, so that a folder the bench did not make is never emptied by it.
DATA_MARKER = ".veldmark-server-bench"
DATA_LAYOUT = "releases: 40 x 4 KiB + 64 MiB; many: 10000 x 1 KiB\n"


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """A SIGTERM or SIGHUP: the bench ends as on Ctrl-C, stopping every process it started."""


def die_with_parent():
    """In the child before exec: SIGTERM when the bench dies, however it dies, so nothing is left running."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Children:
    """Every process the bench starts, stopped in reverse order at the end whatever happens."""

    def __init__(self):
        self.processes = []

    def start(self, command, **options):
        process = subprocess.Popen(command, preexec_fn=die_with_parent, **options)
        self.processes.append(process)
        return process

    def stop(self, process, grace=15):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.processes:
            self.processes.remove(process)

    def stop_all(self):
        for process in reversed(list(self.processes)):
            self.stop(process)


def status_fields(pid):
    text = Path(f"/proc/{pid}/status").read_text()
    values = {}
    for line in text.splitlines():
        name, _, value = line.partition(":")
        if name in ("VmHWM", "Threads"):
            values[name] = int(value.split()[0])
    return values


def child_pids(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def wait_for_port(port, process, what, log_path, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            log = Path(log_path).read_text(errors="replace").strip() if log_path else ""
            raise BenchError(f"{what} ended at start (exit code {process.returncode}):\n{log}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} did not accept connections on port {port} within {timeout} s")


def probe(port, tls, path, what, expect=(200,), headers=None):
    """One request before loading a server, so that a folder it cannot read is told at once."""
    if tls:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                 context=ssl._create_unverified_context())
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers=headers or {})
        reply = connection.getresponse()
        reply.read()
        if reply.status not in expect:
            raise BenchError(f"{what} answered {reply.status} {reply.reason} for {path}")
    except OSError as error:
        raise BenchError(f"{what} did not answer {path}: {error}") from error
    finally:
        connection.close()


class Server:
    label = ""

    def pids(self):
        return []

    def reset_peaks(self):
        for pid in self.pids():
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            except OSError:
                pass

    def cpu_seconds(self):
        """User and system time of the server's processes so far."""
        ticks = 0
        for pid in self.pids():
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
            except OSError:
                continue
            ticks += int(fields[11]) + int(fields[12])  # utime and stime
        return ticks / os.sysconf("SC_CLK_TCK")

    def resources(self):
        """Peak resident MiB and threads, summed over the server's processes."""
        peak = 0
        threads = 0
        for pid in self.pids():
            try:
                fields = status_fields(pid)
            except OSError:
                continue
            peak += fields.get("VmHWM", 0)
            threads += fields.get("Threads", 0)
        return peak / 1024, threads

    def check(self, names):
        probe(self.port, self.tls, LIST_PATH, self.what)
        for name in names:
            probe(self.port, self.tls, self.download_path(name), self.what, (206,), {"Range": "bytes=0-0"})


class Ours(Server):
    label = "ours"

    def __init__(self, bench, root, tls):
        self.bench = bench
        self.root = root
        self.tls = tls
        self.port = free_port()
        self.what = f"veldmark-release-server ({'HTTPS' if tls else 'HTTP'}, {root.name})"
        self.process = None

    def __enter__(self):
        command = [str(self.bench.server_binary), "--root", str(self.root), "--port", str(self.port), "--quiet"]
        if self.tls:
            command += ["--cert", str(self.bench.cert), "--key", str(self.bench.key)]
        log = self.bench.temp / "ours.log"
        with open(log, "wb") as output:
            self.process = self.bench.children.start(command, stdout=output, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, self.process, self.what, log)
        except BaseException:
            self.bench.children.stop(self.process)
            raise
        return self

    def __exit__(self, *_):
        self.bench.children.stop(self.process, grace=40)

    def pids(self):
        return [self.process.pid]

    def download_path(self, name):
        return "/files/" + quote(name, safe="")


class Nginx(Server):
    label = "nginx"

    def __init__(self, bench, root, tls):
        self.bench = bench
        self.root = root
        self.tls = tls
        self.port = bench.nginx_https_port if tls else bench.nginx_http_port
        self.what = f"nginx ({'HTTPS' if tls else 'HTTP'}, {root.name})"
        self.process = None
        self.workers = []

    def config(self):
        temp = self.bench.temp / "nginx"
        temp.mkdir(exist_ok=True)
        lines = ["worker_processes auto;", f"worker_rlimit_nofile {self.bench.open_files};",
                 f"pid {temp}/nginx.pid;", f"error_log {temp}/error.log warn;", "daemon off;"]
        if os.geteuid() == 0:
            lines.append(nginx_user())
        ssl_lines = ""
        if self.tls:
            ssl_lines = (f"        listen 127.0.0.1:{self.port} ssl;\n"
                         f"        ssl_certificate {self.bench.cert};\n"
                         f"        ssl_certificate_key {self.bench.key};\n"
                         # nginx before 1.23.4 leaves TLS 1.3 out by default; ours offers it.
                         "        ssl_protocols TLSv1.2 TLSv1.3;\n")
        else:
            ssl_lines = f"        listen 127.0.0.1:{self.port};\n"
        temp_paths = "".join(f"    {kind}_temp_path {temp}/{kind};\n" for kind in self.bench.nginx_temp_kinds)
        # The server block's last lines are the README's, with this folder as the root. Request logging is off
        # as for our server (--quiet), and kept-alive connections are rotated after as many requests as ours.
        return "\n".join(lines) + f"""
events {{
    worker_connections 16384;
}}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 10000;
{temp_paths}    server {{
{ssl_lines}
        disable_symlinks on;
        location = {LIST_PATH} {{
            root {self.root};
            default_type application/json;
            add_header Cache-Control "no-cache";
        }}
        location ~* "^/[^/]+\\.(zip|7z)(\\.sig)?$" {{
            root {self.root};
            default_type application/octet-stream;
        }}
    }}
}}
"""

    def __enter__(self):
        temp = self.bench.temp / "nginx"
        config_path = self.bench.temp / "nginx.conf"
        config_path.write_text(self.config())
        log = temp / "error.log"
        log.write_text("")
        command = [self.bench.nginx, "-p", str(temp), "-c", str(config_path), "-e", str(log)]
        self.process = self.bench.children.start(command, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.port, self.process, self.what, log)
            deadline = time.monotonic() + 5
            while not self.workers and time.monotonic() < deadline:
                time.sleep(0.05)
                self.workers = child_pids(self.process.pid)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        workers = child_pids(self.process.pid) or self.workers
        self.bench.children.stop(self.process)
        # A master that had to be killed leaves its workers behind: they go too.
        for pid in workers:
            try:
                if Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"nginx:"):
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def __exit__(self, *_):
        self.stop()

    def pids(self):
        return [self.process.pid] + child_pids(self.process.pid)

    def download_path(self, name):
        return "/" + quote(name, safe="")


def nginx_user():
    """The user nginx's workers run as when the bench runs as root: one that can read the data folder."""
    for name in ("www-data", "nobody"):
        try:
            entry = pwd.getpwnam(name)
            return f"user {name} {grp.getgrgid(entry.pw_gid).gr_name};"
        except KeyError:
            continue
    return "user root root;"


@dataclass
class Case:
    key: str
    title: str
    root: str  # "releases" or "many"
    target: str  # "list", "big" or "small"
    connections: int
    measures: tuple
    tls: bool = False
    close: bool = False
    min_seconds: float = 0
    # A load beside the measured one: (mode, connections, target, extra options).
    background: tuple = None
    goals: dict = field(default_factory=dict)


SLOW_READ = ["--rcvbuf", "16384", "--rate", "16384"]
CASES = [
    Case("list-64", "file list, 64 connections", "releases", "list", 64, ("rps", "p50", "p99")),
    Case("list-512", "file list, 512 connections", "releases", "list", 512, ("rps", "p50", "p99"),
         goals={"p99": ("ratio_max", 1.5)}),
    Case("list-2000", "file list, 2,000 connections", "releases", "list", 2000, ("rps", "p50", "p99")),
    Case("list-new-connection", "file list, new connection each, 64 at once", "releases", "list", 64,
         ("rps", "p50", "p99"), close=True),
    Case("list-https", "file list over HTTPS, 64 connections", "releases", "list", 64, ("rps", "p50", "p99"),
         tls=True),
    Case("list-slow-headers", "file list, 64 connections, beside 1,000 slow-header clients", "releases", "list",
         64, ("rps", "p50", "p99"), background=("dribble", 1000, "list", [])),
    Case("download-http", "download of the 64 MiB archive, 1 connection", "releases", "big", 1, ("mbps",)),
    Case("download-https", "download of the 64 MiB archive over HTTPS, 1 connection", "releases", "big", 1,
         ("mbps",), tls=True, goals={"mbps": ("ratio_min", 1.0)}),
    Case("download-16", "downloads of the 64 MiB archive, 16 connections", "releases", "big", 16, ("mbps",)),
    Case("small-of-many", "download of a 1 KiB archive of 10,000, 64 connections", "many", "small", 64,
         ("rps", "p50", "p99")),
    Case("list-many", "file list of 10,000 archives, 64 connections", "many", "list", 64,
         ("rps", "p50", "p99"), min_seconds=5, goals={"p99": ("ratio_max", 1.5)}),
    Case("slow-readers", "file list, 64 connections, beside 200 downloads read at 16 KiB/s", "releases", "list",
         64, ("rps", "p99", "max"), background=("slow", 200, "big", SLOW_READ),
         goals={"p99": ("below", 50), "max": ("below", 1000)}),
    Case("stalled-readers", "file list, 64 connections, beside 80 downloads never read", "releases", "list", 64,
         ("rps", "p99", "max"), background=("stall", 80, "big", ["--rcvbuf", "16384"]),
         goals={"p99": ("below", 50), "max": ("below", 1000)}),
]
# Name in the table and field of gx_server_load's results.
MEASURES = {
    "rps": ("requests/s", "rps"),
    "mbps": ("MB/s", "mb_per_s"),
    "p50": ("p50 ms", "p50_ms"),
    "p99": ("p99 ms", "p99_ms"),
    "max": ("max ms", "max_ms"),
}


class Background:
    """A gx_server_load of another mode beside the measured one, running until finish()."""

    def __init__(self, bench, server, mode, connections, target, options):
        command = [str(bench.client_binary), "127.0.0.1", str(server.port), bench.target_path(server, target),
                   "--mode", mode, "--connections", str(connections), "--seconds", "3600"] + options
        if server.tls:
            command.append("--tls")
        self.bench = bench
        self.what = f"{mode} clients against {server.what}"
        self.process = bench.children.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.finish()
                raise BenchError(f"{self.what}: not connected within 60 s")
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                error = self.process.stderr.read().decode(errors="replace")
                self.bench.children.stop(self.process)
                raise BenchError(f"{self.what} ended at start: {error.strip()}")
            line += chunk
        if line.strip() != b"ready":
            self.finish()
            raise BenchError(f"{self.what}: unexpected output {line!r}")

    def finish(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            output, error = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            output, error = self.process.communicate()
        self.bench.children.stop(self.process)
        lines = output.decode(errors="replace").strip().splitlines()
        try:
            return json.loads(lines[-1])
        except (IndexError, ValueError):
            return {"first_error": f"no results: {error.decode(errors='replace').strip()}"}


class Bench:
    def __init__(self, args):
        self.args = args
        self.children = Children()
        build = Path(args.build)
        self.server_binary = build / "bin" / "veldmark-release-server"
        self.client_binary = build / "bin" / "gx_server_load"
        for binary in (self.server_binary, self.client_binary):
            if not os.access(binary, os.X_OK):
                raise BenchError(
                    f"{binary} is missing; build it with\n  cmake --preset release -B {build} && "
                    f"cmake --build {build} --target veldmark-release-server gx_server_load -j2")
        self.temp = Path(tempfile.mkdtemp(prefix="veldmark-server-bench-"))
        self.temp.chmod(0o755)
        self.notes = []
        self.open_files = raise_open_files()
        self.cert = self.key = None
        self.nginx = None if args.no_nginx else shutil.which("nginx")
        self.nginx_version = ""
        self.nginx_temp_kinds = []
        self.nginx_http_port = free_port()
        self.nginx_https_port = free_port()

    def close(self):
        self.children.stop_all()
        shutil.rmtree(self.temp, ignore_errors=True)

    def prepare(self, cases):
        if self.args.no_nginx:
            self.notes.append("nginx left out (--no-nginx): our server only.")
        elif self.nginx is None:
            self.notes.append("nginx was not found (not installed?), so only our server was measured "
                              "(Debian: apt-get install nginx-light).")
        else:
            version = subprocess.run([self.nginx, "-V"], capture_output=True, text=True)
            details = version.stderr
            self.nginx_version = details.splitlines()[0].partition(":")[2].strip() if details else "?"
            self.nginx_temp_kinds = [kind for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
                                     if f"--without-http_{kind}_module" not in details]
        if any(case.tls for case in cases):
            self.make_certificate()
        self.data = make_folders(Path(self.args.data))
        for folder in self.data.values():
            run = subprocess.run([str(self.server_binary), "publish", "--root", str(folder), "--base-url",
                                  f"http://127.0.0.1:{self.nginx_http_port}"], capture_output=True, text=True)
            if run.returncode != 0:
                raise BenchError(f"publishing the file list of {folder} failed: {run.stderr.strip()}")

    def make_certificate(self):
        openssl = shutil.which("openssl")
        if openssl is None:
            self.notes.append("openssl is not installed: the HTTPS cases were skipped.")
            return
        cert, key = self.temp / "cert.pem", self.temp / "key.pem"
        run = subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out",
                              str(cert)], capture_output=True, text=True)
        if run.returncode != 0:
            raise BenchError(f"openssl req could not make a certificate: {run.stderr.strip()}")
        self.cert, self.key = cert, key

    def target_path(self, server, target):
        if target == "list":
            return LIST_PATH
        return server.download_path(BIG_NAME if target == "big" else SMALL_NAME)

    def servers(self):
        kinds = [Ours]
        if self.nginx is not None:
            kinds.append(Nginx)
        return kinds

    def skip_reason(self, case):
        if case.tls and self.cert is None:
            return "no openssl for a certificate"
        # The clients and the server each hold one descriptor per connection.
        connections = case.connections + (case.background[1] if case.background else 0)
        needed = 2 * connections + 200
        if self.open_files < needed:
            return f"the open-file limit ({self.open_files}) is below {needed}"
        return None

    def load(self, server, case, seconds):
        command = [str(self.client_binary), "127.0.0.1", str(server.port), self.target_path(server, case.target),
                   "--connections", str(case.connections), "--seconds", f"{seconds:g}",
                   "--threads", str(self.args.client_threads)]
        if case.tls:
            command.append("--tls")
        if case.close:
            command.append("--close")
        process = self.children.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            output, error = process.communicate(timeout=seconds + 120)
        finally:
            self.children.stop(process)
        if process.returncode != 0:
            raise BenchError(f"gx_server_load failed (exit code {process.returncode}): {error.strip()}")
        return json.loads(output.strip().splitlines()[-1])

    def run_case(self, case):
        seconds = max(self.args.seconds, case.min_seconds)
        folder = self.data[case.root]
        results = {}
        for kind in self.servers():
            with kind(self, folder, case.tls) as server:
                server.check([BIG_NAME] if case.root == "releases" else [SMALL_NAME])
                server.reset_peaks()
                background = None
                try:
                    if case.background:
                        mode, count, target, options = case.background
                        background = Background(self, server, mode, count, target, options)
                        time.sleep(1)  # until the background load holds what it is going to hold
                    cpu_before = server.cpu_seconds()
                    result = self.load(server, case, seconds)
                    if server.process.poll() is not None:
                        raise BenchError(f"{server.what} ended during the run "
                                         f"(exit code {server.process.returncode})")
                    result["cpu_percent"] = 100 * (server.cpu_seconds() - cpu_before) / result["seconds"]
                    result["peak_mib"], result["threads"] = server.resources()
                finally:
                    if background is not None:
                        background_result = background.finish()
                if background is not None:
                    result["background"] = background_result
            results[kind.label] = result
        return results


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard if hard != resource.RLIM_INFINITY else 65536
    wanted = min(wanted, 65536)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
        except (ValueError, OSError):
            pass
    return soft


def make_folders(data):
    """The two folders, made once and kept for later runs; a folder the bench did not make is left alone."""
    marker = data / DATA_MARKER
    releases, many = data / "releases", data / "many"
    if marker.exists() and marker.read_text() == DATA_LAYOUT and (releases / BIG_NAME).exists() and \
            sum(1 for _ in many.glob("*.zip")) == MANY_COUNT:
        return {"releases": releases, "many": many}
    if data.exists() and not data.is_dir():
        raise BenchError(f"{data} is not a folder; give a folder with --data")
    if data.exists():
        entries = {entry.name for entry in data.iterdir()}
        # Also what the bench's earlier versions left there: the same two folders without the marker.
        if entries - {DATA_MARKER, "releases", "many"}:
            raise BenchError(f"{data} holds files the bench did not make; give another folder with --data "
                             f"(the bench fills it and replaces what it made there before)")
        shutil.rmtree(data)
    data.mkdir(parents=True)
    releases.mkdir()
    for i in range(40):
        (releases / f"Veldmark Alpha r{100 + i}-r{101 + i}.zip").write_bytes(os.urandom(4096))
    with open(releases / BIG_NAME, "wb") as big:
        for _ in range(64):
            big.write(os.urandom(1 << 20))
    many.mkdir()
    block = os.urandom(1024)
    for i in range(MANY_COUNT):
        (many / f"Veldmark Alpha r{i}-r{i + 1}.zip").write_bytes(block)
    # nginx's workers run as another user when the bench runs as root.
    for folder in (data, releases, many):
        folder.chmod(0o755)
    marker.write_text(DATA_LAYOUT)
    return {"releases": releases, "many": many}


def number(value, key):
    if value is None:
        return "–"
    if key in ("rps",):
        return f"{value:,.0f}"
    if key == "mbps":
        return f"{value:,.0f}" if value >= 100 else f"{value:,.1f}"
    return f"{value:,.2f}" if value < 100 else f"{value:,.0f}"


def goal_text(goal, ours, nginx):
    kind, limit = goal
    if ours is None:
        return ""
    if kind == "below":
        return f"< {limit:g} ms: {'met' if ours < limit else 'missed'}"
    if not nginx:
        return f"{'≤' if kind == 'ratio_max' else '≥'} {limit:g}× nginx: no nginx"
    ratio = ours / nginx
    if kind == "ratio_max":
        return f"≤ {limit:g}× nginx: {'met' if ratio <= limit else 'missed'}"
    return f"≥ {limit:g}× nginx: {'met' if ratio >= limit else 'missed'}"


def result_notes(case, results):
    notes = []
    for label, result in results.items():
        problems = []
        if result.get("connected", case.connections) < case.connections:
            problems.append(f"only {result['connected']} of {case.connections} connections came up in 30 s")
        if result.get("failed"):
            problems.append(f"{result['failed']:,} requests failed")
        if result.get("unanswered") and (result.get("failed") or result.get("requests", 0) < case.connections):
            problems.append(f"{result['unanswered']:,} unanswered at the end")
        fewest, most = result.get("fewest_per_connection", 0), result.get("most_per_connection", 0)
        if case.connections > 1 and not case.close and most >= 50 and fewest * 4 < most:
            problems.append(f"uneven: replies per connection from {fewest:,} to {most:,}")
        if problems and result.get("first_error"):
            problems.append(f"first error: {result['first_error']}")
        background = result.get("background")
        if background:
            text = (f"background: {background.get('connected', '?')} of "
                    f"{background.get('connections', '?')} connected")
            if case.background[0] == "slow":
                text += (f", {background.get('replies_started', 0)} replies begun, "
                         f"{background.get('mb_per_s', 0):.1f} MB/s read in all")
            text += f", {background.get('cut', 0)} connections cut by the server"
            if background.get("first_error"):
                text += f" (first: {background['first_error']})"
            problems.append(text)
        if result.get("tls") and case.tls:
            problems.append(result["tls"])
        if problems:
            notes.append(f"- {case.key}, {label}: " + "; ".join(problems))
    return notes


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description="Load benchmark of veldmark-release-server beside nginx.")
    parser.add_argument("--build", default=str(root / "build" / "release"),
                        help="build folder with bin/veldmark-release-server and bin/gx_server_load")
    parser.add_argument("--data", default="/var/tmp/veldmark-bench/server", help="folder for the archives")
    parser.add_argument("--seconds", type=float, default=5.0, help="measured time of each case and server")
    parser.add_argument("--only", help="comma-separated case keys (see --list)")
    parser.add_argument("--list", action="store_true", help="print the case keys and stop")
    parser.add_argument("--no-nginx", action="store_true", help="measure our server only")
    parser.add_argument("--client-threads", type=int, default=2, help="event loops of the load client")
    parser.add_argument("--json", help="also write every result to this file")
    args = parser.parse_args()
    if args.list:
        for case in CASES:
            print(f"{case.key:22} {case.title}")
        return 0
    if not 0.5 <= args.seconds <= 3600:
        parser.error("--seconds must be between 0.5 and 3600")
    if not 1 <= args.client_threads <= 64:
        parser.error("--client-threads must be between 1 and 64")
    cases = CASES
    if args.only:
        keys = [key.strip() for key in args.only.split(",") if key.strip()]
        unknown = [key for key in keys if key not in {case.key for case in CASES}]
        if unknown or not keys:
            parser.error(f"unknown case {', '.join(unknown) or '(none given)'}; the cases are: "
                         + ", ".join(case.key for case in CASES))
        cases = [case for case in CASES if case.key in keys]

    def on_signal(number_, _frame):
        raise Stopped(number_)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    began = time.monotonic()
    bench = None
    try:
        bench = Bench(args)
        bench.prepare(cases)
        print("## Release server under load: ours beside nginx\n")
        print(f"- {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, load average "
              f"{os.getloadavg()[0]:.1f} at the start; {args.seconds:g} s a case and server; load client "
              f"with {args.client_threads} event loop(s) on the same machine")
        print(f"- ours: {bench.server_binary}; nginx: {bench.nginx_version or 'not measured'}")
        for note in bench.notes:
            print(f"- {note}")
        print()
        print("| case | measure | ours | nginx | ours ÷ nginx (better: > 1 for /s, < 1 for ms) | goal |")
        print("|---|---|---:|---:|---:|---|", flush=True)
        all_results = {}
        notes = []
        resources = []
        for case in cases:
            reason = bench.skip_reason(case)
            if reason:
                print(f"| {case.title} | skipped: {reason} | | | | |", flush=True)
                continue
            try:
                results = bench.run_case(case)
            except BenchError as error:
                # One case's trouble (a server that died, say) does not cost the others.
                print(f"| {case.title} | failed: {' '.join(str(error).split())} | | | | |", flush=True)
                continue
            all_results[case.key] = results
            ours, nginx = results.get("ours"), results.get("nginx")
            for measure in case.measures:
                name, key = MEASURES[measure]
                ours_value = ours[key]
                nginx_value = nginx[key] if nginx else None
                ratio = f"{ours_value / nginx_value:.2f}" if nginx_value else "–"
                goal = case.goals.get(measure)
                goal_cell = goal_text(goal, ours_value, nginx_value) if goal else ""
                print(f"| {case.title} | {name} | {number(ours_value, measure)} | "
                      f"{number(nginx_value, measure)} | {ratio} | {goal_cell} |", flush=True)
            notes += result_notes(case, results)
            resources.append((case, ours, nginx))
        print("\nThe servers' CPU time during the measured run (100 % is one core), peak resident memory (VmHWM, "
              "reset before each case) and threads at its end; nginx's master and workers added up:\n")
        print("| case | ours CPU % | ours MiB | ours threads | nginx CPU % | nginx MiB | nginx threads |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for case, ours, nginx in resources:
            cells = [f"{ours['cpu_percent']:.0f}", f"{ours['peak_mib']:.1f}", f"{ours['threads']}"]
            if nginx:
                cells += [f"{nginx['cpu_percent']:.0f}", f"{nginx['peak_mib']:.1f}", f"{nginx['threads']}"]
            else:
                cells += ["–"] * 3
            print(f"| {case.title} | " + " | ".join(cells) + " |")
        if notes:
            print("\nNotes:\n")
            print("\n".join(notes))
        print(f"\nThe run took {time.monotonic() - began:.0f} s; load average {os.getloadavg()[0]:.1f} at its "
              "end.", flush=True)
        if args.json:
            Path(args.json).write_text(json.dumps(all_results, indent=2) + "\n")
        return 0
    except (BenchError, OSError) as error:
        print(f"server_load.py: {error}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Stopped) as stop:
        print("server_load.py: interrupted; the processes it started are stopped", file=sys.stderr)
        return 128 + (stop.args[0] if isinstance(stop, Stopped) else signal.SIGINT)
    finally:
        if bench is not None:
            bench.close()


if __name__ == "__main__":
    sys.exit(main())
