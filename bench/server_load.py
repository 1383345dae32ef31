#!/usr/bin/env python3
"""Load benchmark of the release server (veldmark-release-server) with bench/gx_server_load.

Three folders: a realistic one (40 small archives and one of 64 MiB), and one of 20,000 small archives,
where every download once listed the whole folder. For each case and 16, 64 and 256 concurrent
connections (each sending requests back to back on a kept-alive connection, or on a new connection for
each request in the "new connection each" case; latency counts from the connect) it records requests/s,
MB/s, the 50th and 99th percentile latencies, failed requests, and the server's peak resident memory
(VmHWM of /proc/<pid>/status, reset before each run through /proc/<pid>/clear_refs) and thread count.
One more case asks for the file list while 1,000 other connections send their request heads a byte at a
time (each replaced by a new one when the server cuts it off), as a slow-header attack does.

Usage: bench/server_load.py [--build DIR] [--data DIR] [--seconds N]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

LIST_PATH = "/index.php/apps/derezodarira/api/1.0/vd_files"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def status_field(pid, name):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{name}:\s+(\d+)", text, re.M).group(1))


class SlowClients:
    """Connections that keep sending an unfinished request head, one byte every half second."""

    def __init__(self, port, count):
        self.port = port
        self.sockets = [self.connect() for _ in range(count)]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.dribble)
        self.thread.start()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port))
        sock.sendall(b"GET / HTTP/1.1\r\n")
        sock.setblocking(False)
        return sock

    def dribble(self):
        while not self.stopping.wait(0.5):
            for i, sock in enumerate(self.sockets):
                try:
                    if sock.recv(1024, socket.MSG_DONTWAIT) == b"":
                        raise ConnectionError
                except BlockingIOError:
                    pass
                except OSError:
                    sock.close()
                    self.sockets[i] = self.connect()
                    continue
                try:
                    sock.send(b"X")
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for sock in self.sockets:
            sock.close()


def make_folders(data):
    shutil.rmtree(data, ignore_errors=True)
    small = data / "releases"
    small.mkdir(parents=True)
    for i in range(40):
        (small / f"Veldmark Alpha r{100 + i}-r{101 + i}.zip").write_bytes(os.urandom(4096))
    with open(small / "Veldmark Alpha r200.7z", "wb") as big:
        for _ in range(64):
            big.write(os.urandom(1 << 20))
    many = data / "many"
    many.mkdir()
    block = os.urandom(1024)
    for i in range(20000):
        (many / f"Veldmark Alpha r{i}-r{i + 1}.zip").write_bytes(block)
    return small, many


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(root / "build" / "release"))
    parser.add_argument("--data", default="/var/tmp/veldmark-bench/server")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    bin_folder = Path(args.build) / "bin"
    small, many = make_folders(Path(args.data))
    cases = [
        ("file list (41 archives)", small, LIST_PATH, [], 0),
        ("file list, new connection each", small, LIST_PATH, ["close"], 0),
        ("file list beside 1,000 slow-header clients", small, LIST_PATH, [], 1000),
        ("download 64 MiB archive", small, "/files/Veldmark%20Alpha%20r200.7z", [], 0),
        ("download 1 KiB archive of 20,000", many, "/files/Veldmark%20Alpha%20r12345-r12346.zip", [], 0),
    ]
    print("| case | clients | requests/s | MB/s | p50 ms | p99 ms | failed | server peak MiB | server threads |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, folder, path, mode, slow_count in cases:
        port = free_port()
        server = subprocess.Popen([str(bin_folder / "veldmark-release-server"), "--root", str(folder),
                                   "--port", str(port), "--quiet"], stdout=subprocess.DEVNULL)
        slow = None
        try:
            time.sleep(0.5)
            if slow_count:
                slow = SlowClients(port, slow_count)
                time.sleep(1)
            for clients in (16, 64, 256):
                Path(f"/proc/{server.pid}/clear_refs").write_text("5")
                run = subprocess.run([str(bin_folder / "gx_server_load"), "127.0.0.1", str(port), path,
                                      str(clients), str(args.seconds)] + mode, capture_output=True, text=True,
                                     check=True)
                result = json.loads(run.stdout)
                peak = status_field(server.pid, "VmHWM") / 1024
                threads = status_field(server.pid, "Threads")
                print(f"| {name} | {clients} | {result['rps']:,.0f} | {result['mb_per_s']:,.1f} | "
                      f"{result['p50_ms']:.2f} | {result['p99_ms']:.2f} | {result['errors']} | {peak:.1f} | {threads} |",
                      flush=True)
        finally:
            if slow:
                slow.close()
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
