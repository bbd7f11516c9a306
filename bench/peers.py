"""The brute-force searches that Kelvaro is measured against: NumPy always, faiss-cpu when present.

Both answer `search(queries, k)` with an (nq, k) array of ids, best first. "ip" ranks by inner
product (cosine on unit rows), "l2" by squared Euclidean distance.
"""
import numpy as np

from corpora import smallest_k


def unit_rows(array):
    """A float32 copy with every nonzero row scaled to unit length."""
    rows = np.array(array, dtype=np.float32)
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    norms[norms == 0.0] = 1.0
    rows /= norms
    return rows


class NumpyFlat:
    """One matrix product per block of queries, then a partial sort of each row of scores."""

    SCORES_PER_BLOCK = 1 << 26  # 256 MB of float32 scores, whatever the corpus size

    def __init__(self, rows, metric):
        self.rows = np.ascontiguousarray(rows, dtype=np.float32)
        self.metric = metric
        self.squared_norms = np.einsum("ij,ij->i", self.rows, self.rows)
        self.block = max(1, self.SCORES_PER_BLOCK // max(1, len(self.rows)))

    def search(self, queries, k):
        found = []
        for start in range(0, len(queries), self.block):
            keys = queries[start:start + self.block] @ self.rows.T
            if self.metric == "l2":
                # The squared distance less the query's own norm, which does not change the order.
                keys *= -2.0
                keys += self.squared_norms
            else:
                np.negative(keys, out=keys)
            found.append(smallest_k(keys, k))
        return np.concatenate(found)


class FaissFlat:
    """faiss IndexFlatIP or IndexFlatL2 holding the rows."""

    def __init__(self, rows, metric):
        import faiss

        rows = np.ascontiguousarray(rows, dtype=np.float32)
        kind = faiss.IndexFlatL2 if metric == "l2" else faiss.IndexFlatIP
        self.index = kind(rows.shape[1])
        self.index.add(rows)

    def search(self, queries, k):
        return self.index.search(queries, k)[1]


def faiss_version():
    """The installed faiss version, or None when faiss cannot be imported."""
    try:
        import faiss
    except ImportError:
        return None
    return faiss.__version__
