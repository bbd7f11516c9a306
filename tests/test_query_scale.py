"""Cosine queries of extreme but finite norm.

A cosine does not depend on the query's scale. A non-zero cosine query whose
squared norm lies outside [2^-38, 2^60] is multiplied by a power of two before
any score or bound is formed, so it gets the answer of the same query at an
ordinary norm, in both engines, single and batch, on the CPU and on the GPU.
A query of ordinary norm is used as it is: scaling it by a power of two that
keeps it in range, or out of range and back, changes no bit of any answer.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

DIM = 24
K = 8

# Scales that leave the range, and what went wrong at each before.
OUT_OF_RANGE = [
    pytest.param(1e16, id="1e16"),        # the exact score's product of squared norms overflows
    pytest.param(1e-16, id="1e-16"),      # the engine's single search meets its zero guard
    pytest.param(1e-20, id="1e-20"),      # every guard: the query counts as zero
    pytest.param(1e30, id="1e30"),        # the query's own squared norm overflows
    pytest.param(1e36, id="1e36"),        # near the float limit: the engine's normalisation fails
    pytest.param(2.0 ** 100, id="2^100"),
    pytest.param(2.0 ** -100, id="2^-100"),
]
# Powers of two that the tables above do not hold.
MORE_POWERS_OF_TWO = [
    pytest.param(2.0 ** 64, id="2^64"),      # just out of range for byte-valued queries
    pytest.param(2.0 ** 10, id="2^10"),      # in range: used as it is
    pytest.param(2.0 ** -20, id="2^-20"),    # in range: used as it is
]
# Powers of two, out of range or kept in it: every bit of the answer stays.
POWERS_OF_TWO = [
    pytest.param(2.0 ** 100, id="2^100"),    # scaled back down
    pytest.param(2.0 ** -100, id="2^-100"),  # scaled back up
] + MORE_POWERS_OF_TWO


def scaled(query, scale):
    return (query.astype(np.float64) * scale).astype(np.float32)


def cosines(rows, query):
    rows = rows.astype(np.float64)
    q = query.astype(np.float64)
    return rows @ q / (np.linalg.norm(rows, axis=1) * np.linalg.norm(q))


def clear_queries(rows, candidates, count, k=K):
    """The first count candidates whose k + 1 best cosines stand at least
    1e-5 apart: a query rounded to a decimal scale then keeps its exact
    top k, in order."""
    chosen = [q for q in candidates
              if np.all(np.diff(np.sort(cosines(rows, q))[::-1][:k + 1]) <= -1e-5)]
    assert len(chosen) >= count
    return np.array(chosen[:count])


# ---------------------------------------------------------------------------
# The index.

# (quant, scan_int8, corpus): every bound and exact-score variant under cosine.
INDEX_VARIANTS = [
    pytest.param((qk.INT8, False, "bytes"), id="INT8-bytes"),
    pytest.param((qk.NONE, False, "floats"), id="NONE-floats"),
    pytest.param((qk.NONE, True, "bytes"), id="NONE-scan_int8-bytes"),
]


@pytest.fixture(scope="module", params=INDEX_VARIANTS)
def index_case(request):
    quant, scan_int8, kind = request.param
    rng = np.random.default_rng(21)
    if kind == "bytes":
        corpus = byte_rows(4, 3000, DIM)
        candidates = rng.uniform(0, 255, (60, DIM)).astype(np.float32)
    else:
        corpus = rng.standard_normal((3000, DIM)).astype(np.float32)
        candidates = rng.standard_normal((60, DIM)).astype(np.float32)
    cfg = config_of(DIM, metric=qk.COSINE, quant=quant, scan_int8=scan_int8, k=K,
                    stage1_dim=8, stage2_dim=12)
    return build_index(cfg, corpus), clear_queries(corpus, candidates, 4)


def index_answers(index, query):
    """The ids of every search of the index for one query."""
    audit = json.loads(index.audit_json(query, max_audit_records=40))
    return {
        "search": index.search(query).indices,
        "search_exact": index.search_exact(query).indices,
        "search_batch": list(index.search_batch(query[None, :], 1, K)),
        "search_with_commitment": index.search_with_commitment(query)["indices"],
        "search_audited": index.search_audited(query)["indices"],
        "audit_json": [entry["doc_id"] for entry in audit["results"]],
    }


@pytest.mark.parametrize("scale", OUT_OF_RANGE)
def test_index_answers_a_scaled_query_as_the_query_itself(index_case, scale):
    index, queries = index_case
    for query in queries:
        expected = index_answers(index, query)
        assert len(expected["search_exact"]) == K
        assert index_answers(index, scaled(query, scale)) == expected


@pytest.mark.parametrize("scale", OUT_OF_RANGE)
def test_index_batch_of_scaled_queries(index_case, scale):
    index, queries = index_case
    expected = index.search_batch(queries, len(queries), K)
    assert list(index.search_batch(scaled(queries, scale), len(queries), K)) == list(expected)


def result_fields(result):
    """Every field of a SearchResult but the time it took."""
    names = ["indices", "k1", "k2", "k3", "bound_pairs", "bound_violations", "modulation_gain",
             "pruned_by_bound", "pruned_by_prefilter", "exact_evals", "audit_threshold",
             "audit_ids", "audit_ubs", "audit_l2_lbs", "audit_residuals", "recall_guarantee"]
    return {name: getattr(result, name) for name in names}


def without_latency(value):
    if isinstance(value, dict):
        return {key: item for key, item in value.items() if key != "latency_ms"}
    return re.sub(r'"latency_ms": [^,]*,', '"latency_ms": -,', value)


@pytest.mark.parametrize("scale", POWERS_OF_TWO)
def test_index_power_of_two_scale_keeps_every_bit(index_case, scale):
    index, queries = index_case
    for query in queries:
        other = scaled(query, scale)
        assert np.array_equal(other.astype(np.float64) / scale, query)  # the scaling was exact
        assert result_fields(index.search(other)) == result_fields(index.search(query))
        assert result_fields(index.search_exact(other)) == result_fields(index.search_exact(query))
        for call in (lambda q: index.search_with_commitment(q, max_sample=30),
                     lambda q: index.search_audited(q, max_audit_records=30),
                     lambda q: index.audit_json(q, max_audit_records=30)):
            assert without_latency(call(other)) == without_latency(call(query))


@pytest.mark.parametrize("normalize_input", [
    True,   # the staged search's unit query
    False,  # the staged search uses the query as given; the exact score is a cosine all the same
])
@pytest.mark.parametrize("scale", OUT_OF_RANGE)
def test_index_exact_search_whatever_the_normalisation(normalize_input, scale):
    corpus = byte_rows(8, 2000, DIM)
    rng = np.random.default_rng(9)
    queries = clear_queries(corpus, rng.uniform(0, 255, (40, DIM)).astype(np.float32), 3)
    index = build_index(config_of(DIM, metric=qk.COSINE, normalize_input=normalize_input, k=K),
                        corpus)
    for query in queries:
        expected = index.search_exact(query).indices
        assert expected == list(np.argsort(-cosines(corpus, query), kind="stable")[:K])
        assert index.search_exact(scaled(query, scale)).indices == expected


def test_index_zero_query_is_still_zero():
    # Every exact cosine of a zero query is 0; a non-zero query of tiny norm
    # is not answered as zero.
    corpus = byte_rows(2, 500, DIM)
    index = build_index(config_of(DIM, metric=qk.COSINE, k=K), corpus)
    zero = np.zeros(DIM, np.float32)
    query = clear_queries(corpus, np.random.default_rng(3).uniform(0, 255, (40, DIM)), 1)[0]
    query = query.astype(np.float32)
    tiny = scaled(query, 1e-30)

    def audit(q):
        records = index.search_audited(q)["audit"]
        return [r["doc_id"] for r in records], np.array([r["true_cosine"] for r in records])

    assert set(audit(zero)[1]) == {0.0}
    (tiny_ids, tiny_cosines), (ids, exact_cosines) = audit(tiny), audit(query)
    assert tiny_ids == ids
    np.testing.assert_allclose(tiny_cosines, exact_cosines, rtol=1e-6)
    assert exact_cosines.min() > 0.5
    assert index.search_exact(tiny).indices == index.search_exact(query).indices
    rows = index.search_batch(np.stack([tiny, zero, query]), 3, K)
    assert list(rows[:K]) == list(rows[2 * K:]) == index.search(query).indices
    assert list(rows[K:2 * K]) == index.search(zero).indices


# ---------------------------------------------------------------------------
# The engine on the CPU.

ENGINE_KINDS = [
    pytest.param({}, id="brute force"),
    pytest.param({"n_anchors": 16, "nprobe": 4}, id="anchors"),
]


@pytest.fixture(scope="module")
def engine_data():
    rng = np.random.default_rng(17)
    corpus = rng.standard_normal((4000, DIM)).astype(np.float32)
    return corpus, clear_queries(corpus, rng.standard_normal((60, DIM)).astype(np.float32), 4)


def cpu_engine(corpus, **kwargs):
    engine = qk.SpeedEngine(corpus, DIM, qk.COSINE, **kwargs)
    if engine.has_gpu():
        pytest.skip("the engine found a GPU; these cases cover the CPU path")
    return engine


@pytest.mark.parametrize("kind", ENGINE_KINDS)
@pytest.mark.parametrize("scale", OUT_OF_RANGE + MORE_POWERS_OF_TWO)
def test_engine_answers_a_scaled_query_as_the_query_itself(engine_data, kind, scale):
    corpus, queries = engine_data
    engine = cpu_engine(corpus, **kind)
    others = scaled(queries, scale)
    for query, other in zip(queries, others):
        got, expected = engine.search(other, K), engine.search(query, K)
        assert (got["indices"], got["bound_pairs"]) == (expected["indices"], expected["bound_pairs"])
    batch = engine.search_batch(others, len(queries), K)["indices"]
    assert batch == engine.search_batch(queries, len(queries), K)["indices"]


@pytest.mark.parametrize("norm", [1e-6, 3e-7, 1e-7, 1e-8, 1e-9])
def test_engine_single_and_batch_agree_on_tiny_norms(engine_data, norm):
    # The batch's guard on the squared norm (1e-12) once scored queries of
    # norm up to 1e-6 as zero, while the single search normalised them.
    corpus, queries = engine_data
    engine = cpu_engine(corpus)
    units = queries / np.linalg.norm(queries.astype(np.float64), axis=1)[:, None]
    tiny = (units * norm).astype(np.float32)
    expected = [engine.search(q.astype(np.float32), K)["indices"] for q in units]
    assert [engine.search(q, K)["indices"] for q in tiny] == expected
    assert engine.search_batch(tiny, len(tiny), K)["indices"] == sum(expected, [])


def test_engine_batch_scales_each_row_alone(engine_data):
    # Rows of every kind in one batch: each is answered as on its own, and
    # the zero row keeps the zero query's answer.
    corpus, queries = engine_data
    engine = cpu_engine(corpus)
    rows = np.stack([scaled(queries[0], 1e30), queries[1], np.zeros(DIM, np.float32),
                     scaled(queries[2], 1e-20), scaled(queries[3], 2.0 ** 100)])
    expected = [engine.search(q, K)["indices"] for q in (queries[0], queries[1], rows[2],
                                                         queries[2], queries[3])]
    assert engine.search_batch(rows, len(rows), K)["indices"] == sum(expected, [])


# ---------------------------------------------------------------------------
# The GPU paths, through the test OpenCL library (PoCL's CPU device shown as
# a GPU); the GPU state belongs to the process, so they run in a child.

GPU_SCENARIO = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
folder = sys.argv[1]
corpus = np.load(folder + "/corpus.npy")
queries = np.load(folder + "/queries.npy")
scales = json.loads(sys.argv[2])
dim, k = corpus.shape[1], 8

def scaled(q, s):
    return (q.astype(np.float64) * s).astype(np.float32)

engine = qk.SpeedEngine(corpus, dim, qk.COSINE, require_gpu=True)
cfg = qk.Config()
cfg.dim, cfg.metric, cfg.quant, cfg.k, cfg.stage1_dim, cfg.stage2_dim = dim, qk.COSINE, qk.NONE, k, 8, 12
index = qk.KelvaroL2(cfg)
index.build_float32(corpus)
answers = {"backend": engine.backend_name(), "stage1_on_device": index.enable_gpu_stage1(),
           "scales": {}}
for s in [1.0] + scales:
    qs = scaled(queries, s)
    answers["scales"][repr(s)] = {
        "single": [engine.search(q, k)["indices"] for q in qs],
        "batch": engine.search_batch(qs, len(qs), k)["indices"],
        "index": [index.search(q).indices for q in qs],
        "index_batch": list(index.search_batch(qs, len(qs), k)),
    }
print(json.dumps(answers))
"""


def test_gpu_paths_answer_a_scaled_query_as_the_query_itself(engine_data, tmp_path):
    corpus, queries = engine_data
    np.save(tmp_path / "corpus.npy", corpus)
    np.save(tmp_path / "queries.npy", queries)
    scales = [p.values[0] for p in OUT_OF_RANGE]
    build_dir = os.path.dirname(os.path.abspath(qk.__file__))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_")}
    env.update(PYTHONPATH=build_dir, POCL_CACHE_DIR=str(tmp_path / "pocl_cache"),
               QUOREL_OPENCL_LIB=os.path.join(build_dir, "libquorel_opencl_shim.so"))
    child = subprocess.run([sys.executable, "-c", GPU_SCENARIO, str(tmp_path), json.dumps(scales)],
                           env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    answers = json.loads(child.stdout)
    assert answers["backend"] == "gpu" and answers["stage1_on_device"]
    expected = answers["scales"].pop("1.0")
    cpu = cpu_engine(corpus)
    assert expected["single"] == [cpu.search(q, K)["indices"] for q in queries]
    for scale, got in answers["scales"].items():
        assert got == expected, scale
