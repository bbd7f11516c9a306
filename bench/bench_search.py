"""Speed of build and search against brute-force peers measured in the same run.

Run with `make bench` (or `make bench BENCH_ARGS="--n 1000000"`). The corpora are made once; then
one process per thread count measures everything (measure.py), with OMP_NUM_THREADS and the BLAS
thread variables set before it starts. Ratios are Kelvaro's time over the peer's, so below 1 means
Kelvaro is faster. Nothing is asserted.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import corpora
from peers import faiss_version

HERE = os.path.dirname(os.path.abspath(__file__))
K = 10
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
CORPUS_TITLES = {"uint8": "uint8", "clustered": "clustered float32"}


def compile_reader(directory):
    library = os.path.join(directory, "read_bandwidth.so")
    subprocess.run([os.environ.get("CC", "cc"), "-O3", "-march=x86-64-v3", "-fopenmp", "-shared",
                    "-fPIC", os.path.join(HERE, "read_bandwidth.c"), "-o", library], check=True)
    return library


def measure(threads, directory, reader, args):
    """The measurements of one process started with every thread pool at `threads`."""
    print(f"measuring with {threads} thread(s)", file=sys.stderr, flush=True)
    env = dict(os.environ)
    env.update({name: str(threads) for name in THREAD_VARIABLES})
    command = [sys.executable, os.path.join(HERE, "measure.py"), "--data", directory,
               "--reader", reader, "--single-queries", str(args.single_queries),
               "--exact-queries", str(args.exact_queries), "--repeats", str(args.repeats)]
    if args.faiss:
        command.append("--faiss")
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, check=True, text=True)
    return json.loads(done.stdout)


def duration(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds < 1.0 else f"{seconds:.3f} s"


def load_text(load):
    return f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def print_table(header, rows):
    """Columns as wide as their widest cell; the first is aligned left, the others right."""
    widths = [max(len(row[column]) for row in [header] + rows) for column in range(len(header))]
    for row in [header] + rows:
        cells = [row[0].ljust(widths[0])]
        cells += [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]
        print("  ".join(cells))
    print()


def print_search_table(runs, peer_names):
    figures = [("uint8", "search", "KelvaroL2.search p50, INT8, uint8"),
               ("clustered", "search", "KelvaroL2.search p50, NONE, clustered"),
               ("uint8", "batch", "SpeedEngine.search_batch L2, uint8"),
               ("clustered", "batch", "SpeedEngine.search_batch L2, clustered")]
    header = ["figure", "threads", "Kelvaro"]
    for name in peer_names:
        header += [name, "ratio"]
    header += [f"recall@{K} " + " / ".join(["Kelvaro"] + peer_names), "load"]
    rows = []
    for corpus, figure_name, label in figures:
        for run in runs:
            figure = run[corpus][figure_name]
            seconds = figure["kelvaro"]["seconds"]
            row = [label, str(run["threads"]), duration(seconds)]
            for name in peer_names:
                peer = figure[name]["seconds"]
                row += [duration(peer), f"{seconds / peer:.2f}x"]
            recalls = [f"{figure[name]['recall']:.3f}" for name in ["kelvaro"] + peer_names]
            row += [" / ".join(recalls), f"{figure['kelvaro']['load']:.2f}"]
            rows.append(row)
    print_table(header, rows)


def print_exact_table(runs):
    header = ["figure", "threads", "Kelvaro", "reads", "bandwidth", "share", f"recall@{K}", "load"]
    rows = []
    for run in runs:
        kelvaro, read = run["uint8"]["exact"]["kelvaro"], run["uint8"]["exact"]["read"]
        rate = read["bytes"] / kelvaro["seconds"]
        rows.append(["KelvaroL2.search_exact p50, uint8", str(run["threads"]),
                     duration(kelvaro["seconds"]), f"{rate / 1e9:.2f} GB/s",
                     f"{read['bandwidth'] / 1e9:.2f} GB/s", f"{rate / read['bandwidth']:.2f}",
                     f"{kelvaro['recall']:.3f}", f"{kelvaro['load']:.2f}"])
    print_table(header, rows)


def print_build_table(runs):
    basis_rows = runs[0]["uint8"]["build"]["numpy"]["basis_rows"]
    header = ["figure", "threads", "Kelvaro", f"numpy matmul x{basis_rows}", "ratio", "load"]
    rows = []
    for run in runs:
        figure = run["uint8"]["build"]
        kelvaro, numpy = figure["kelvaro"]["seconds"], figure["numpy"]["seconds"]
        rows.append(["build of the uint8 rows, default Config", str(run["threads"]),
                     duration(kelvaro), duration(numpy), f"{kelvaro / numpy:.2f}x",
                     f"{figure['kelvaro']['load']:.2f}"])
    print_table(header, rows)


def print_thread_scaling(fewest, most):
    low, high = fewest["threads"], most["threads"]
    build = (fewest["uint8"]["build"]["kelvaro"]["seconds"] /
             most["uint8"]["build"]["kelvaro"]["seconds"])
    print(f"build speed-up at {high} threads (time at {low} / time at {high}): {build:.2f}x")
    for corpus in corpora.CORPUS_NAMES:
        ratio = (most[corpus]["search"]["kelvaro"]["seconds"] /
                 fewest[corpus]["search"]["kelvaro"]["seconds"])
        print(f"KelvaroL2.search p50 at {high} threads / at {low}, {CORPUS_TITLES[corpus]}: "
              f"{ratio:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=200000, help="rows of each corpus")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000, help="queries of a batch")
    parser.add_argument("--single-queries", type=int, default=200,
                        help="queries timed one at a time for a p50")
    parser.add_argument("--exact-queries", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=2, help="runs of a build or a batch")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--no-faiss", dest="faiss", action="store_false",
                        help="leave faiss-cpu out even when it is installed")
    args = parser.parse_args()
    version = faiss_version()
    if version is None:
        peers_text = "NumPy matmul (faiss-cpu is not installed)"
    elif not args.faiss:
        peers_text = "NumPy matmul (faiss-cpu left out)"
    else:
        peers_text = f"faiss-cpu {version} IndexFlatIP / IndexFlatL2, NumPy matmul"
    args.faiss = args.faiss and version is not None
    peer_names = ["faiss", "numpy"] if args.faiss else ["numpy"]

    print(f"N = {args.n:,}, d = {args.dim}, batch of {args.queries} queries, p50 over "
          f"{args.single_queries} single queries, k = {K}, {os.cpu_count()} cores")
    print(f"peers: {peers_text}")
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if name in os.environ:
            print(f"note: {name}={os.environ[name]} is set, NumPy's BLAS may run a slower kernel")
    print(f"load average (1, 5, 15 min) at start: {load_text(os.getloadavg())}", flush=True)

    with tempfile.TemporaryDirectory(prefix="kelvaro-bench-") as directory:
        print("making the corpora and their exact neighbours", file=sys.stderr, flush=True)
        corpora.make_all(directory, args.n, args.dim, args.queries, K)
        reader = compile_reader(directory)
        runs = [measure(threads, directory, reader, args) for threads in args.threads]

    print()
    for run in runs:
        print(f"{run['threads']} thread(s): load average {load_text(run['load_start'])} at start, "
              f"{load_text(run['load_end'])} at end")
    print()
    print_search_table(runs, peer_names)
    print_exact_table(runs)
    print_build_table(runs)
    if len(runs) > 1:
        fewest = min(runs, key=lambda run: run["threads"])
        most = max(runs, key=lambda run: run["threads"])
        print_thread_scaling(fewest, most)
    print()
    # Its own process, with every thread pool at one thread.
    subprocess.run([sys.executable, os.path.join(HERE, "thread_throughput.py"), "--n", str(args.n),
                    "--dim", str(args.dim)], check=True)
    print()
    # One process per thread count, as above.
    subprocess.run([sys.executable, os.path.join(HERE, "batch_and_anchors.py"), "--n", str(args.n),
                    "--dim", str(args.dim), "--queries", str(args.queries), "--threads",
                    *map(str, args.threads)], check=True)


if __name__ == "__main__":
    main()
