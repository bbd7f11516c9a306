"""The guarantee of the exclusion pass on random and adversarial corpora: every
document it excludes really scores worse than the threshold, and the
exhaustive search returns exactly the brute-force answer."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quorel_kelvaro as qk
from index_helpers import encoded_query, index_of, outputs_at_thread_counts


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


# The share of a bound's magnitude (vn^2 + qn^2, or vn * qn) that its float32
# rounding may take; the index excludes only beyond it.
BOUND_ROUNDING = 2.0 ** -16


def basis_drift(index, dim):
    """The spectral norm of G - I of the index's stage-1 basis."""
    basis = np.asarray(index.basis1(), dtype=np.float64).reshape(-1, dim)
    return float(np.linalg.norm(basis @ basis.T - np.eye(len(basis)), 2)) if len(basis) else 0.0


def assert_exclusions_sound(result, metric, rows, q, normalise, reranked=True, drift=0.0):
    """Every excluded document scores worse than the threshold, and its listed
    bounds really bound it, up to their rounding and, for a basis that drifted
    from orthonormal by `drift`, up to 3 drift ||x|| ||q|| (the split and the
    residuals each leave out at most drift ||x|| ||q||)."""
    excluded = np.array(result.audit_ids, dtype=np.int64)
    scores = exact_scores(metric, rows, q)
    threshold = result.audit_threshold
    # The threshold is a float32 score; allow for the rounding of both sides.
    tolerance = 1e-5 * max(1.0, abs(threshold))
    if reranked:
        # (Without the exact re-rank the answer is ranked by bounds, so a
        # returned document may score below the k-th and be excluded with
        # reason.)
        assert not set(excluded.tolist()) & set(result.indices)
    wide = rows.astype(np.float64)
    if metric == qk.COSINE:
        assert np.all(scores[excluded] < threshold + tolerance)
        # The bound is on the similarity of unit rows, else on the inner product.
        scale = np.ones(len(rows)) if normalise else \
            np.sqrt((wide ** 2).sum(axis=1) * (q.astype(np.float64) ** 2).sum())
        ubs = np.array(result.audit_ubs, dtype=np.float64)
        assert np.all(ubs >= (scores[excluded] - tolerance - BOUND_ROUNDING - 3 * drift) *
                      scale[excluded])
    else:
        assert np.all(scores[excluded] > threshold)
        # The lower bound vn^2 + qn^2 - 2 ub is a difference of large float32
        # values, so its own rounding scales with them, not with the distance.
        magnitude = (wide ** 2).sum(axis=1) + (q.astype(np.float64) ** 2).sum()
        rounding = BOUND_ROUNDING * np.maximum(1.0, magnitude[excluded]) + \
            3 * drift * magnitude[excluded]
        assert np.all(np.array(result.audit_l2_lbs) <= scores[excluded] + rounding)


@settings(max_examples=60, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(1, 300),
    dim=st.sampled_from([3, 8, 17]),
    metric=st.sampled_from([qk.L2, qk.COSINE]),
    normalize_input=st.booleans(),
    quant=st.sampled_from(["int8", "none", "none_with_codes"]),
    float_build=st.booleans(),
    pca=st.booleans(),
    shape=st.sampled_from(["random", "few_values", "duplicates", "zero_rows"]),
    query_kind=st.sampled_from(["random", "document", "near_document", "zero"]),
    k=st.integers(1, 12),
    stages=st.tuples(st.integers(1, 17), st.integers(0, 17)),
    cuts=st.tuples(st.integers(1, 60), st.integers(1, 30)),
    early_exit=st.booleans(),
    postfilter=st.booleans(),
)
def test_exclusions_are_sound_and_exhaustive_search_is_exact(
        seed, n, dim, metric, normalize_input, quant, float_build, pca, shape, query_kind, k,
        stages, cuts, early_exit, postfilter):
    rng = np.random.default_rng(seed)
    corpus = make_corpus(rng, n, dim, shape, float_build)
    float_rows = float_build and quant != "int8"
    # The rows the exact scores read: the float rows of a float index, else
    # the 8-bit rows, which an 8-bit index of floats meets with the query
    # encoded likewise.
    bytes_rows = encode(corpus) if float_build else corpus
    rows = corpus if float_rows else bytes_rows
    q = make_query(rng, query_kind, corpus if float_build else rows, float_build)
    scored_q = encoded_query(q) if float_build and not float_rows else q
    fields = dict(
        metric=metric, normalize_input=normalize_input,
        quant=qk.INT8 if quant == "int8" else qk.NONE,
        scan_int8=quant == "none_with_codes", basis=qk.PCA_CORPUS if pca else qk.RANDOM,
        pca_iterations=3, k=k, stage1_dim=min(stages[0], dim), stage2_dim=min(stages[1], dim),
        k1_min=cuts[0], k2_min=cuts[1], early_exit=early_exit, postfilter=postfilter)

    staged = index_of(corpus, float_build, **fields)
    result = staged.search(q)
    assert_exclusions_sound(result, metric, rows, scored_q, metric == qk.COSINE and normalize_input,
                            reranked=postfilter, drift=basis_drift(staged, dim))

    index = index_of(corpus, float_build, audit_exhaustive=True, **fields)
    whole = index.search(q)
    exact = index.search_exact(q)
    scores = exact_scores(metric, rows, scored_q)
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
    index = index_of(corpus, False, metric=qk.L2, quant=quant, scan_int8=scan_int8, k=1)
    for i in range(40):
        q = corpus[i].astype(np.float32)
        result = index.search(q)
        assert result.audit_threshold == 0.0
        assert i not in result.audit_ids
        assert np.all(exact_scores(qk.L2, corpus, q)[result.audit_ids] > 0.0)


@pytest.mark.parametrize(
    "metric, normalize_input, scan_int8, row_scale, query_kind",
    [
        # Cosine of rows as given: the bound is on the inner product, the
        # threshold a similarity.
        (qk.COSINE, False, False, "varied", "random"),
        (qk.COSINE, False, True, "varied", "random"),
        # The scan copy's scales come from the 8-bit encoding, its codes from
        # the float rows: codes clamp.
        (qk.COSINE, True, True, "unit", "document"),
        # L2 bounds the float rows, which the distance reads too.
        (qk.L2, False, False, "unit", "near_document"),
        (qk.L2, False, True, "unit", "near_document"),
    ],
)
def test_exclusions_of_a_float_index_are_sound(metric, normalize_input, scan_int8, row_scale,
                                               query_kind):
    rng = np.random.default_rng(5)
    corpus = rng.uniform(-1, 1, (2000, 8)).astype(np.float32)
    if row_scale == "varied":
        corpus *= rng.uniform(0.01, 1, (2000, 1)).astype(np.float32)
    index = index_of(corpus, True, metric=metric, normalize_input=normalize_input, quant=qk.NONE,
                  scan_int8=scan_int8, stage1_dim=4, stage2_dim=0, k=3)
    rows = corpus
    pruned = 0
    for i in range(40):
        q = rows[i].astype(np.float32) if query_kind == "document" else \
            make_query(rng, query_kind, rows, True)
        result = index.search(q)
        assert_exclusions_sound(result, metric, rows, q, normalize_input)
        pruned += result.pruned_by_bound
    assert pruned > 0  # the proof covers every one of these


def corpus_beyond_the_calibration_sample(rng, dim):
    """The calibration sample (the first 100,000 rows) points along the first
    axis, the rows after it along the second: their codes clamp."""
    early = rng.integers(0, 8, (100_000, dim))
    early[:, 0] = rng.integers(200, 256, 100_000)
    late = rng.integers(0, 8, (300, dim))
    late[:, 1] = rng.integers(200, 256, 300)
    return np.concatenate([early, late]).astype(np.uint8)


@pytest.mark.parametrize("reload", [False, True])  # codes from the build; from a file
@pytest.mark.parametrize(
    "metric, quant, scan_int8",
    [
        (qk.L2, qk.INT8, False),  # the 8-bit index
        (qk.L2, qk.NONE, True),  # the scan copy of a float index
        (qk.COSINE, qk.INT8, False),
        (qk.COSINE, qk.NONE, True),
    ],
)
def test_exclusions_hold_past_the_calibration_sample(metric, quant, scan_int8, reload, tmp_path):
    rng = np.random.default_rng(3)
    corpus = corpus_beyond_the_calibration_sample(rng, 4)
    index = index_of(corpus, False, metric=metric, quant=quant, scan_int8=scan_int8, stage1_dim=2,
                  stage2_dim=0, k=5)
    if reload:
        path = str(tmp_path / "index.qk")
        assert index.save_index(path) and index.load_index(path)
    for j in range(5):
        q = corpus[100_000 + 7 * j].astype(np.float32)
        result = index.search(q)
        assert_exclusions_sound(result, metric, corpus, q, metric == qk.COSINE)
        # The calibration sample itself is still excluded by its bounds.
        assert result.pruned_by_bound >= 90_000


@pytest.mark.parametrize(
    "source",
    [
        "pca_of_one_row",  # principal directions beyond the sample's rank do not converge
        "caller_basis",  # installed rows that are not orthogonal: a deviation of 0.8
    ],
)
@pytest.mark.parametrize("metric", [qk.L2, qk.COSINE])
def test_a_basis_far_from_orthonormal_lists_only_true_exclusions(source, metric):
    rng = np.random.default_rng(0)
    if source == "pca_of_one_row":
        corpus = make_corpus(rng, 1, 3, "random", True)
        rows = encode(corpus)
        index = index_of(corpus, True, metric=metric, quant=qk.INT8, basis=qk.PCA_CORPUS,
                      pca_iterations=3, k=1, stage1_dim=3, stage2_dim=0, postfilter=False)
        queries = [make_query(rng, "random", rows, True)]
    else:
        rows = rng.integers(0, 256, (300, 4), dtype=np.uint8)
        index = index_of(rows, False, metric=metric, quant=qk.NONE, k=3, stage1_dim=2,
                      stage2_dim=0)
        skewed = np.array([[1, 0, 0, 0], [0.8, 0.6, 0, 0]], dtype=np.float32)
        index.set_basis(skewed)
        queries = rng.uniform(0, 255, (10, 4)).astype(np.float32)
    basis = np.asarray(index.basis1(), dtype=np.float64).reshape(-1, rows.shape[1])
    assert np.abs(basis @ basis.T - np.eye(len(basis))).max() > 1e-3
    for q in queries:
        # No cut-off: the allowance, grown with the deviation, decides.
        result = index.search(q)
        assert_exclusions_sound(result, metric, rows, q, False, reranked=source != "pca_of_one_row",
                                drift=basis_drift(index, rows.shape[1]))
        assert index.search_with_commitment(q)["total_excluded_count"] == result.pruned_by_bound


# ---------------------------------------------------------------------------
# Documents almost inside the stage-1 span, bases orthonormal only to
# rounding, and keys that are no bounds: what the index excludes, and where
# the early exit stops, must hold in real arithmetic.


def low_rank_bytes(rng, n, dim, rank):
    """n byte rows of rank at most `rank`: small integer mixes of 0/1 rows."""
    generators = rng.integers(0, 2, (rank, dim))
    return (rng.integers(0, 255 // rank + 1, (n, rank)) @ generators).astype(np.uint8)


def basis_near_span(rng, rows, s1, tilt, factor=1.0):
    """s1 orthonormal rows (float64 QR, then float32) whose first ones span the
    rows' span turned by the angle `tilt` toward the rest of the space, scaled
    by `factor`: every row then lies almost inside the basis's span."""
    dim = rows.shape[1]
    span, _ = np.linalg.qr(rows.astype(np.float64).T)
    rank = int(np.linalg.matrix_rank(rows.astype(np.float64)))
    span = span[:, :rank]
    full, _ = np.linalg.qr(np.hstack([span, rng.standard_normal((dim, dim - rank))]))
    turned = full[:, :rank] + tilt * full[:, rank:rank + 1] @ rng.standard_normal((1, rank))
    basis, _ = np.linalg.qr(np.hstack([turned, full[:, rank + 1:]]))
    return (basis[:, :s1].T * factor).astype(np.float32)


def residual_direction(basis, x):
    """The unit direction of what the float64 projection on basis leaves of x."""
    basis = basis.astype(np.float64)
    rest = x - basis.T @ (basis @ x)
    return rest / np.linalg.norm(rest)


def assert_proof_holds(index, metric, rows, q, commitment=True, scored_query=None):
    """Nothing as good as the k-th answer is excluded, no returned document is
    excluded, and the commitment counts what the search excluded. The rows
    are scored against scored_query (q when None), the query as the index
    scores it."""
    result = index.search(q)
    scores = exact_scores(metric, rows, q if scored_query is None else scored_query)
    excluded = np.array(result.audit_ids, dtype=np.int64)
    threshold = result.audit_threshold
    if metric == qk.L2:
        assert np.all(scores[excluded] > threshold)
    else:
        assert np.all(scores[excluded] < threshold)
    assert not set(result.audit_ids) & set(result.indices)
    if commitment:
        counted = index.search_with_commitment(q)["total_excluded_count"]
        assert counted == result.pruned_by_bound
    return result


@pytest.mark.parametrize(
    "metric, dim, s1, rank, tilt, factor",
    [
        # Rows turned 2e-4 out of the span: residuals cancel to 0 in float.
        (qk.L2, 32, 8, 6, 2e-4, 1.0),
        (qk.COSINE, 32, 8, 6, 2e-4, 1.0),
        # One dimension left outside the basis.
        (qk.L2, 16, 15, 14, 2e-4, 1.0),
        (qk.COSINE, 16, 15, 14, 2e-4, 1.0),
        # Residuals that survive with the exact basis but vanish when its rows
        # are 4.9e-5 too long, within the old orthonormality tolerance.
        (qk.L2, 32, 8, 6, 5e-3, 1 + 4.9e-5),
        (qk.COSINE, 32, 8, 6, 5e-3, 1 + 4.9e-5),
    ],
)
def test_documents_almost_inside_the_span_are_not_excluded_by_a_cancelled_residual(
        metric, dim, s1, rank, tilt, factor):
    rng = np.random.default_rng(0)
    corpus = low_rank_bytes(rng, 500, dim, rank)
    index = index_of(corpus, False, metric=metric, quant=qk.NONE, stage1_dim=s1, stage2_dim=0, k=1)
    basis = basis_near_span(rng, corpus, s1, tilt, factor)
    index.set_basis(basis)
    wide = corpus.astype(np.float64)
    pruned = 0
    for i in rng.integers(0, len(corpus), 40):
        if metric == qk.L2:
            q = wide[i] + 1000 * residual_direction(basis, wide[i])
        else:
            unit = wide[i] / np.linalg.norm(wide[i])
            q = unit + 3 * residual_direction(basis, unit)
        pruned += assert_proof_holds(index, metric, corpus, q.astype(np.float32)).pruned_by_bound
    # The proof still works for the rest of the corpus.
    assert pruned > 0


@pytest.mark.parametrize("metric", [qk.L2, qk.COSINE])
def test_early_exit_walks_past_documents_whose_codes_clamped(metric):
    rng = np.random.default_rng(4)
    corpus = corpus_beyond_the_calibration_sample(rng, 8)
    fields = dict(metric=metric, stage1_dim=4, stage2_dim=6, k=10)
    all_at_once = index_of(corpus, False, **fields)
    early = index_of(corpus, False, early_exit=True, **fields)
    for j in range(8):
        q = corpus[100_000 + 11 * j].astype(np.float32)
        assert early.search(q).indices == all_at_once.search(q).indices


@pytest.mark.parametrize("stage2_dim", [0, 128])  # no stage 2; a stage-2 basis of rank 32
def test_early_exit_without_a_bound_scores_the_whole_pool(stage2_dim):
    rng = np.random.default_rng(5)
    corpus = rng.integers(0, 256, (3000, 32), dtype=np.uint8)
    # 40 stage-1 rows in 32 dimensions cannot be orthonormal.
    fields = dict(stage1_dim=40, stage2_dim=stage2_dim)
    all_at_once = index_of(corpus, False, **fields)
    early = index_of(corpus, False, early_exit=True, **fields)
    for i in range(20):
        q = (corpus[i] + rng.standard_normal(32) * 20).astype(np.float32)
        expected, walked = all_at_once.search(q), early.search(q)
        assert walked.exact_evals == walked.k2 == expected.k2
        assert walked.indices == expected.indices


def adversarial_corpus(rng, shape, n, dim, float_build):
    if shape == "low_rank":
        corpus = low_rank_bytes(rng, n, dim, max(1, dim // 3))
    elif shape == "duplicates":
        corpus = rng.integers(0, 256, (n, dim), dtype=np.uint8)
        corpus[rng.integers(0, n, n // 2)] = corpus[rng.integers(0, n)]
    else:  # norms from tiny to large
        corpus = rng.integers(0, 256, (n, dim), dtype=np.uint8)
        corpus = (corpus * (rng.integers(0, 2, (n, 1)) | (np.arange(n)[:, None] % 7 == 0))).astype(np.uint8)
        corpus[::5] //= 64
    if float_build:
        return (corpus.astype(np.float32) / np.float32(127.5) - np.float32(1.0))
    return corpus


@settings(max_examples=80, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(20, 300),
    dim=st.sampled_from([4, 8, 16, 17]),
    metric=st.sampled_from([qk.L2, qk.COSINE]),
    normalize_input=st.booleans(),
    quant=st.sampled_from(["int8", "none", "none_with_codes"]),
    float_build=st.booleans(),
    shape=st.sampled_from(["low_rank", "duplicates", "mixed_norms"]),
    basis=st.sampled_from(["random", "pca", "near_span", "near_span_long", "documents"]),
    s1_short=st.sampled_from([1, 2]),
    query_kind=st.sampled_from(["document", "scaled_document", "off_span", "random"]),
    k=st.integers(1, 8),
    cuts=st.tuples(st.integers(1, 60), st.integers(1, 30)),
)
def test_exclusions_and_early_exit_hold_on_adversarial_corpora(
        seed, n, dim, metric, normalize_input, quant, float_build, shape, basis, s1_short,
        query_kind, k, cuts):
    rng = np.random.default_rng(seed)
    caller = basis in ("near_span", "near_span_long", "documents")
    if caller and quant == "int8":
        quant = "none"  # caller bases need the float tables
    corpus = adversarial_corpus(rng, shape, n, dim, float_build)
    float_rows = float_build and quant != "int8"
    bytes_rows = encode(corpus) if float_build else corpus
    rows = corpus if float_rows else bytes_rows
    s1 = dim - s1_short
    fields = dict(
        metric=metric, normalize_input=normalize_input,
        quant=qk.INT8 if quant == "int8" else qk.NONE, scan_int8=quant == "none_with_codes",
        basis=qk.PCA_CORPUS if basis == "pca" else qk.RANDOM, k=k, stage1_dim=s1,
        stage2_dim=dim, k1_min=cuts[0], k2_min=cuts[1])

    wide = rows.astype(np.float64)
    installed = None
    if basis in ("near_span", "near_span_long"):
        installed = basis_near_span(rng, rows[: max(1, s1 - 1)] if shape != "low_rank" else rows,
                                    s1, 1e-4, 1 + 4.9e-5 if basis == "near_span_long" else 1.0)
    elif basis == "documents":
        # Rows equal to (normalised) documents, made orthonormal in float64.
        chosen = wide[rng.choice(len(wide), size=min(s1, len(wide)), replace=False)]
        chosen = chosen + 1e-3 * rng.standard_normal(chosen.shape)
        q_rows, _ = np.linalg.qr(np.vstack([chosen, rng.standard_normal((s1, dim))]).T)
        installed = q_rows[:, :s1].T.astype(np.float32)

    i = int(rng.integers(0, len(rows)))
    if float_build and not float_rows:
        # Queries in the space of the caller's floats, which the index encodes.
        wide = corpus.astype(np.float64)
    if query_kind == "document":
        q = wide[i]
    elif query_kind == "scaled_document":
        q = wide[i] * float(rng.choice([1e-3, 7.0, 1e3]))
    elif query_kind == "off_span" and installed is not None:
        q = wide[i] + 50 * (np.linalg.norm(wide[i]) + 1) * residual_direction(installed, wide[i])
    else:
        q = rng.uniform(-1, 1, dim) if float_build else rng.uniform(0, 255, dim)
    q = q.astype(np.float32)
    scored_q = encoded_query(q) if float_build and not float_rows else q

    def made(**more):
        index = index_of(corpus, float_build, **fields, **more)
        if installed is not None:
            index.set_basis(installed)
        return index

    all_at_once = made()
    expected = assert_proof_holds(all_at_once, metric, rows, q, scored_query=scored_q)
    early = made(early_exit=True)
    walked = assert_proof_holds(early, metric, rows, q, commitment=False, scored_query=scored_q)
    assert walked.indices == expected.indices
    assert_proof_holds(made(audit_exhaustive=True), metric, rows, q, scored_query=scored_q)


# ---------------------------------------------------------------------------
# Values at the bottom of the float range: squares and products that underflow
# carry an error no relative rounding covers, so a row of tiny entries has a
# computed norm far below its true one and scores far above 1.


def tiny_rows(dim):
    """Two rows whose first entries are 1.0e-22 / 7.5e-23 and whose others are
    2.6e-23: their squares round to 0 in float."""
    rows = np.full((2, dim), 2.6e-23)
    rows[0, 0], rows[1, 0] = 1.0e-22, 7.5e-23
    return rows.astype(np.float32)


def along(row, norm):
    wide = row.astype(np.float64)
    return (wide / np.linalg.norm(wide) * norm).astype(np.float32)


def assert_listed_ids_score_worse(index, q, result):
    """By the index's own exact scores: no listed id is returned, and each scores
    strictly below the threshold; the commitment counts the same."""
    assert not set(result.audit_ids) & set(result.indices)
    audited = index.search_audited(q, max_audit_records=10**9)
    excluded = [r for r in audited["audit"] if r["excluded"]]
    assert [r["doc_id"] for r in excluded] == result.audit_ids
    assert all(r["true_cosine"] < result.audit_threshold for r in excluded)
    assert index.search_with_commitment(q)["total_excluded_count"] == result.pruned_by_bound


def cosine_of_rows_as_given(rows, **fields):
    fields = dict(metric=qk.COSINE, normalize_input=False, quant=qk.NONE, **fields)
    return index_of(rows, True, **fields), index_of(rows, True, early_exit=True, **fields)


@pytest.mark.parametrize("stages", [(16, 32), (64, 128)])  # a short walk; the default dimensions
def test_rows_whose_squares_underflow_are_not_excluded(stages):
    rows = tiny_rows(128)
    all_at_once, early = cosine_of_rows_as_given(rows, k=1, stage1_dim=stages[0],
                                                 stage2_dim=stages[1])
    q = along(rows[1], 9e17)
    result = all_at_once.search(q)
    # The query is brought to unit norm first and each row by a power of two
    # before its squares are formed, so row 1, along the query, scores 1 and
    # answers, as the brute force in float64 says. Nothing may be listed
    # against that answer.
    assert np.argmax(exact_scores(qk.COSINE, rows, q)) == 1
    assert result.indices == all_at_once.search_exact(q).indices == [1]
    assert_listed_ids_score_worse(all_at_once, q, result)
    assert early.search(q).indices == result.indices


@pytest.mark.parametrize("dim", [
    16,  # the squares' lost sum is too small to matter
    64,
    128,  # the reported rows
    256,
    512,
])
@pytest.mark.parametrize("query_norm", [
    1e13,  # the norms' product below 1e-10: every score is 0
    1e15, 1e16, 1e17, 3e17, 6e17, 9e17,
    9.9e17,  # the largest squared norm the bounds take is 1e36
])
def test_no_false_exclusion_where_squares_underflow(dim, query_norm):
    rows = tiny_rows(dim)
    all_at_once, early = cosine_of_rows_as_given(rows, k=1, stage1_dim=16, stage2_dim=32)
    q = along(rows[1], query_norm)
    result = all_at_once.search(q)
    assert_listed_ids_score_worse(all_at_once, q, result)
    assert early.search(q).indices == result.indices


def exclusions_without(rows, float_build, q, changed, **fields):
    """The ids the all-at-once search lists for q on rows, and on rows with
    the changes of `changed` (a function of a copy) made, where the
    exhaustive re-rank gives both the same threshold."""
    fields = dict(audit_exhaustive=True, **fields)
    clean = index_of(rows, float_build, **fields).search(q)
    defect_rows = rows.copy()
    changed(defect_rows)
    defect = index_of(defect_rows, float_build, **fields).search(q)
    assert defect.audit_threshold == clean.audit_threshold
    return set(clean.audit_ids), defect, defect_rows


@pytest.mark.parametrize("n, row", [
    (400, 9),  # a small corpus, looked at on one thread
    (20_000, 0),  # large enough for several threads: the first share
    (20_000, 10_001),  # a middle share
    (20_000, 19_999),  # the last document
])
def test_a_tiny_entry_costs_the_proof_of_its_own_document_only(n, row):
    rng = np.random.default_rng(8)
    rows = rng.uniform(-1, 1, (n, 16)).astype(np.float32)
    fields = dict(metric=qk.COSINE, normalize_input=False, quant=qk.NONE, stage1_dim=8,
                  stage2_dim=0, k=3)
    q = rows[5] + np.float32(0.01)

    def tiny(r):
        r[row, 3] = 1e-30

    clean, defect, defect_rows = exclusions_without(rows, True, q, tiny, **fields)
    assert clean and row not in defect.audit_ids
    assert set(defect.audit_ids) == clean - {row}
    assert_proof_holds(index_of(defect_rows, True, **fields), qk.COSINE, defect_rows, q)
    # A query holding such a value proves nothing, on any corpus.
    q[2] = 1e-30
    assert index_of(rows, True, **fields).search(q).pruned_by_bound == 0


@pytest.mark.parametrize("value, normalize_input", [
    (1e20, True),  # the reported row: its norm as given is beyond what the bounds take
    (1e20, False),  # its norm is infinite, so is every bound of it
    (3e19, False),  # its squared norm alone overflows
    (1e-30, True),  # its square underflows
    (1e-13, False),  # just below the floor of the certified range
])
def test_one_row_the_certificate_cannot_cover_loses_only_its_own_proof(value, normalize_input):
    rng = np.random.default_rng(14)
    rows = rng.uniform(-1, 1, (5000, 16)).astype(np.float32)
    fields = dict(metric=qk.COSINE, normalize_input=normalize_input, quant=qk.NONE,
                  stage1_dim=8, stage2_dim=0, k=5)
    q = rows[11] + np.float32(0.02)
    row = 1234

    def one_value(r):
        r[row, 3] = value

    clean, defect, defect_rows = exclusions_without(rows, True, q, one_value, **fields)
    assert len(clean) > 1000 and row not in defect.audit_ids
    assert set(defect.audit_ids) == clean - {row}
    assert_proof_holds(index_of(defect_rows, True, **fields), qk.COSINE, defect_rows, q)
    assert index_of(rows, True, **fields).search_with_commitment(q)["total_excluded_count"] > 1000


@pytest.mark.parametrize("dim, stage1_dim", [
    (5, 4),  # the reported corpora: a stage-2 basis of 128 rows over 5 or 31 dimensions
    (5, 5),
    (31, 15),
    (31, 31),
])
def test_a_second_basis_above_dim_leaves_stage_one_its_proof(dim, stage1_dim):
    # The generated stage-2 basis has rows past the dim-th holding leftovers
    # near 1e-12 and below: stage 2 proves nothing with them, stage 1 reads
    # none of its tables and proves what it proves with a stage 2 of dim rows.
    rng = np.random.default_rng(dim)
    rows = rng.integers(0, 256, (20_000, dim), dtype=np.uint8)
    fields = dict(metric=qk.L2, stage1_dim=stage1_dim, audit_exhaustive=True)
    beyond = index_of(rows, False, stage2_dim=128, **fields)
    within = index_of(rows, False, stage2_dim=dim, **fields)
    past = np.abs(np.asarray(beyond.basis2()).reshape(128, dim)[dim:])
    assert (past[past > 0] < 2.0 ** -39).any()
    for i in rng.integers(0, len(rows), 4):
        q = (rows[i] + rng.normal(0, 3, dim)).astype(np.float32)
        expected = within.search(q)
        result = assert_proof_holds(beyond, qk.L2, rows, q)
        assert result.pruned_by_bound == expected.pruned_by_bound > 5_000
        assert result.audit_ids == expected.audit_ids


def test_a_tiny_basis_entry_keeps_the_proof_of_rows_it_meets_in_range():
    # 1e-13 is below the floor of the certified range, but its products with
    # byte values and with the query's stay far above where they could
    # underflow.
    rng = np.random.default_rng(21)
    rows = rng.integers(0, 256, (3000, 16), dtype=np.uint8)
    index = index_of(rows, False, metric=qk.L2, quant=qk.NONE, stage1_dim=8, stage2_dim=0, k=5)
    # Orthonormal rows that leave coordinate 7 out, but for one tiny entry.
    others, _ = np.linalg.qr(rng.standard_normal((15, 8)))
    basis = np.insert(others.T, 7, 0.0, axis=1).astype(np.float32)
    basis[2, 7] = 1e-13
    index.set_basis(basis)
    pruned = 0
    for i in rng.integers(0, len(rows), 5):
        q = (rows[i] + rng.normal(0, 3, 16)).astype(np.float32)
        pruned += assert_proof_holds(index, qk.L2, rows, q).pruned_by_bound
    assert pruned > 5000
    # A query value whose product with it could underflow proves nothing.
    q[0] = 1e-12
    assert index.search(q).pruned_by_bound == 0


# ---------------------------------------------------------------------------
# Bases that drifted from orthonormal: the widening carries the deviation, so
# the proof weakens with it and stays true.


def drifted(basis, deviation, rng):
    """basis moved along a random direction until the spectral norm of G - I
    reaches about `deviation`."""
    wide = basis.astype(np.float64)
    push = rng.standard_normal(wide.shape)
    push /= np.linalg.norm(push)

    def gram_deviation(t):
        moved = wide + t * push
        return np.linalg.norm(moved @ moved.T - np.eye(len(moved)), 2)

    low, high = 0.0, 1.0
    for _ in range(60):
        middle = (low + high) / 2
        low, high = (middle, high) if gram_deviation(middle) < deviation else (low, middle)
    return (wide + high * push).astype(np.float32)


@pytest.mark.parametrize("metric", [qk.L2, qk.COSINE])
@pytest.mark.parametrize("deviation", [
    2e-3,  # past the old cut-off of 1e-3
    5e-3,
    2e-2,
    0.1,
    0.2,  # past 1/8, where the bounds were once not looked at
    0.5,  # the allowance leaves next to nothing to prove
])
def test_a_drifted_basis_proves_less_but_only_true_exclusions(metric, deviation):
    rng = np.random.default_rng(31)
    corpus = low_rank_bytes(rng, 2000, 32, 10)
    index = index_of(corpus, False, metric=metric, quant=qk.NONE, stage1_dim=12, stage2_dim=0,
                  k=5)
    basis = drifted(np.asarray(index.basis1(), dtype=np.float32).reshape(12, 32), deviation, rng)
    index.set_basis(basis)
    pruned = 0
    for i in rng.integers(0, len(corpus), 20):
        q = (corpus[i] + rng.normal(0, 4, 32)).astype(np.float32)
        pruned += assert_proof_holds(index, metric, corpus, q).pruned_by_bound
    if deviation <= 5e-3:
        assert pruned > 0


def clustered_cosine_index(rng, n=20_000, dim=32, s1=16):
    centres = rng.standard_normal((20, dim)) * 3
    rows = (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, dim))).astype(np.float32)
    index = index_of(rows, True, metric=qk.COSINE, quant=qk.NONE, stage1_dim=s1, stage2_dim=0,
                     k=10)
    basis = np.asarray(index.basis1(), dtype=np.float64).reshape(s1, dim)
    queries = [rows[i] + np.float32(0.3) * rng.standard_normal(dim).astype(np.float32)
               for i in rng.integers(0, n, 6)]
    return rows, index, basis, queries


def unequal_norms(basis, deviation):
    """basis with row r scaled so that G - I is the diagonal
    deviation * cos(0.9 r): spectral norm `deviation`, Frobenius about three
    times larger."""
    return (basis * np.sqrt(1 + deviation * np.cos(0.9 * np.arange(len(basis))))[:, None]) \
        .astype(np.float32)


@pytest.mark.parametrize("drift", ["unequal_norms", "random_push"])
def test_the_pruned_share_falls_without_a_cliff_across_one_eighth(drift):
    # Once the proof stopped at a Frobenius norm of 1/8: rows of unequal norm
    # reach it at a spectral norm of 0.04.
    rng = np.random.default_rng(5)
    rows, index, basis, queries = clustered_cosine_index(rng)
    shares = []
    for deviation in (0.0, 0.04, 0.12, 0.124, 0.126, 0.13, 0.2):
        moved = unequal_norms(basis, deviation) if drift == "unequal_norms" else \
            drifted(basis, deviation, rng) if deviation > 0 else basis.astype(np.float32)
        index.set_basis(moved)
        assert abs(basis_drift(index, rows.shape[1]) - deviation) < 2e-3
        pruned = [assert_proof_holds(index, qk.COSINE, rows, q).pruned_by_bound for q in queries]
        shares.append(np.mean(pruned) / len(rows))
    by_deviation = dict(zip((0.0, 0.04, 0.12, 0.124, 0.126, 0.13, 0.2), shares))
    assert by_deviation[0.0] > 0.9
    # Across 1/8 the share moves by little, and it still proves most of the
    # corpus at 0.2.
    assert by_deviation[0.13] > 0.85 * by_deviation[0.12] > 0
    assert by_deviation[0.2] > 0.3
    if drift == "unequal_norms":
        assert by_deviation[0.04] > 0.9 * by_deviation[0.0]
        assert shares == sorted(shares, reverse=True)


DEVIATION_COUNTS = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import index_of, outputs_at_thread_counts
rng = np.random.default_rng(12)
rows = (rng.integers(0, 26, (4000, 10)) @ rng.integers(0, 2, (10, 300))).astype(np.uint8)
index = index_of(rows, False, metric=qk.L2, quant=qk.NONE, stage1_dim=203, stage2_dim=0, k=5)
basis = np.asarray(index.basis1(), dtype=np.float64).reshape(203, 300)
push = rng.standard_normal(basis.shape)
index.set_basis((basis + 0.05 * push / np.linalg.norm(push)).astype(np.float32))
out = []
for i in (3, 1700, 3999):
    q = (rows[i] + rng.normal(0, 2, 300)).astype(np.float32)
    r = index.search(q)
    out.append([r.pruned_by_bound, r.audit_ids[:50], r.audit_ids[-50:]])
print(json.dumps(out))
"""


def test_a_measured_deviation_proves_the_same_on_any_thread_count():
    # A basis of 203 rows over 300 dimensions: its deviation is measured over
    # the threads, with a remainder past the groups of four rows.
    outputs = outputs_at_thread_counts(DEVIATION_COUNTS, ["1", "2", "3", "8"])
    assert outputs[0][0][0] > 0
    assert all(output == outputs[0] for output in outputs)


@pytest.mark.parametrize("normalize_input", [True, False])  # unit rows; rows as given
def test_a_document_out_of_range_sets_no_threshold(normalize_input):
    # 200 rows of cosine near -1 and one row -1e20 e0 whose squared norm
    # overflows, the query e0: should that row's cosine come out as 0, it
    # answers and its score may not set the threshold that would list the
    # true best of the 200.
    k = 1
    rng = np.random.default_rng(17)
    rows = np.hstack([-np.ones((201, 1)), 0.2 * rng.standard_normal((201, 15))]).astype(np.float32)
    rows[200] = 0
    rows[200, 0] = -1e20
    q = np.zeros(16, dtype=np.float32)
    q[0] = 1
    index = index_of(rows, True, metric=qk.COSINE, quant=qk.NONE, normalize_input=normalize_input,
                     stage1_dim=8, stage2_dim=0, k=k, audit_exhaustive=True)
    result = index.search(q)
    wide = rows.astype(np.float64)
    truth = wide[:, 0] / np.linalg.norm(wide, axis=1)
    excluded = np.array(result.audit_ids, dtype=np.int64)
    assert np.all(truth[excluded] < np.sort(truth)[::-1][k - 1])
    assert index.search_with_commitment(q, k, 10)["total_excluded_count"] == result.pruned_by_bound
