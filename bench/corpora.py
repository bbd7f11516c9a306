"""The corpora, queries and exact neighbours that every bench process reads.

The parent process makes them once and saves them as .npy files, so that the runs at different
thread counts search the very same data.
"""
import os

import numpy as np

CORPUS_NAMES = ("uint8", "clustered")
PARTS = ("corpus", "queries", "cosine_truth", "l2_truth")


def uniform_bytes(rng, n, dim, n_queries):
    """Uniform bytes; each query is a corpus row plus Gaussian noise."""
    corpus = rng.integers(0, 256, size=(n, dim), dtype=np.uint8)
    queries = corpus[rng.integers(0, n, size=n_queries)].astype(np.float32)
    queries += rng.normal(0.0, 10.0, size=queries.shape).astype(np.float32)
    return corpus, queries


def gaussian_mixture(rng, n, dim, n_queries, clusters=100, spread=0.5):
    """Float rows around unit-variance Gaussian centres; the queries are fresh draws."""
    centres = rng.standard_normal(size=(clusters, dim), dtype=np.float32)

    def draw(count):
        points = centres[rng.integers(0, clusters, size=count)]
        points += spread * rng.standard_normal(size=(count, dim), dtype=np.float32)
        return points

    return draw(n), draw(n_queries)


def smallest_k(keys, k):
    """Column ids of the k smallest keys of every row, smallest first."""
    part = np.argpartition(keys, k - 1, axis=1)[:, :k]
    order = np.argsort(np.take_along_axis(keys, part, axis=1), axis=1, kind="stable")
    return np.take_along_axis(part, order, axis=1)


def exact_neighbours(corpus, queries, k, block=50):
    """The k nearest rows of every query by cosine and by squared L2, scored in float64."""
    rows = corpus.astype(np.float64)
    squared_norms = np.einsum("ij,ij->i", rows, rows)
    norms = np.sqrt(squared_norms)
    norms[norms == 0.0] = 1.0
    cosine, l2 = [], []
    for start in range(0, len(queries), block):
        dots = queries[start:start + block].astype(np.float64) @ rows.T
        # The query's own norm is the same along a row of keys, so it can stay out.
        cosine.append(smallest_k(-dots / norms, k))
        l2.append(smallest_k(squared_norms - 2.0 * dots, k))
    return np.concatenate(cosine), np.concatenate(l2)


def make_all(directory, n, dim, n_queries, k, seed=0):
    rng = np.random.default_rng(seed)
    makers = {"uint8": uniform_bytes, "clustered": gaussian_mixture}
    for name in CORPUS_NAMES:
        corpus, queries = makers[name](rng, n, dim, n_queries)
        cosine_truth, l2_truth = exact_neighbours(corpus, queries, k)
        arrays = dict(corpus=corpus, queries=queries, cosine_truth=cosine_truth, l2_truth=l2_truth)
        for part in PARTS:
            np.save(os.path.join(directory, f"{name}_{part}.npy"), arrays[part])


def load(directory, name):
    """The four arrays of one corpus, keyed by part name."""
    return {part: np.load(os.path.join(directory, f"{name}_{part}.npy")) for part in PARTS}
