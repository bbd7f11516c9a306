"""Float corpora of every finite scale, and what a float build serves.

A cosine does not depend on a row's scale: a float row whose sum of squares
would overflow or underflow is multiplied by a power of two before its norm,
its unit row or its cosine is formed, so no finite non-zero row is answered
wrongly because of its scale, in either engine, single or batch, on the CPU
and on the GPU. A row of ordinary scale is used as it is, so scaling a corpus
by a power of two changes no bit of any answer. A float build under NONE
scores its float rows under both metrics; under INT8 it serves the rows'
8-bit encoding and meets it with the query encoded the same way, and refuses
values that the encoding would clamp.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import config_of, encoded_query

DIM = 16
N = 400
K = 8


def cosines(rows, q):
    rows = rows.astype(np.float64)
    q = q.astype(np.float64)
    return rows @ q / (np.linalg.norm(rows, axis=1) * np.linalg.norm(q))


def squared_distances(rows, q):
    return ((rows.astype(np.float64) - q.astype(np.float64)) ** 2).sum(axis=1)


def brute_force(rows, q, k=K):
    """The k best ids by the float64 cosine of the rows as stored."""
    return list(np.argsort(-cosines(rows, q), kind="stable")[:k])


def scaled(values, factor):
    return (values.astype(np.float64) * factor).astype(np.float32)


# (name, corpus from the ordinary one): each a way a row's squares leave the
# float range.
CORPUS_SCALES = [
    pytest.param(lambda c: scaled(c, 1e-15), id="1e-15"),  # squares near the zero guards
    pytest.param(lambda c: scaled(c, 1e15), id="1e15"),  # squares near 1e30: products overflow
    pytest.param(lambda c: scaled(c, 1e-20), id="1e-20"),  # squares underflow
    pytest.param(lambda c: scaled(c, 1e20), id="1e20"),  # squares overflow
    pytest.param(lambda c: scaled(c, 1e30), id="1e30"),  # far beyond
    pytest.param(lambda c: np.concatenate([c[::2], scaled(c[1::2], 1e-39)]), id="denormal_rows"),
    pytest.param(lambda c: np.concatenate([c[:7], scaled(c[7:8], 1e30), c[8:]]), id="one_huge_row"),
    pytest.param(lambda c: np.concatenate([c[:7], scaled(c[7:8], 1e-30), c[8:]]), id="one_tiny_row"),
]
# Query norms: ordinary, and far from it on either side.
QUERY_SCALES = [1.0, 1e6, 1e-9]


@pytest.fixture(scope="module")
def ordinary():
    """An ordinary float corpus and queries along some of its rows (the huge
    and tiny row among them), perturbed so that the best cosines stand clear
    of each other."""
    rng = np.random.default_rng(30)
    corpus = rng.standard_normal((N, DIM)).astype(np.float32)
    picks = [7, 3, 250, 399]
    queries = (corpus[picks] + 0.3 * rng.standard_normal((len(picks), DIM))).astype(np.float32)
    return corpus, queries


def clear(rows, q, k=K):
    """Whether the k + 1 best cosines of q stand 1e-4 apart: rounding cannot
    then swap two of them."""
    best = np.sort(cosines(rows, q))[::-1][: k + 1]
    return bool(np.all(np.diff(best) <= -1e-4))


def whole_pool_index(corpus, **fields):
    """A cosine index of corpus whose staged search re-ranks every document."""
    n = len(corpus)
    cfg = config_of(corpus.shape[1], metric=qk.COSINE, quant=qk.NONE, k=K, stage1_dim=8,
                    stage2_dim=12, k1_min=n, k2_min=n, k2_max=n, **fields)
    index = qk.KelvaroL2(cfg)
    index.build_float32(corpus)
    return index


@pytest.mark.parametrize("make", CORPUS_SCALES)
@pytest.mark.parametrize("normalize_input", [True, False])  # unit rows; rows as given
def test_index_answers_every_corpus_scale_as_the_brute_force(ordinary, make, normalize_input):
    corpus, queries = ordinary
    rows = make(corpus)
    index = whole_pool_index(rows, normalize_input=normalize_input)
    checked = 0
    for q in queries:
        for factor in QUERY_SCALES:
            query = scaled(q, factor)
            if not clear(rows, query):
                continue
            expected = brute_force(rows, query)
            assert index.search_exact(query).indices == expected
            result = index.search(query)
            assert result.indices == expected
            assert list(index.search_batch(query[None, :], 1, K)) == expected
            # Nothing as good as the k-th answer is listed as excluded.
            threshold = cosines(rows, query)[expected[-1]]
            assert np.all(cosines(rows, query)[result.audit_ids] < threshold)
            checked += 1
    assert checked >= 6


@pytest.mark.parametrize("factor", [
    1e30,  # its norm far beyond what the certificate reads
    1e-30,  # its values below the certificate's floor
])
@pytest.mark.parametrize("normalize_input", [True, False])  # unit rows; rows as given
def test_one_row_of_extreme_scale_loses_only_its_own_proof(ordinary, factor, normalize_input):
    # Row 7 is answered right at any scale, but the certificate reads it as
    # given: it is never excluded, and every other row keeps its proof.
    corpus, queries = ordinary
    rows = np.concatenate([corpus[:7], scaled(corpus[7:8], factor), corpus[8:]])
    fields = dict(metric=qk.COSINE, quant=qk.NONE, k=K, stage1_dim=8, stage2_dim=12,
                  normalize_input=normalize_input, audit_exhaustive=True)
    plain = qk.KelvaroL2(config_of(DIM, **fields))
    plain.build_float32(corpus)
    extreme = qk.KelvaroL2(config_of(DIM, **fields))
    extreme.build_float32(rows)
    lost_row_7 = False
    for q in queries:
        clean, result = plain.search(q), extreme.search(q)
        assert result.indices == clean.indices
        assert set(result.audit_ids) == set(clean.audit_ids) - {7}
        assert np.all(cosines(rows, q)[result.audit_ids] < cosines(rows, q)[result.indices[-1]])
        lost_row_7 |= 7 in clean.audit_ids
    assert lost_row_7


@pytest.mark.parametrize("make", CORPUS_SCALES)
def test_engine_answers_every_corpus_scale_as_the_brute_force(ordinary, make):
    corpus, queries = ordinary
    rows = make(corpus)
    engine = qk.SpeedEngine(rows, DIM, qk.COSINE)
    for factor in QUERY_SCALES:
        batch = scaled(queries, factor)
        expected = [brute_force(rows, q) for q in batch]
        keep = [i for i, q in enumerate(batch) if clear(rows, q)]
        assert len(keep) >= 2
        assert [engine.search(batch[i], K)["indices"] for i in keep] == [expected[i] for i in keep]
        got = np.array(engine.search_batch(batch, len(batch), K)["indices"]).reshape(len(batch), K)
        assert [list(got[i]) for i in keep] == [expected[i] for i in keep]


# Powers of two that take every row out of range and that the rows are
# brought back from exactly: every bit of every answer stays.
POWERS_OF_TWO = [
    pytest.param(2.0 ** 70, id="2^70"),  # squares overflow
    pytest.param(2.0 ** -70, id="2^-70"),  # squares underflow
    pytest.param(2.0 ** -130, id="2^-130"),  # the values themselves are subnormal
    pytest.param(2.0 ** 8, id="2^8"),  # in range: used as it is
]


def staged_answers(index, q):
    r = index.search(q)
    return [r.indices, r.k1, r.k2, r.k3, r.exact_evals, r.audit_threshold, r.recall_guarantee,
            index.search_exact(q).indices]


@pytest.mark.parametrize("factor", POWERS_OF_TWO)
def test_a_power_of_two_corpus_scale_keeps_every_bit(ordinary, factor):
    corpus, queries = ordinary
    if factor < 2.0 ** -126:
        # Subnormal values keep only their leading bits: compare with the
        # corpus those bits stand for.
        corpus = scaled(scaled(corpus, factor), 1 / factor)
    fields = dict(metric=qk.COSINE, quant=qk.NONE, k=K, stage1_dim=8, stage2_dim=12)
    plain = qk.KelvaroL2(config_of(DIM, **fields))
    plain.build_float32(corpus)
    moved = qk.KelvaroL2(config_of(DIM, **fields))
    moved.build_float32(scaled(corpus, factor))
    np.testing.assert_array_equal(moved.residuals1(), plain.residuals1())
    np.testing.assert_array_equal(moved.residuals2(), plain.residuals2())
    for q in queries:
        assert staged_answers(moved, q) == staged_answers(plain, q)
        # The same bounds against the same threshold: the moved corpus may
        # prove less (its rows as given lie outside what the certificate
        # reads), never anything else.
        assert set(moved.search(q).audit_ids) <= set(plain.search(q).audit_ids)
    # Installed bases re-project the rows as the build does.
    basis = np.linalg.qr(np.random.default_rng(1).standard_normal((DIM, 8)))[0].T.astype(np.float32)
    plain.set_basis(basis)
    moved.set_basis(basis)
    np.testing.assert_array_equal(moved.residuals1(), plain.residuals1())
    plain_engine = qk.SpeedEngine(corpus, DIM, qk.COSINE)
    moved_engine = qk.SpeedEngine(scaled(corpus, factor), DIM, qk.COSINE)
    for q in queries:
        assert moved_engine.search(q, K)["indices"] == plain_engine.search(q, K)["indices"]
    assert (moved_engine.search_batch(queries, len(queries), K)["indices"] ==
            plain_engine.search_batch(queries, len(queries), K)["indices"])


# ---------------------------------------------------------------------------
# The GPU paths through the test OpenCL library (PoCL's CPU device shown as a
# GPU); the GPU state belongs to the process, so they run in a child.

GPU_SCENARIO = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
folder = sys.argv[1]
queries = np.load(folder + "/queries.npy")
answers = {}
for name in json.loads(sys.argv[2]):
    rows = np.load(folder + "/" + name + ".npy")
    engine = qk.SpeedEngine(rows, rows.shape[1], qk.COSINE, require_gpu=True)
    cfg = qk.Config()
    cfg.dim, cfg.metric, cfg.quant, cfg.k, cfg.stage1_dim, cfg.stage2_dim = rows.shape[1], qk.COSINE, qk.NONE, 8, 8, 12
    cfg.k1_min = cfg.k2_min = cfg.k2_max = len(rows)
    index = qk.KelvaroL2(cfg)
    index.build_float32(rows)
    assert index.enable_gpu_stage1()
    answers[name] = {
        "backend": engine.backend_name(),
        "single": [engine.search(q, 8)["indices"] for q in queries],
        "batch": engine.search_batch(queries, len(queries), 8)["indices"],
        "index": [index.search(q).indices for q in queries],
    }
print(json.dumps(answers))
"""


def test_gpu_paths_answer_every_corpus_scale_as_the_brute_force(ordinary, tmp_path):
    corpus, queries = ordinary
    names = {}
    for param in CORPUS_SCALES:
        name = param.id.replace("-", "minus")
        names[name] = param.values[0](corpus)
        np.save(tmp_path / f"{name}.npy", names[name])
    np.save(tmp_path / "queries.npy", queries)
    build_dir = os.path.dirname(os.path.abspath(qk.__file__))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_")}
    env.update(PYTHONPATH=build_dir, POCL_CACHE_DIR=str(tmp_path / "pocl_cache"),
               QUOREL_OPENCL_LIB=os.path.join(build_dir, "libquorel_opencl_shim.so"))
    child = subprocess.run([sys.executable, "-c", GPU_SCENARIO, str(tmp_path), json.dumps(list(names))],
                           env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    answers = json.loads(child.stdout)
    for name, rows in names.items():
        got = answers[name]
        assert got["backend"] == "gpu", name
        keep = [i for i, q in enumerate(queries) if clear(rows, q)]
        assert len(keep) >= 2, name
        expected = [brute_force(rows, queries[i]) for i in keep]
        assert [got["single"][i] for i in keep] == expected, name
        batch = np.array(got["batch"]).reshape(len(queries), K)
        assert [list(batch[i]) for i in keep] == expected, name
        assert [got["index"][i] for i in keep] == expected, name


# ---------------------------------------------------------------------------
# The threshold of the exclusions.


@pytest.mark.parametrize("early_exit", [False, True])
def test_a_huge_row_sets_no_false_threshold(early_exit):
    # 200 rows of negative cosine and one huge row along -e0 against a query
    # along e0: the huge row scores -1, the worst of all, and the answer is
    # the best of the 200, which no exclusion may list.
    rng = np.random.default_rng(2)
    rows = -np.abs(rng.uniform(0.1, 1.0, (200, DIM))).astype(np.float32)
    huge = np.zeros((1, DIM), dtype=np.float32)
    huge[0, 0] = -1e15
    rows = np.concatenate([rows, huge])
    q = np.zeros(DIM, dtype=np.float32)
    q[0] = 1e9
    n = len(rows)
    index = qk.KelvaroL2(config_of(DIM, metric=qk.COSINE, quant=qk.NONE, k=1, stage1_dim=8,
                                   stage2_dim=12, k1_min=n, k2_min=n, k2_max=n,
                                   early_exit=early_exit))
    index.build_float32(rows)
    scores = cosines(rows, q)
    best = int(np.argmax(scores))
    result = index.search(q)
    assert result.indices == [best]
    assert best not in result.audit_ids
    assert np.all(scores[result.audit_ids] < scores[best])
    np.testing.assert_allclose(result.audit_threshold, scores[best], rtol=1e-6)
    assert index.search_exact(q).indices == [best]
    committed = index.search_with_commitment(q, 1)
    assert committed["total_excluded_count"] == result.pruned_by_bound


@pytest.mark.parametrize("large, proves", [
    (1e17, False),  # scaled by a power of two first, its entries of 1e-11 fall below the floor
    (1e9, True),  # used as given: every value of its score stays in range
])
def test_an_answer_scored_outside_the_certified_range_sets_no_threshold(large, proves):
    # The answer's row as given lies in the range the certificate reads, so
    # only its own score's arithmetic decides whether it may be the threshold.
    rng = np.random.default_rng(5)
    rows = rng.uniform(-1, 1, (500, DIM)).astype(np.float32)
    rows[40] = 1e-11
    rows[40, 0] = large
    q = np.full(DIM, 0.01, dtype=np.float32)
    q[0] = 1.0
    index = qk.KelvaroL2(config_of(DIM, metric=qk.COSINE, quant=qk.NONE, normalize_input=False, k=1,
                                   stage1_dim=8, stage2_dim=12))
    index.build_float32(rows)
    result = index.search(q)
    assert result.indices == [40] == brute_force(rows, q, 1)
    assert (result.pruned_by_bound > 400) == proves
    assert index.search_with_commitment(q, 1)["total_excluded_count"] == result.pruned_by_bound
    assert np.all(cosines(rows, q)[result.audit_ids] < cosines(rows, q)[40])


@pytest.mark.parametrize("small", [1e-30, 1e-39])  # flushed to 0 when scaled; subnormal as given
def test_a_row_of_widely_spread_values_answers_and_lists_no_better_row(small):
    # The answer's row spans more than a power of two can bring into the
    # normal range: scaled to unit size its small entries leave the floats.
    rng = np.random.default_rng(4)
    rows = rng.uniform(-1, 1, (300, DIM)).astype(np.float32)
    rows[9] = np.float32(small)
    rows[9, 0] = np.float32(1e20)
    q = rows[9].copy()
    q[1:] = 0.0
    index = qk.KelvaroL2(config_of(DIM, metric=qk.COSINE, quant=qk.NONE, k=3, stage1_dim=8,
                                   stage2_dim=12))
    index.build_float32(rows)
    scores = cosines(rows, q)
    assert index.search_exact(q).indices == list(np.argsort(-scores, kind="stable")[:3])
    result = index.search(q)
    assert result.indices[0] == 9
    assert np.all(scores[result.audit_ids] < scores[result.indices[-1]])
    assert index.search_with_commitment(q)["total_excluded_count"] == result.pruned_by_bound


# ---------------------------------------------------------------------------
# What a float build serves: its float rows under NONE, their encoding met
# by the encoded query under INT8.


def clustered(rng, n, dim, centres=40):
    middle = rng.uniform(-0.6, 0.6, (centres, dim))
    return (middle[rng.integers(0, centres, n)] + rng.normal(0, 0.08, (n, dim))).clip(-1, 1).astype(np.float32)


def encode(floats):
    return np.clip(np.trunc((floats + np.float32(1)) * np.float32(127.5)), 0, 255).astype(np.uint8)


def recall(got, truth):
    return np.mean([len(set(g) & set(t)) / len(t) for g, t in zip(got, truth)])


@pytest.fixture(scope="module")
def clustered_corpus():
    rng = np.random.default_rng(6)
    return clustered(rng, 5000, 32), clustered(rng, 40, 32)


@pytest.mark.parametrize(
    "metric, quant, least_recall",
    [
        (qk.L2, qk.NONE, 1.0),  # the float rows themselves
        (qk.COSINE, qk.NONE, 1.0),
        (qk.L2, qk.INT8, 0.9),  # the encoding is an affine map: it keeps L2's order but for truncation
    ],
)
def test_exact_search_of_a_float_build_against_a_float_brute_force(clustered_corpus, metric, quant,
                                                                   least_recall):
    corpus, queries = clustered_corpus
    index = qk.KelvaroL2(config_of(32, metric=metric, quant=quant, k=10))
    index.build_float32(corpus)
    if metric == qk.L2:
        truth = [list(np.argsort(squared_distances(corpus, q), kind="stable")[:10]) for q in queries]
    else:
        truth = [list(np.argsort(-cosines(corpus, q), kind="stable")[:10]) for q in queries]
    got = [index.search_exact(q).indices for q in queries]
    assert recall(got, truth) >= least_recall


@pytest.mark.parametrize("metric", [qk.L2, qk.COSINE])
def test_an_int8_float_build_scores_the_encoded_rows_against_the_encoded_query(clustered_corpus, metric):
    corpus, queries = clustered_corpus
    index = qk.KelvaroL2(config_of(32, metric=metric, quant=qk.INT8, k=10))
    index.build_float32(corpus)
    rows = encode(corpus)
    for q in queries[:10]:
        e = encoded_query(q)
        scores = -squared_distances(rows, e) if metric == qk.L2 else cosines(rows, e)
        got = index.search_exact(q).indices
        np.testing.assert_allclose(scores[got], np.sort(scores)[::-1][:10], rtol=1e-6, atol=1e-6)
        # The proof holds in the same space.
        result = index.search(q)
        threshold = result.audit_threshold
        listed = scores[result.audit_ids]
        assert np.all(listed < (-threshold if metric == qk.L2 else threshold) + 1e-6)
        # The commitment and audited searches encode the query once, as the
        # staged search does.
        assert index.search_with_commitment(q)["total_excluded_count"] == result.pruned_by_bound
        audited = index.search_audited(q, max_audit_records=10**6)
        assert [r["doc_id"] for r in audited["audit"] if r["excluded"]] == result.audit_ids
        returned = {r["doc_id"]: r["true_cosine"] for r in audited["audit"] if not r["excluded"]}
        np.testing.assert_allclose([returned[i] for i in result.indices],
                                   [abs(scores[i]) for i in result.indices], rtol=1e-5)


def test_l2_of_a_none_float_build_is_proved_on_the_float_rows(clustered_corpus):
    corpus, queries = clustered_corpus
    index = qk.KelvaroL2(config_of(32, metric=qk.L2, quant=qk.NONE, k=10, stage1_dim=16,
                                   stage2_dim=24))
    index.build_float32(corpus)
    pruned = 0
    for q in queries:
        result = index.search(q)
        distances = squared_distances(corpus, q)
        assert np.all(distances[result.audit_ids] > result.audit_threshold)
        pruned += result.pruned_by_bound
    # A good share of the corpus is proved outside the answers (nothing was
    # while the distance read the rows' encoding).
    assert pruned > 0.1 * len(queries) * len(corpus)
