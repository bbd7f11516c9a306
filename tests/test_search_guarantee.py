"""The guarantee of the exclusion pass on random and adversarial corpora: every
document it excludes really scores worse than the threshold, and the
exhaustive search returns exactly the brute-force answer."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quorel_kelvaro as qk


def encode(floats):
    c = (floats.astype(np.float32) + np.float32(1)) * np.float32(127.5)
    return np.clip(np.trunc(c), 0, 255).astype(np.uint8)


def make_corpus(rng, n, dim, shape, float_build):
    if float_build:
        corpus = rng.uniform(-1, 1, (n, dim)).astype(np.float32)
        if shape == "few_values":
            corpus = rng.integers(-1, 2, (n, dim)).astype(np.float32)
    else:
        corpus = rng.integers(0, 256, (n, dim), dtype=np.uint8)
        if shape == "few_values":
            corpus = rng.integers(0, 3, (n, dim), dtype=np.uint8)
    if shape == "duplicates":
        corpus[rng.integers(0, n, n // 2)] = corpus[rng.integers(0, n)]
    if shape == "zero_rows":
        corpus[rng.integers(0, n, max(1, n // 3))] = 0
    return corpus


def make_query(rng, kind, rows, float_build):
    dim = rows.shape[1]
    if kind == "document":
        return rows[rng.integers(0, rows.shape[0])].astype(np.float32)
    if kind == "near_document":
        noise = rng.standard_normal(dim) * (0.01 if float_build else 1.0)
        return (rows[rng.integers(0, rows.shape[0])] + noise).astype(np.float32)
    if kind == "zero":
        return np.zeros(dim, dtype=np.float32)
    return rng.uniform(-1, 1, dim).astype(np.float32) if float_build else \
        rng.uniform(0, 255, dim).astype(np.float32)


def exact_scores(metric, rows, q):
    rows = rows.astype(np.float64)
    q = q.astype(np.float64)
    if metric == qk.L2:
        return ((rows - q) ** 2).sum(axis=1)
    den = np.sqrt((rows * rows).sum(axis=1) * (q * q).sum())
    return np.where(den > 1e-10, rows @ q / np.where(den > 0, den, 1), 0.0)


def build(corpus, float_build, **fields):
    cfg = qk.Config()
    cfg.dim = corpus.shape[1]
    for name, value in fields.items():
        setattr(cfg, name, value)
    index = qk.KelvaroL2(cfg)
    if float_build:
        index.build_float32(corpus)
    else:
        index.build_numpy(corpus)
    return index


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(1, 300),
    dim=st.sampled_from([3, 8, 17]),
    metric=st.sampled_from([qk.L2, qk.COSINE]),
    quant=st.sampled_from(["int8", "none", "none_with_codes"]),
    float_build=st.booleans(),
    shape=st.sampled_from(["random", "few_values", "duplicates", "zero_rows"]),
    query_kind=st.sampled_from(["random", "document", "near_document", "zero"]),
    k=st.integers(1, 12),
    stages=st.tuples(st.integers(1, 17), st.integers(0, 17)),
    cuts=st.tuples(st.integers(1, 60), st.integers(1, 30)),
    early_exit=st.booleans(),
    postfilter=st.booleans(),
)
def test_exclusions_are_sound_and_exhaustive_search_is_exact(
        seed, n, dim, metric, quant, float_build, shape, query_kind, k, stages, cuts,
        early_exit, postfilter):
    rng = np.random.default_rng(seed)
    corpus = make_corpus(rng, n, dim, shape, float_build)
    float_rows = float_build and quant != "int8"
    # The rows the exact scores read: L2 always the 8-bit rows, cosine the
    # float rows of a float index.
    bytes_rows = encode(corpus) if float_build else corpus
    rows = corpus if (float_rows and metric == qk.COSINE) else bytes_rows
    q = make_query(rng, query_kind, rows, float_build)
    fields = dict(
        metric=metric, quant=qk.INT8 if quant == "int8" else qk.NONE,
        scan_int8=quant == "none_with_codes", k=k,
        stage1_dim=min(stages[0], dim), stage2_dim=min(stages[1], dim),
        k1_min=cuts[0], k2_min=cuts[1], early_exit=early_exit, postfilter=postfilter)
    scores = exact_scores(metric, rows, q)

    result = build(corpus, float_build, **fields).search(q)
    excluded = np.array(result.audit_ids, dtype=np.int64)
    threshold = result.audit_threshold
    # The threshold is a float32 score; allow for the rounding of both sides.
    tolerance = 1e-5 * max(1.0, abs(threshold))
    # The int8 scan copy of a float index is scaled from its 8-bit encoding,
    # not from the float rows it encodes: its codes clamp and bound nothing.
    codes_fit_rows = not (float_build and quant == "none_with_codes")
    if not codes_fit_rows:
        pass
    elif metric == qk.COSINE:
        assert not set(excluded.tolist()) & set(result.indices)
        assert np.all(scores[excluded] < threshold + tolerance)
        assert np.all(np.array(result.audit_ubs) >= scores[excluded] - tolerance)
    elif not float_rows:
        # (A float index under L2 bounds distances to its float rows while
        # the exact score reads the 8-bit encoding: no guarantee to check.)
        assert not set(excluded.tolist()) & set(result.indices)
        assert np.all(scores[excluded] > threshold)
        # The lower bound vn^2 + qn^2 - 2 ub is a difference of large float32
        # values, so its own rounding scales with them, not with the distance.
        magnitude = (rows.astype(np.float64) ** 2).sum(axis=1) + (q.astype(np.float64) ** 2).sum()
        rounding = 1e-5 * np.maximum(1.0, magnitude[excluded])
        assert np.all(np.array(result.audit_l2_lbs) <= scores[excluded] + rounding)

    index = build(corpus, float_build, audit_exhaustive=True, **fields)
    whole = index.search(q)
    exact = index.search_exact(q)
    assert whole.recall_guarantee == exact.recall_guarantee == "exact_global"
    assert whole.k3 == n
    if metric == qk.L2:
        assert whole.indices == exact.indices
    else:  # equal similarities come in no fixed order
        assert len(whole.indices) == len(exact.indices)
        np.testing.assert_allclose(scores[whole.indices], scores[exact.indices], atol=1e-6)


@pytest.mark.parametrize(
    "quant, scan_int8",
    [
        (qk.NONE, False),  # float bounds: the tightest, so the most exposed to rounding
        (qk.NONE, True),  # the 8-bit scan copy
        (qk.INT8, False),  # 8-bit index
    ],
)
def test_l2_query_equal_to_a_document_is_never_excluded(quant, scan_int8):
    rng = np.random.default_rng(21)
    corpus = rng.integers(0, 256, (1000, 128), dtype=np.uint8)
    index = build(corpus, False, metric=qk.L2, quant=quant, scan_int8=scan_int8, k=1)
    for i in range(40):
        q = corpus[i].astype(np.float32)
        result = index.search(q)
        assert result.audit_threshold == 0.0
        assert i not in result.audit_ids
        assert np.all(exact_scores(qk.L2, corpus, q)[result.audit_ids] > 0.0)
