"""The cost of loading a small hostile index file: one document, with both stage
dimensions equal to the dimension s, so that the file holds 8 s^2 bytes while
measuring its two bases from orthonormal takes s^3 multiply-adds.

For each s, a fresh child per thread count loads the file and then reads the
same file with NumPy (the peer: what reading the file costs); the ratio is the
load's time over the read's. Then a child is sent SIGINT half a second into
the load of the largest file, and reports how long after the signal the load
raised KeyboardInterrupt.

Run: PYTHONPATH=build .venv/bin/python bench/hostile_index_file.py [--sizes 1024 2048 4096]
"""
import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

LOAD = """
import json, sys, time
import numpy as np
import _quorel_kelvaro as qk
path, s = sys.argv[1], int(sys.argv[2])
cfg = qk.Config()
cfg.dim, cfg.quant = s, qk.NONE
index = qk.KelvaroL2(cfg)
best_load = best_read = float("inf")
for _ in range(3):
    start = time.perf_counter()
    assert index.load_index(path)
    best_load = min(best_load, time.perf_counter() - start)
    start = time.perf_counter()
    np.fromfile(path, dtype=np.uint8).sum()
    best_read = min(best_read, time.perf_counter() - start)
print(json.dumps({"load": best_load, "read": best_read}))
"""

INTERRUPTED = """
import json, sys, time
import _quorel_kelvaro as qk
path, s = sys.argv[1], int(sys.argv[2])
cfg = qk.Config()
cfg.dim, cfg.quant = s, qk.NONE
index = qk.KelvaroL2(cfg)
print("loading", flush=True)
try:
    index.load_index(path)
    print(json.dumps({"interrupted": False, "at": time.time()}))
except KeyboardInterrupt:
    print(json.dumps({"interrupted": True, "at": time.time(), "built": index.built()}))
"""


def write_hostile_file(path, s):
    rng = np.random.default_rng(s)
    with open(path, "wb") as f:
        f.write(b"QKELVAR1" + struct.pack("<4i", s, 1, s, s))
        for _ in range(2):
            f.write(rng.standard_normal((s, s)).astype(np.float32).tobytes())
        f.write(np.ones(2 * s + 2 * s + 4, dtype=np.float32).tobytes())


def child_env(threads):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def timed_load(path, s, threads):
    out = subprocess.run([sys.executable, "-c", LOAD, path, str(s)], env=child_env(threads),
                         capture_output=True, text=True, timeout=1200, check=True)
    return json.loads(out.stdout)


def interrupt_latency(path, s, delay=0.5):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, path, str(s)], env=child_env(None),
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "loading"
        time.sleep(delay)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        child.wait(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
    report["latency"] = report["at"] - sent
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 2048, 4096])
    args = parser.parse_args()
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'s':>5} {'MiB':>5} {'threads':>7} {'load s':>8} {'read s':>8} {'ratio':>7} {'load avg':>8}")
        for s in args.sizes:
            path = os.path.join(folder, f"hostile-{s}.qk")
            write_hostile_file(path, s)
            mib = os.path.getsize(path) / 2 ** 20
            for threads in (1, cores):
                figures = timed_load(path, s, threads)
                print(f"{s:5d} {mib:5.0f} {threads:7d} {figures['load']:8.3f} {figures['read']:8.3f} "
                      f"{figures['load'] / figures['read']:7.1f} {os.getloadavg()[0]:8.2f}", flush=True)
        s = args.sizes[-1]
        report = interrupt_latency(os.path.join(folder, f"hostile-{s}.qk"), s)
        print(f"SIGINT 0.5 s into the load of s = {s}: interrupted {report['interrupted']}, "
              f"{report['latency']:.3f} s after the signal, index built afterwards: {report.get('built')}")


if __name__ == "__main__":
    main()
