"""How much of the corpus the stage-1 bound proves out (pruned_by_bound / N) with
principal-direction bases of growing stage-1 dimension, on a corpus of low rank
with a long tail of small directions (like grey 8x8 image patches), where the
last directions' power iterations stop short of orthonormal; then, on a
clustered cosine corpus, with a random basis moved to spectral deviations
across 1/8, by rows of unequal norm (whose Frobenius deviation is about three
times the spectral one) and by a push along a random direction.

Run: PYTHONPATH=build .venv/bin/python bench/pruning_share.py [--n 50000]
"""
import argparse

import numpy as np

import _quorel_kelvaro as qk


def low_rank_with_tail(rng, n, dim, rank=8):
    """Gaussian factors: `rank` strong directions, then a geometric tail, in a
    random orientation, off the origin."""
    mixing, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    spectrum = np.concatenate([np.linspace(3.0, 1.0, rank), 0.3 * 0.85 ** np.arange(dim - rank)])
    return ((rng.standard_normal((n, dim)) * spectrum) @ mixing.T + 0.2).astype(np.float32)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--queries", type=int, default=40)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    rows = low_rank_with_tail(rng, args.n, 64)
    n, dim = rows.shape
    queries = rows[rng.integers(0, n, args.queries)] + \
        np.float32(0.05) * rng.standard_normal((args.queries, dim)).astype(np.float32)
    print("stage1_dim  deviation   pruned share")
    for s1 in (40, 48, 56, 60):
        cfg = qk.Config()
        cfg.dim, cfg.metric, cfg.quant, cfg.basis = dim, qk.COSINE, qk.NONE, qk.PCA_CORPUS
        cfg.stage1_dim, cfg.stage2_dim, cfg.k = s1, 0, 10
        index = qk.KelvaroL2(cfg)
        index.build_float32(rows)
        basis = np.asarray(index.basis1(), dtype=np.float64).reshape(s1, dim)
        deviation = np.linalg.norm(basis @ basis.T - np.eye(s1), 2)
        share = np.mean([index.search(q).pruned_by_bound / n for q in queries])
        print(f"{s1:10d}  {deviation:9.2e}   {share:12.4f}")

    deviation_sweep(rng, args.n)


def moved_basis(basis, deviation, kind, rng):
    """basis with the spectral norm of G - I brought to `deviation`."""
    if kind == "unequal norms":
        return basis * np.sqrt(1 + deviation * np.cos(0.9 * np.arange(len(basis))))[:, None]
    push = rng.standard_normal(basis.shape)
    push /= np.linalg.norm(push)
    low, high = 0.0, 2.0
    for _ in range(50):
        middle = (low + high) / 2
        moved = basis + middle * push
        below = np.linalg.norm(moved @ moved.T - np.eye(len(basis)), 2) < deviation
        low, high = (middle, high) if below else (low, middle)
    return basis + high * push


def deviation_sweep(rng, n, dim=32, s1=16, queries=20):
    centres = rng.standard_normal((20, dim)) * 3
    rows = (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, dim))).astype(np.float32)
    cfg = qk.Config()
    cfg.dim, cfg.metric, cfg.quant, cfg.stage1_dim, cfg.stage2_dim, cfg.k = \
        dim, qk.COSINE, qk.NONE, s1, 0, 10
    index = qk.KelvaroL2(cfg)
    index.build_float32(rows)
    basis = np.asarray(index.basis1(), dtype=np.float64).reshape(s1, dim)
    picked = rows[rng.integers(0, n, queries)] + \
        np.float32(0.3) * rng.standard_normal((queries, dim)).astype(np.float32)
    print()
    print("drift            spectral  Frobenius   pruned share")
    for kind in ("unequal norms", "random push"):
        for deviation in (0.0, 0.03, 0.1, 0.12, 0.124, 0.126, 0.13, 0.2, 0.3, 0.5):
            moved = moved_basis(basis, deviation, kind, rng).astype(np.float32)
            index.set_basis(moved)
            wide = moved.astype(np.float64)
            gram = wide @ wide.T - np.eye(s1)
            share = np.mean([index.search(q).pruned_by_bound / n for q in picked])
            print(f"{kind:15s}  {np.linalg.norm(gram, 2):8.4f}  {np.linalg.norm(gram):9.4f}   {share:12.4f}")


if __name__ == "__main__":
    main()
