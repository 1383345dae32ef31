#!/usr/bin/env python3
"""Load benchmark of the release server (veldmark-release-server) with bench/gx_server_load.

Three folders: a realistic one (40 small archives and one of 64 MiB), and one of 20,000 small archives,
where every download once listed the whole folder. For each case and 16, 64 and 256 concurrent
connections (each sending requests back to back on a kept-alive connection, or on a new connection for
each request in the "new connection each" case; latency counts from the connect) it records requests/s,
MB/s, the 50th and 99th percentile latencies, failed requests, and the server's peak resident memory
(VmHWM of /proc/<pid>/status, reset before each run through /proc/<pid>/clear_refs) and thread count.

Usage: bench/server_load.py [--build DIR] [--data DIR] [--seconds N]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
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
        ("file list (41 archives)", small, LIST_PATH, []),
        ("file list, new connection each", small, LIST_PATH, ["close"]),
        ("download 64 MiB archive", small, "/files/Veldmark%20Alpha%20r200.7z", []),
        ("download 1 KiB archive of 20,000", many, "/files/Veldmark%20Alpha%20r12345-r12346.zip", []),
    ]
    print("| case | clients | requests/s | MB/s | p50 ms | p99 ms | failed | server peak MiB | server threads |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, folder, path, mode in cases:
        port = free_port()
        server = subprocess.Popen([str(bin_folder / "veldmark-release-server"), "--root", str(folder),
                                   "--port", str(port), "--quiet"], stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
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
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
