"""Staged search: stage sizes, path decision, re-rank variants, exclusion pass."""
import json

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import outputs_at_thread_counts


def make_config(dim=16, **fields):
    cfg = qk.Config()
    cfg.dim = dim
    cfg.stage1_dim = min(8, dim)
    cfg.stage2_dim = min(12, dim)
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def byte_index(corpus, **fields):
    index = qk.KelvaroL2(make_config(corpus.shape[1], **fields))
    index.build_numpy(corpus)
    return index


def float_index(corpus, **fields):
    index = qk.KelvaroL2(make_config(corpus.shape[1], **fields))
    index.build_float32(corpus)
    return index


def byte_corpus(n, dim=16, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (n, dim), dtype=np.uint8)


def byte_query(dim=16, seed=1):
    return np.random.default_rng(seed).uniform(0, 255, dim).astype(np.float32)


def l2_scores(corpus, q):
    return ((corpus.astype(np.float64) - q.astype(np.float64)) ** 2).sum(axis=1)


def cosine_scores(rows, q):
    rows = rows.astype(np.float64)
    q = q.astype(np.float64)
    den = np.sqrt((rows * rows).sum(axis=1) * (q * q).sum())
    return np.where(den > 1e-10, rows @ q / np.where(den > 0, den, 1), 0.0)


@pytest.mark.parametrize(
    "n, fields, k1, k2",
    [
        (100_000, {}, 5000, 1000),  # both fractions decide
        (1000, {}, 100, 10),  # both minimums decide
        (50, {}, 50, 10),  # k1 capped by N, no selection
        (5000, {"k2_min": 500, "k2_max": 200}, 250, 200),  # k2_max wins over k2_min
        (1000, {"k2_min": 500, "k2_max": 200}, 100, 100),  # k2 never above k1
        (1000, {"audit_exhaustive": True}, 1000, 1000),  # every document kept
        (1000, {"stage2_dim": 0}, 100, 100),  # no stage 2: the pool is the stage-1 cut
        (1000, {"k1_min": -5, "k1_fraction": -0.1}, 0, 0),  # negative k1 clamps to 0
        (1000, {"k2_min": -5, "k2_fraction": -0.1, "k2_max": -3}, 100, 0),  # negative k2 clamps to 0
        (1000, {"k1_fraction": 1e30}, 1000, 10),  # a share beyond int32 saturates
        (1000, {"k1_fraction": float("nan")}, 100, 10),  # a share that is not a number counts as 0
    ],
)
def test_stage_sizes(n, fields, k1, k2):
    index = byte_index(byte_corpus(n, dim=8), **fields)
    result = index.search(byte_query(8))
    assert (result.k1, result.k2) == (k1, k2)
    assert result.bound_pairs == n
    assert result.bound_violations == 0
    assert len(result.indices) == min(10, k2)


@pytest.mark.parametrize(
    "fields, blends",
    [
        ({}, False),  # defaults: exact re-rank, no blend
        ({"postfilter": False}, True),  # pool-only path blends
        ({"early_exit": True}, True),  # early exit blends too
        ({"postfilter": False, "stage2_dim": 0}, False),  # no stage 2, nothing to blend
        ({"postfilter": False, "early_exit": True, "audit_exhaustive": True}, False),  # exhaustive never blends
        ({"postfilter": False, "modulation": False}, False),  # switched off
    ],
)
def test_path_decision(fields, blends):
    result = byte_index(byte_corpus(2000), **fields).search(byte_query())
    if blends:
        assert result.modulation_gain > 0.0
    else:
        assert result.modulation_gain == 0.0


def test_defaults_rerank_the_whole_pool_and_exclude_soundly():
    corpus = byte_corpus(3000)
    q = byte_query()
    index = byte_index(corpus, metric=qk.L2)
    result = index.search(q)
    assert result.k3 == result.exact_evals == result.k2 == 30
    assert result.recall_guarantee == "pool_only"
    dist = l2_scores(corpus, q)
    answer = np.array(result.indices)
    assert list(answer) == sorted(answer, key=lambda i: (dist[i], i))
    assert result.audit_threshold == pytest.approx(dist[answer[-1]], rel=1e-6)
    ids = np.array(result.audit_ids)
    assert len(result.audit_ubs) == len(result.audit_l2_lbs) == len(result.audit_residuals) == ids.size
    assert np.all(np.diff(ids) > 0)
    assert np.all(np.array(result.audit_l2_lbs) > result.audit_threshold)
    assert np.all(dist[ids] > result.audit_threshold)
    assert not set(ids) & set(result.indices)
    assert result.pruned_by_bound == ids.size
    assert result.pruned_by_prefilter == max(0, 3000 - result.k3 - ids.size)
    assert result.latency_ms > 0.0


def test_cosine_audit_lists_have_no_l2_bounds():
    corpus = byte_corpus(3000)
    q = byte_query()
    result = byte_index(corpus).search(q)
    assert result.audit_l2_lbs == []
    assert len(result.audit_ids) == len(result.audit_ubs) == len(result.audit_residuals) > 0
    scores = cosine_scores(corpus, q)
    assert np.all(scores[result.audit_ids] < result.audit_threshold)
    assert np.all(np.array(result.audit_ubs) < result.audit_threshold)


def test_pool_only_path_orders_by_key_and_still_sets_the_threshold():
    corpus = byte_corpus(2000)
    q = byte_query()
    result = byte_index(corpus, metric=qk.L2, postfilter=False, modulation=False).search(q)
    assert (result.k3, result.exact_evals, result.recall_guarantee) == (0, 0, "pool_only")
    assert len(result.indices) == 10
    assert result.audit_threshold == pytest.approx(l2_scores(corpus, q)[result.indices[-1]], rel=1e-6)
    assert result.pruned_by_prefilter == max(0, 2000 - result.pruned_by_bound)


def test_audit_exhaustive_scores_everything():
    corpus = byte_corpus(500)
    q = byte_query()
    index = byte_index(corpus, metric=qk.L2, audit_exhaustive=True, early_exit=True)
    result = index.search(q)
    assert result.k3 == result.exact_evals == 500
    assert result.recall_guarantee == "exact_global"
    assert result.pruned_by_prefilter == 0
    assert result.indices == index.search_exact(q).indices


def test_l2_tie_at_the_cut_goes_to_the_smaller_id():
    corpus = byte_corpus(200)
    corpus[[40, 7]] = corpus[3]  # three equal rows, ids 3, 7 and 40
    q = corpus[3].astype(np.float32)
    result = byte_index(corpus, metric=qk.L2, k=2, audit_exhaustive=True).search(q)
    assert result.indices == [3, 7]


@pytest.mark.parametrize(
    "metric, build",
    [
        (qk.L2, byte_index),  # distances of bytes to a float query
        (qk.COSINE, byte_index),  # similarities of byte rows
        (qk.COSINE, float_index),  # float rows under NONE
    ],
)
@pytest.mark.parametrize("modulation", [False, True])
def test_early_exit_equals_all_at_once(metric, build, modulation):
    rng = np.random.default_rng(5)
    if build is byte_index:
        corpus = rng.integers(0, 256, (3000, 16), dtype=np.uint8)
    else:
        corpus = rng.standard_normal((3000, 16)).astype(np.float32).clip(-1, 1)
    fields = dict(metric=metric, quant=qk.NONE, k2_fraction=0.05, modulation=modulation)
    walk = build(corpus, early_exit=True, **fields)
    whole = build(corpus, **fields)
    low, high = (0, 255) if build is byte_index else (-1, 1)
    for seed in range(5):
        q = np.random.default_rng(100 + seed).uniform(low, high, 16).astype(np.float32)
        a, b = walk.search(q), whole.search(q)
        assert a.indices == b.indices
        assert min(10, a.k2) <= a.exact_evals <= a.k2 == 150
        assert a.k3 == a.exact_evals


def test_early_exit_with_a_pool_smaller_than_k_scores_it_all():
    corpus = byte_corpus(1000)
    result = byte_index(corpus, metric=qk.L2, early_exit=True, k=25).search(byte_query())
    assert result.k2 == 10
    assert result.exact_evals == 10 and len(result.indices) == 10
    dist = l2_scores(corpus, byte_query())
    assert list(result.indices) == sorted(result.indices, key=lambda i: (dist[i], i))


def test_early_exit_scores_whole_pool_when_keys_stay_below_distances():
    # Rows of one norm and no projection: every key is (|v| - |q|)^2, below
    # every distance, so no candidate can ever be ruled out.
    rng = np.random.default_rng(2)
    base = rng.integers(0, 256, 16)
    corpus = np.array([rng.permutation(base) for _ in range(1000)], dtype=np.uint8)
    index = byte_index(corpus, metric=qk.L2, early_exit=True, k=3, stage1_dim=0, stage2_dim=0)
    result = index.search(byte_query())
    assert result.k2 == 100
    assert result.exact_evals == 100 and len(result.indices) == 3
    dist = l2_scores(corpus, byte_query())[:100]  # equal keys: the pool is ids 0 to 99
    assert list(result.indices) == list(np.lexsort((np.arange(100), dist))[:3])


@pytest.mark.parametrize(
    "quant, scan_int8, margin",
    [
        (qk.INT8, False, 1e-5),  # 8-bit index
        (qk.NONE, True, 1e-4),  # float index scanning its 8-bit copy
        (qk.NONE, False, 1e-4),  # float index
    ],
)
def test_bound_without_projection_is_residual_term_plus_margin(quant, scan_int8, margin):
    rng = np.random.default_rng(4)
    corpus = (byte_corpus(2000) * rng.uniform(0, 1, (2000, 1))).astype(np.uint8)  # spread norms
    q = byte_query()
    index = byte_index(corpus, metric=qk.L2, quant=quant, scan_int8=scan_int8,
                       stage1_dim=0, stage2_dim=0)
    result = index.search(q)
    ids = np.array(result.audit_ids)
    assert ids.size > 0
    residual = np.array(result.audit_residuals, dtype=np.float32)
    norms = np.linalg.norm(corpus.astype(np.float64), axis=1)
    np.testing.assert_allclose(residual, norms[ids] * np.linalg.norm(q), rtol=1e-5)
    assert np.array_equal(np.array(result.audit_ubs, dtype=np.float32), residual + np.float32(margin))


@pytest.mark.parametrize(
    "k, early",
    [
        (0, False),  # no answer, no exclusion pass
        (0, True),  # the walk never reads an empty top set
        (-3, True),  # negative k behaves as 0
        (-3, False),
    ],
)
def test_nonpositive_k_gives_an_empty_answer(k, early):
    result = byte_index(byte_corpus(500), k=k, early_exit=early).search(byte_query())
    assert result.indices == []
    assert result.audit_ids == [] and result.audit_threshold == 0.0
    assert result.pruned_by_bound == 0


def test_k_above_the_answer_skips_the_exclusion_pass():
    result = byte_index(byte_corpus(1000), k=20).search(byte_query())
    assert len(result.indices) == 10  # the pool holds k2 = 10
    assert result.audit_threshold == 0.0
    assert result.audit_ids == [] and result.audit_ubs == [] and result.audit_residuals == []
    assert result.pruned_by_bound == 0
    assert result.pruned_by_prefilter == 1000 - result.k3


def test_unbuilt_index_returns_the_initial_record():
    index = qk.KelvaroL2(make_config())
    result = index.search(np.zeros(16, dtype=np.float32))
    assert result.indices == [] and result.recall_guarantee == "pool_only"
    assert (result.k1, result.k2, result.k3, result.bound_pairs, result.latency_ms) == (0, 0, 0, 0, 0.0)


def test_empty_built_index_answers_nothing():
    index = qk.KelvaroL2(make_config())
    index.build_numpy(np.zeros((0, 16), dtype=np.uint8))
    result = index.search(byte_query())
    assert result.indices == [] and result.bound_pairs == 0


@pytest.mark.parametrize(
    "query",
    [
        np.zeros((1, 16), dtype=np.float32),  # two dimensions
        np.zeros(17, dtype=np.float32),  # one value too many
        np.zeros(15, dtype=np.float32),  # one value too few
    ],
)
def test_query_check(query):
    index = byte_index(byte_corpus(50))
    with pytest.raises(RuntimeError, match="^query must be float32 of length dim$"):
        index.search(query)


def test_query_conversion_accepts_float64_lists():
    corpus = byte_corpus(300)
    index = byte_index(corpus)
    q = byte_query()
    assert index.search([float(x) for x in q]).indices == index.search(q).indices


def test_each_result_is_a_new_object():
    index = byte_index(byte_corpus(300))
    q = byte_query()
    first, second = index.search(q), index.search(q)
    assert first is not second
    assert first.indices == second.indices


THREAD_SCRIPT = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
rng = np.random.default_rng(11)
results = []
for metric in (qk.L2, qk.COSINE):
    cfg = qk.Config()
    cfg.dim, cfg.stage1_dim, cfg.stage2_dim, cfg.metric = 16, 8, 12, metric
    cfg.early_exit = metric == qk.COSINE
    index = qk.KelvaroL2(cfg)
    # Past the 8,192 documents below which a query runs on its calling thread,
    # so that the threads share the scan.
    index.build_numpy(rng.integers(0, 256, (20000, 16), dtype=np.uint8))
    for _ in range(3):
        r = index.search(rng.uniform(0, 255, 16).astype(np.float32))
        results.append({"indices": r.indices, "audit_ids": r.audit_ids, "audit_ubs": r.audit_ubs,
                        "audit_l2_lbs": r.audit_l2_lbs, "k3": r.k3})
print(json.dumps(results))
"""


def test_results_do_not_depend_on_the_number_of_threads():
    outputs = outputs_at_thread_counts(THREAD_SCRIPT, ["1", "4"])
    assert outputs[0] == outputs[1]
    assert all(len(entry["audit_ids"]) > 0 for entry in outputs[0])


THREADED_SCRIPT = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
fields = json.loads(sys.argv[1])
rng = np.random.default_rng(5)
# Enough documents for the threaded path; one in three repeats one of 300
# rows, so exact scores tie, at the cut and in the answer.
rows = rng.integers(0, 256, (30000, 16), dtype=np.uint8)
rows[::3] = rows[rng.integers(0, 300, 10000)]
cfg = qk.Config()
cfg.dim, cfg.stage1_dim, cfg.stage2_dim = 16, 8, 12
for name, value in fields.items():
    setattr(cfg, name, getattr(qk, value) if isinstance(value, str) else value)
index = qk.KelvaroL2(cfg)
queries = [rows[0].astype(np.float32), rows[3].astype(np.float32) + 0.5,
           rng.uniform(0, 255, 16).astype(np.float32)]
if cfg.quant == qk.NONE:
    index.build_float32((rows / 127.5 - 1.0).astype(np.float32))
    queries = [(q / 127.5 - 1.0).astype(np.float32) for q in queries]
else:
    index.build_numpy(rows)
results = []
for q in queries:
    r = index.search(q)
    results.append({"indices": r.indices, "audit_ids": r.audit_ids, "audit_ubs": r.audit_ubs,
                    "audit_l2_lbs": r.audit_l2_lbs, "audit_residuals": r.audit_residuals,
                    "k1": r.k1, "k2": r.k2, "k3": r.k3, "pruned_by_bound": r.pruned_by_bound,
                    "modulation_gain": r.modulation_gain})
print(json.dumps(results))
"""


@pytest.mark.parametrize(
    "fields",
    [
        {},  # cosine, 8-bit codes, all-at-once re-rank with tied scores
        {"metric": "L2"},  # L2 bounds and distance lower bounds
        {"early_exit": True},  # the walk over the sorted pool
        {"postfilter": False},  # pool keys alone, blended: the gain is summed in one order
        {"quant": "NONE"},  # float projections of float rows
    ],
)
def test_threaded_searches_do_not_depend_on_the_number_of_threads(fields):
    outputs = outputs_at_thread_counts(THREADED_SCRIPT, ["1", "3", "8"], json.dumps(fields))
    assert outputs[0] == outputs[1] == outputs[2]
    assert any(len(entry["audit_ids"]) > 0 for entry in outputs[0])
