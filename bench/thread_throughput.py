"""Queries per second of single searches from several Python threads on one index.

Run by bench_search.py (or alone: `python bench/thread_throughput.py`). The measurement runs in a
process started with every thread pool at one thread, so each search runs on its calling thread
and any gain comes from the Python threads searching side by side. Each figure is a ratio to one
Python thread measured in the same process; faiss IndexFlatL2 (when installed) is searched one
query per call from the same number of threads beside it. Nothing is asserted.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


def queries_per_second(search, queries, threads, repeats):
    """The best of repeats runs: every query searched once, the queries dealt out in turn to
    threads Python threads that start together."""
    best = 0.0
    for _ in range(repeats):
        start = threading.Barrier(threads + 1)

        def work(part):
            start.wait()
            for q in queries[part::threads]:
                search(q)

        workers = [threading.Thread(target=work, args=(part,)) for part in range(threads)]
        for worker in workers:
            worker.start()
        start.wait()
        began = time.perf_counter()
        for worker in workers:
            worker.join()
        best = max(best, len(queries) / (time.perf_counter() - began))
    return best


def measure(args):
    import _quorel_kelvaro as qk

    rng = np.random.default_rng(1)
    rows = rng.integers(0, 256, (args.n, args.dim), dtype=np.uint8)
    queries = rng.integers(0, 256, (args.queries, args.dim)).astype(np.float32)
    cfg = qk.Config()
    cfg.dim = args.dim
    cfg.metric = qk.L2
    index = qk.KelvaroL2(cfg)
    index.build_numpy(rows)
    searches = {"kelvaro": index.search}
    try:
        import faiss

        flat = faiss.IndexFlatL2(args.dim)
        flat.add(rows.astype(np.float32))
        searches["faiss"] = lambda q: flat.search(q[None, :], 10)
    except ImportError:
        pass
    figures = {}
    for name, search in searches.items():
        for q in queries[:20]:
            search(q)  # warm: the kept working arrays, the caches
        figures[name] = {threads: queries_per_second(search, queries, threads, args.repeats)
                         for threads in args.threads}
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=200000, help="rows of the uint8 corpus")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=400, help="queries of each run")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure, the best kept")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4, 8])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args)))
        return

    env = dict(os.environ)
    env.update({name: "1" for name in THREAD_VARIABLES})
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *sys.argv[1:]],
                           env=env, stdout=subprocess.PIPE, check=True, text=True)
    figures = json.loads(child.stdout)
    print(f"single searches from Python threads, one OpenMP thread per search: N = {args.n:,}, "
          f"d = {args.dim}, {args.queries} queries per run, best of {args.repeats}, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
    header = ["Python threads"]
    for name in figures:
        header += [f"{name} q/s", f"{name} ratio to 1"]
    print("  ".join(header))
    for threads in args.threads:
        row = [str(threads).rjust(len(header[0]))]
        for name, by_threads in figures.items():
            rate, single = by_threads[str(threads)], by_threads[str(args.threads[0])]
            row += [f"{rate:.0f}".rjust(len(name) + 4), f"{rate / single:.2f}x".rjust(len(name) + 11)]
        print("  ".join(row))
    print()


if __name__ == "__main__":
    main()
