"""Timings of build and search for both engines on generated corpora.

Run with `make bench`. Prints one line per measurement; nothing is asserted.
"""
import argparse
import time

import numpy as np

import _quorel_kelvaro as qk


def best_of(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_index(corpus, queries, quant, repeats):
    cfg = qk.Config()
    cfg.dim = corpus.shape[1]
    cfg.quant = quant
    index = qk.KelvaroL2(cfg)
    build = best_of(1, lambda: index.build_numpy(corpus))
    staged = best_of(repeats, lambda: [index.search(q) for q in queries]) / len(queries)
    exact = best_of(repeats, lambda: [index.search_exact(q) for q in queries]) / len(queries)
    batch = best_of(repeats, lambda: index.search_batch(queries, len(queries), cfg.k)) / len(queries)
    name = "INT8" if quant == qk.INT8 else "NONE"
    print(f"KelvaroL2 {name:4}  N={len(corpus):>7}  build {build:7.3f} s  "
          f"search {staged * 1e3:7.3f} ms  exact {exact * 1e3:7.3f} ms  batch {batch * 1e3:7.3f} ms/query")


def bench_engine(corpus, queries, n_anchors, repeats):
    engine = qk.SpeedEngine(corpus.astype(np.float32), corpus.shape[1], 0, n_anchors=n_anchors)
    single = best_of(repeats, lambda: [engine.search(q, 10) for q in queries]) / len(queries)
    batch = best_of(repeats, lambda: engine.search_batch(queries, len(queries), 10)) / len(queries)
    print(f"SpeedEngine {engine.backend_name()} anchors={n_anchors:<3} N={len(corpus):>7}  "
          f"search {single * 1e3:7.3f} ms  batch {batch * 1e3:7.3f} ms/query")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[20000, 200000])
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    for n in args.sizes:
        corpus = rng.integers(0, 256, size=(n, args.dim), dtype=np.uint8)
        queries = corpus[rng.integers(0, n, size=args.queries)].astype(np.float32)
        queries += rng.normal(0.0, 10.0, size=queries.shape).astype(np.float32)
        for quant in (qk.INT8, qk.NONE):
            bench_index(corpus, queries, quant, args.repeats)
        for n_anchors in (0, 16):
            bench_engine(corpus, queries, n_anchors, args.repeats)


if __name__ == "__main__":
    main()
