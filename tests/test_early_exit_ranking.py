"""The early-exit walk returns the ids of the all-at-once re-rank, in the same
order, where exact scores tie or are not numbers: both rank the better score
first, equal scores by the smaller id, NaN last."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quorel_kelvaro as qk
from index_helpers import index_of


def both_answers(corpus, q, float_build=False, **fields):
    walked = index_of(corpus, float_build, early_exit=True, **fields).search(q)
    whole = index_of(corpus, float_build, **fields).search(q)
    return walked, whole


def test_a_row_whose_squares_overflow_is_met_first_and_ranks_by_its_cosine():
    # Every row points away from the query except row 5, whose entries are so
    # large that their squares overflow: it is scored as the same row scaled
    # by a power of two, so its cosine is that of a row of equal entries, the
    # best of the corpus. Its bound beats every other and the walk meets it
    # first.
    rng = np.random.default_rng(3)
    corpus = (-np.abs(rng.standard_normal((400, 16))) * 0.5).astype(np.float32)
    corpus[5] = np.float32(3e38)
    q = rng.uniform(0.7, 1.0, 16).astype(np.float32)
    fields = dict(metric=qk.COSINE, quant=qk.NONE, k=3, stage1_dim=8, stage2_dim=12,
                  k1_min=400, k2_min=400, k2_max=400)  # the pool is the corpus
    walked, whole = both_answers(corpus, q, float_build=True, **fields)
    assert walked.indices[0] == 5
    assert walked.indices == whole.indices
    assert walked.indices == index_of(corpus, True, **fields).search_exact(q).indices


def equidistant_corpus():
    # Far background rows, the query's own row 10, and rows 20 and 30 at the
    # same squared distance 9 from it. Without projections a key measures only
    # the norm, and row 30's norm is nearer the query's, so the walk meets 30
    # before 20.
    rng = np.random.default_rng(7)
    corpus = rng.integers(0, 60, (1000, 16), dtype=np.uint8)
    x = np.full(16, 100, dtype=np.uint8)
    x[0], x[1] = 200, 50
    corpus[10] = x
    corpus[20] = x
    corpus[20, 0] -= 3
    corpus[30] = x
    corpus[30, 1] += 3
    return corpus, x.astype(np.float32)


@pytest.mark.parametrize(
    "k, expected",
    [
        (2, [10, 20]),  # the tie straddles the cut: the smaller id enters
        (3, [10, 20, 30]),  # both inside: the smaller id first
    ],
)
def test_l2_tie_goes_to_the_smaller_id_though_walked_later(k, expected):
    corpus, q = equidistant_corpus()
    fields = dict(metric=qk.L2, k=k, stage1_dim=0, stage2_dim=0)
    walked, whole = both_answers(corpus, q, **fields)
    assert whole.indices == expected
    assert walked.indices == expected
    assert walked.exact_evals < walked.k2  # the walk still stops early


@pytest.mark.parametrize(
    "fields",
    [
        {},  # all at once over the pool
        {"early_exit": True},  # the walk
        {"audit_exhaustive": True},  # all at once over the corpus
    ],
)
def test_equal_similarities_come_smaller_id_first(fields):
    # Five copies of the query's row, at ids out of order; k = 3 cuts them.
    rng = np.random.default_rng(8)
    corpus = rng.integers(0, 256, (1000, 16), dtype=np.uint8)
    corpus[[41, 9, 700, 2, 333]] = corpus[41]
    result = index_of(corpus, metric=qk.COSINE, k=3, stage1_dim=8, stage2_dim=12,
                   **fields).search(corpus[41].astype(np.float32))
    assert result.indices == [2, 9, 41]


def corpus_of_ties(rng, shape, n, dim, float_build):
    if shape == "small_integers":
        corpus = rng.integers(0, 3, (n, dim))
    else:
        corpus = rng.integers(0, 256, (n, dim))
    if shape == "duplicates":
        corpus[rng.integers(0, n, n // 2)] = corpus[rng.integers(0, n, 4)][rng.integers(0, 4, n // 2)]
    if shape == "equidistant":
        # Rows one step away from a few centres along different coordinates:
        # equal distances to a centre, and equal similarities to it wherever
        # the stepped coordinates hold equal values.
        centres = rng.integers(1, 255, (3, dim))
        rows = rng.integers(0, n, n // 2)
        corpus[rows] = centres[rng.integers(0, 3, rows.size)]
        corpus[rows, rng.integers(0, dim, rows.size)] += rng.choice([-1, 1], rows.size)
        corpus[: 3] = centres
    if float_build:
        # Exact in float, and inside the range the 8-bit encoding keeps.
        return (corpus / 128.0 - 1.0).astype(np.float32)
    return corpus.astype(np.uint8)


@settings(max_examples=150, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(10, 400),
    dim=st.sampled_from([4, 8, 16]),
    metric=st.sampled_from([qk.L2, qk.COSINE]),
    quant=st.sampled_from([qk.INT8, qk.NONE]),
    float_build=st.booleans(),
    shape=st.sampled_from(["duplicates", "equidistant", "small_integers"]),
    query_kind=st.sampled_from(["document", "centre_plus_one", "small_integers"]),
    k=st.integers(1, 12),
    stages=st.tuples(st.integers(0, 16), st.integers(0, 16)),
    cuts=st.tuples(st.integers(1, 80), st.integers(1, 60)),
    modulation=st.booleans(),
    postfilter=st.booleans(),
)
def test_early_exit_returns_the_all_at_once_ids_on_corpora_of_ties(
        seed, n, dim, metric, quant, float_build, shape, query_kind, k, stages, cuts,
        modulation, postfilter):
    rng = np.random.default_rng(seed)
    corpus = corpus_of_ties(rng, shape, n, dim, float_build)
    if query_kind == "document":
        q = corpus[rng.integers(0, n)].astype(np.float32)
    elif query_kind == "centre_plus_one":
        q = corpus[rng.integers(0, min(3, n))].astype(np.float32) + np.float32(1)
    else:
        q = rng.integers(0, 3, dim).astype(np.float32)
    fields = dict(metric=metric, quant=quant, k=k, stage1_dim=min(stages[0], dim),
                  stage2_dim=min(stages[1], dim), k1_min=cuts[0], k2_min=cuts[1],
                  modulation=modulation, postfilter=postfilter)
    walked, whole = both_answers(corpus, q, float_build, **fields)
    assert walked.indices == whole.indices
    assert walked.audit_threshold == whole.audit_threshold
    assert walked.audit_ids == whole.audit_ids
    if postfilter:
        assert min(k, walked.k2) <= walked.exact_evals <= walked.k2
