"""One bench process: every measurement at the thread count that its environment sets.

bench_search.py starts one of these per thread count with OMP_NUM_THREADS and the BLAS thread
variables already set, so that every thread pool of the process starts at that count. Progress
goes to standard error, the measurements to standard output as one JSON object.
"""
import argparse
import ctypes
import json
import math
import os
import sys
import time

import numpy as np

import _quorel_kelvaro as qk
import corpora
from peers import FaissFlat, NumpyFlat, unit_rows

K = 10
WARM_UP_QUERIES = 3
# Idle threads of OpenBLAS and of an OpenMP runtime keep spinning for a while after their last
# task; the pause lets them sleep before the next library's measurement starts.
PAUSE_SECONDS = 0.5


def progress(text):
    print(f"  [{os.environ.get('OMP_NUM_THREADS', '?')} threads] {text}", file=sys.stderr,
          flush=True)


def recall(found, truth):
    """Mean share of the K true neighbours among the first K ids found, over the queries."""
    hits = sum(len(set(np.asarray(ids[:K]).tolist()) & set(true_ids.tolist()))
               for ids, true_ids in zip(found, truth))
    return hits / (K * len(truth))


def timed(seconds, found, truth):
    """A measurement as the report prints it, with the 1-minute load average at its end."""
    return {"seconds": seconds, "recall": recall(found, truth), "load": os.getloadavg()[0]}


def per_query(search, queries, truth):
    """p50 of the seconds of one call search(query), with recall@K of the answers."""
    time.sleep(PAUSE_SECONDS)
    for query in queries[:WARM_UP_QUERIES]:
        search(query)
    found, seconds = [], []
    for query in queries:
        start = time.perf_counter()
        found.append(search(query))
        seconds.append(time.perf_counter() - start)
    return timed(float(np.median(seconds)), found, truth)


def best_of(repeats, run):
    """The least seconds of run() over the repeats, and what the last call returned."""
    time.sleep(PAUSE_SECONDS)
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def peers(rows, metric, use_faiss):
    """Each peer in turn, built on its own copy of the rows, so one at a time is in memory."""
    kinds = {"faiss": FaissFlat, "numpy": NumpyFlat} if use_faiss else {"numpy": NumpyFlat}
    for name, kind in kinds.items():
        yield name, kind(rows, metric)


def single_query_figure(kelvaro_search, rows, queries, truth, use_faiss):
    """Kelvaro's cosine search one query at a time beside inner-product peers on unit rows."""
    progress("single-query search")
    figure = {"kelvaro": per_query(kelvaro_search, queries, truth)}
    unit_queries = unit_rows(queries)
    for name, peer in peers(unit_rows(rows), "ip", use_faiss):
        figure[name] = per_query(lambda query: peer.search(query[None, :], K)[0], unit_queries,
                                 truth)
    return figure


def batch_figure(rows, queries, truth, use_faiss, repeats):
    """The engine's L2 batch search beside L2 peers on the float copy of the rows."""
    progress(f"batch of {len(queries)} queries")
    engine = qk.SpeedEngine(rows, rows.shape[1], int(qk.L2))
    seconds, found = best_of(repeats, lambda: engine.search_batch(queries, len(queries), K))
    figure = {"kelvaro": timed(seconds, np.reshape(found["indices"], (len(queries), K)), truth)}
    del engine
    for name, peer in peers(rows.astype(np.float32), "l2", use_faiss):
        seconds, found = best_of(repeats, lambda: peer.search(queries, K))
        figure[name] = timed(seconds, found, truth)
    return figure


def build_figure(cfg, corpus, repeats):
    """Build of the byte corpus beside one matrix product of its float copy by both bases."""
    progress("build")
    time.sleep(PAUSE_SECONDS)
    best = math.inf
    for _ in range(repeats):
        index = qk.KelvaroL2(cfg)
        start = time.perf_counter()
        index.build_numpy(corpus)
        best = min(best, time.perf_counter() - start)
    figure = {"kelvaro": {"seconds": best, "load": os.getloadavg()[0]}}
    basis_rows = cfg.stage1_dim + cfg.stage2_dim
    floats = corpus.astype(np.float32)
    # The product's time does not depend on the basis values.
    basis = np.random.default_rng(1).standard_normal((corpus.shape[1], basis_rows),
                                                      dtype=np.float32)
    product = np.empty((len(corpus), basis_rows), dtype=np.float32)
    seconds, _ = best_of(repeats, lambda: np.matmul(floats, basis, out=product))
    figure["numpy"] = {"seconds": seconds, "load": os.getloadavg()[0], "basis_rows": basis_rows}
    return figure, index


def exact_figure(index, corpus, queries, truth, reader):
    """The exact search beside the rate at which this process can read the same corpus bytes."""
    progress("exact search")
    figure = {"kelvaro": per_query(lambda query: index.search_exact(query).indices, queries,
                                   truth)}
    address, size = corpus.ctypes.data, corpus.nbytes
    reader(address, size)
    seconds, _ = best_of(20, lambda: reader(address, size))
    figure["read"] = {"bytes": size, "bandwidth": size / seconds}
    return figure


def measure_uint8(data, args, reader):
    corpus, queries = data["corpus"], data["queries"]
    cfg = qk.Config()
    cfg.dim = corpus.shape[1]
    build, index = build_figure(cfg, corpus, args.repeats)
    single = slice(0, args.single_queries)
    search = single_query_figure(lambda query: index.search(query).indices, corpus,
                                 queries[single], data["cosine_truth"][single], args.faiss)
    few = slice(0, args.exact_queries)
    exact = exact_figure(index, corpus, queries[few], data["cosine_truth"][few], reader)
    del index
    batch = batch_figure(corpus, queries, data["l2_truth"], args.faiss, args.repeats)
    return {"build": build, "search": search, "exact": exact, "batch": batch}


def measure_clustered(data, args):
    corpus, queries = data["corpus"], data["queries"]
    cfg = qk.Config()
    cfg.dim = corpus.shape[1]
    cfg.quant = qk.NONE
    index = qk.KelvaroL2(cfg)
    progress("build of the float index")
    index.build_float32(corpus)
    single = slice(0, args.single_queries)
    search = single_query_figure(lambda query: index.search(query).indices, corpus,
                                 queries[single], data["cosine_truth"][single], args.faiss)
    del index
    batch = batch_figure(corpus, queries, data["l2_truth"], args.faiss, args.repeats)
    return {"search": search, "batch": batch}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", required=True, help="folder of the saved corpora")
    parser.add_argument("--reader", required=True, help="the compiled read_bandwidth library")
    parser.add_argument("--single-queries", type=int, required=True)
    parser.add_argument("--exact-queries", type=int, required=True)
    parser.add_argument("--repeats", type=int, required=True)
    parser.add_argument("--faiss", action="store_true", help="measure faiss-cpu too")
    args = parser.parse_args()

    reader = ctypes.CDLL(args.reader).read_once
    reader.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    reader.restype = ctypes.c_uint64

    results = {"threads": int(os.environ["OMP_NUM_THREADS"]), "load_start": os.getloadavg()}
    results["uint8"] = measure_uint8(corpora.load(args.data, "uint8"), args, reader)
    results["clustered"] = measure_clustered(corpora.load(args.data, "clustered"), args)
    results["load_end"] = os.getloadavg()
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
