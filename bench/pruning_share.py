"""How much of the corpus the stage-1 bound proves out (pruned_by_bound / N) with
principal-direction bases of growing stage-1 dimension, on a corpus of low rank
with a long tail of small directions (like grey 8x8 image patches), where the
last directions' power iterations stop short of orthonormal.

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


if __name__ == "__main__":
    main()
