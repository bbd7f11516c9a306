"""The index's batch search beside faiss flat, and the engine's anchor construction, by thread count.

Run with `PYTHONPATH=build .venv/bin/python bench/batch_and_anchors.py` (`make bench` runs it too).
Each thread count runs in its own process with OMP_NUM_THREADS and the BLAS thread variables set
before it starts. Two figures:

- `KelvaroL2.search_batch` of 1000 queries (Config with quant NONE, `build_float32`, cosine) on the
  clustered float corpus, over faiss `IndexFlatIP` (or NumPy without faiss) on the unit rows, whole
  batch, best of the repeats; the ids of `search` one query at a time are checked against it.
- `SpeedEngine` construction with 64 anchors (L2) on image-patch-like bytes: 8 x 8 patches of three
  channels (192 values) cut from smooth random images, best of the repeats.

The 1-minute load average stands beside each figure. Nothing is asserted.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
K = 10


def image_patches(rng, count, side=8, channels=3, image=256):
    """count patches of side x side x channels bytes from smooth random images (low-frequency
    noise plus a little grain), the kind of rows an image-retrieval corpus holds."""
    per_image = (image - side) ** 2
    patches = []
    made = 0
    while made < count:
        coarse = rng.standard_normal((image // 16 + 2, image // 16 + 2, channels))
        # Bilinear upsampling of the coarse grid gives smooth gradients and edges.
        grid = np.linspace(0, coarse.shape[0] - 1.001, image)
        low = grid.astype(int)
        frac = (grid - low)[:, None]
        rows = coarse[low] * (1 - frac[:, :, None]) + coarse[low + 1] * frac[:, :, None]
        smooth = (rows[:, low] * (1 - frac[None, :, :]) + rows[:, low + 1] * frac[None, :, :])
        smooth += 0.05 * rng.standard_normal(smooth.shape)
        pixels = np.clip(128 + 60 * smooth, 0, 255).astype(np.uint8)
        take = min(count - made, per_image)
        ys = rng.integers(0, image - side, take)
        xs = rng.integers(0, image - side, take)
        offsets = np.arange(side)
        block = pixels[ys[:, None, None] + offsets[None, :, None], xs[:, None, None] + offsets[None, None, :]]
        patches.append(block.reshape(take, side * side * channels))
        made += take
    return np.ascontiguousarray(np.concatenate(patches))


def best_of(repeats, run):
    time.sleep(0.5)
    best, result = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def child(args):
    import _quorel_kelvaro as qk

    sys.path.insert(0, HERE)
    import corpora
    from peers import FaissFlat, NumpyFlat, faiss_version, unit_rows

    out = {"threads": int(os.environ["OMP_NUM_THREADS"])}
    rng = np.random.default_rng(0)
    corpus, queries = corpora.gaussian_mixture(rng, args.n, args.dim, args.queries)
    cfg = qk.Config()
    cfg.dim = args.dim
    cfg.quant = qk.NONE
    index = qk.KelvaroL2(cfg)
    index.build_float32(corpus)
    seconds, ids = best_of(args.repeats, lambda: index.search_batch(queries, len(queries), K))
    ids = np.reshape(ids, (len(queries), K))
    same = all(list(index.search(q).indices) == list(row) for q, row in zip(queries[:50], ids))
    out["batch"] = {"seconds": seconds, "load": os.getloadavg()[0], "same_as_search": same}
    del index
    peer = FaissFlat(unit_rows(corpus), "ip") if faiss_version() else NumpyFlat(unit_rows(corpus), "ip")
    unit_queries = unit_rows(queries)
    seconds, _ = best_of(args.repeats, lambda: peer.search(unit_queries, K))
    out["peer"] = {"name": "faiss" if faiss_version() else "numpy", "seconds": seconds,
                   "load": os.getloadavg()[0]}
    del peer, corpus

    patches = image_patches(np.random.default_rng(1), args.patches)
    seconds, engine = best_of(args.repeats, lambda: qk.SpeedEngine(
        corpus_u8=patches, dim=patches.shape[1], metric=1, n_anchors=64))
    out["anchors"] = {"seconds": seconds, "load": os.getloadavg()[0]}
    json.dump(out, sys.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=200000, help="rows of the clustered corpus")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--patches", type=int, default=400000, help="rows of the patch corpus")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    runs = []
    for threads in args.threads:
        print(f"measuring with {threads} thread(s)", file=sys.stderr, flush=True)
        env = dict(os.environ)
        env.update({name: str(threads) for name in THREAD_VARIABLES})
        command = [sys.executable, os.path.abspath(__file__), "--child", "--n", str(args.n),
                   "--dim", str(args.dim), "--queries", str(args.queries), "--patches",
                   str(args.patches), "--repeats", str(args.repeats)]
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, check=True, text=True)
        runs.append(json.loads(done.stdout))
    print(f"KelvaroL2.search_batch, {args.queries} queries, quant NONE, clustered {args.n:,} x "
          f"{args.dim}; SpeedEngine with 64 anchors, {args.patches:,} x 192 image patches")
    for run in runs:
        batch, peer, anchors = run["batch"], run["peer"], run["anchors"]
        print(f"{run['threads']} thread(s): search_batch {batch['seconds'] * 1e3:.1f} ms, "
              f"{peer['name']} flat batch {peer['seconds'] * 1e3:.1f} ms, ratio "
              f"{batch['seconds'] / peer['seconds']:.2f}x (load {batch['load']:.2f}, ids as search: "
              f"{batch['same_as_search']}); construction with 64 anchors {anchors['seconds']:.3f} s "
              f"(load {anchors['load']:.2f})")
    if len(runs) > 1:
        fewest = min(runs, key=lambda run: run["threads"])
        most = max(runs, key=lambda run: run["threads"])
        print(f"anchor construction speed-up at {most['threads']} threads: "
              f"{fewest['anchors']['seconds'] / most['anchors']['seconds']:.2f}x")


if __name__ == "__main__":
    main()
