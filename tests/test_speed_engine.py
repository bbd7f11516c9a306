"""SpeedEngine: corpus copy, anchors, single and batch search on the CPU, bindings."""
import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import outputs_at_thread_counts

COSINE, L2 = 0, 1


def cpu_engine(corpus, dim, metric, **kwargs):
    """An engine that searches on the CPU; skips where a GPU took over."""
    engine = qk.SpeedEngine(corpus, dim, metric, **kwargs)
    if engine.has_gpu():
        pytest.skip("the engine found a GPU; these cases cover the CPU path")
    return engine


def f32(rows):
    return np.array(rows, dtype=np.float32)


# ---------------------------------------------------------------------------
# NumPy reference: the stored rows and the scores (larger is better).

def stored_rows(corpus, metric):
    x = np.asarray(corpus, dtype=np.float32).astype(np.float64)
    if metric == COSINE:
        norms = np.sqrt((x * x).sum(axis=1))
        x = x / np.where(norms > 1e-12, norms, 1.0)[:, None]
    return x


def reference_scores(corpus, metric, query):
    x = stored_rows(corpus, metric)
    q = np.asarray(query, dtype=np.float64)
    if metric == COSINE:
        r = np.sqrt(q @ q)
        q = q / r if r > 1e-12 else np.zeros_like(q)
        return x @ q
    return 2.0 * (x @ q) - (x * x).sum(axis=1)


def assert_top_scores(ids, scores, k):
    """ids are distinct, best first, and carry the k best scores (ties unordered)."""
    top = np.sort(scores)[::-1][:k]
    assert len(ids) == len(top)
    assert len(set(ids)) == len(ids)
    got = scores[np.asarray(ids, dtype=np.int64)]
    tolerance = 1e-5 * max(1.0, float(np.abs(scores).max()))
    np.testing.assert_allclose(got, top, rtol=0, atol=tolerance)
    assert np.all(np.diff(got) <= tolerance)


def random_corpus(kind, n, dim, seed):
    rng = np.random.default_rng(seed)
    if kind == "uint8":
        corpus = rng.integers(0, 256, size=(n, dim), dtype=np.uint8)
        queries = rng.uniform(0, 255, size=(4, dim)).astype(np.float32)
    else:
        corpus = rng.standard_normal((n, dim), dtype=np.float32)
        queries = rng.standard_normal((4, dim), dtype=np.float32)
    return corpus, queries


# ---------------------------------------------------------------------------
# Brute force against the reference.

@pytest.mark.parametrize("metric", [COSINE, L2])
@pytest.mark.parametrize("kind", ["float32", "uint8"])
def test_brute_force_matches_reference(metric, kind):
    corpus, queries = random_corpus(kind, 400, 19, seed=metric * 10 + len(kind))
    engine = cpu_engine(corpus, 19, metric)
    k = 12
    batch = engine.search_batch(queries, len(queries), k)["indices"]
    assert len(batch) == len(queries) * k
    for i, q in enumerate(queries):
        scores = reference_scores(corpus, metric, q)
        single = engine.search(q, k)
        assert single["bound_pairs"] == 400
        assert single["bound_violations"] == 0
        assert_top_scores(single["indices"], scores, k)
        assert_top_scores(batch[i * k:(i + 1) * k], scores, k)


def test_the_copy_shows_nothing_of_the_memory_an_earlier_engine_left():
    # The copy's storage is not cleared before the rows are written: a value
    # left unwritten would carry whatever the freed storage of an engine just
    # released held. That engine's rows (as many, several huge pages of
    # values) are all the first query itself, so such a row would be the best
    # answer to it. From the second round on the allocator hands the freed
    # storage straight back.
    n, dim = 9000, 80
    corpus, queries = random_corpus("float32", n, dim, seed=41)
    earlier_rows = np.repeat(queries[:1], n, axis=0)
    for _ in range(3):
        earlier = cpu_engine(earlier_rows, dim, L2)
        del earlier
        engine = cpu_engine(corpus, dim, L2)
        for q in queries:
            assert_top_scores(engine.search(q, 10)["indices"], reference_scores(corpus, L2, q), 10)
        del engine


@pytest.mark.parametrize("metric", [COSINE, L2])
def test_batch_queries_are_independent(metric):
    # Every query gets a freshly written candidate array, whichever block it
    # is scored in: a batch of 11 equals its queries searched one by one.
    rng = np.random.default_rng(5)
    corpus = rng.standard_normal((300, 9), dtype=np.float32)
    queries = rng.standard_normal((11, 9), dtype=np.float32)
    engine = cpu_engine(corpus, 9, metric, n_anchors=4)
    together = engine.search_batch(queries, len(queries), 7)["indices"]
    alone = [i for q in queries for i in engine.search_batch(q[None, :], 1, 7)["indices"]]
    assert together == alone


ENGINE_THREAD_SCRIPT = """
import json
import numpy as np
import _quorel_kelvaro as qk
rng = np.random.default_rng(12)
n, dim = 12000, 24
# Three values per coordinate: scores tie everywhere, the k-th place included.
few_values = rng.integers(0, 3, (n, dim)).astype(np.uint8)
# Scores that rise with the id under L2 (and all tie under COSINE): every
# share of the rows keeps more pairs than it may and selects the plain way.
rising = (np.arange(n, dtype=np.float32) / n)[:, None] * np.ones((1, dim), np.float32)
queries = rng.integers(0, 3, (40, dim)).astype(np.float32) * 100
answers = {}
for rows_name, rows in (("few values", few_values), ("rising", rising)):
    for metric in (qk.COSINE, qk.L2):
        for n_anchors in (0, 8):
            engine = qk.SpeedEngine(rows, dim, metric, n_anchors=n_anchors, nprobe=3)
            case = f"{rows_name} {metric.name} anchors {n_anchors}"
            answers[case + " batch"] = engine.search_batch(queries, len(queries), 25)["indices"]
            answers[case + " pairs"] = engine.search_batch(queries[:3], 3, 25)["indices"]  # pair by pair
            answers[case + " single"] = [engine.search(q, 25)["indices"] for q in queries[:8]]
print(json.dumps(answers))
"""


def test_answers_do_not_depend_on_the_number_of_threads():
    # The threads share the rows and their selections are joined in row
    # order: with ties at the k-th place this must give what one thread gives.
    outputs = outputs_at_thread_counts(ENGINE_THREAD_SCRIPT, ["1", "8"])
    assert outputs[0] == outputs[1]
    assert outputs[0]["rising L2 anchors 0 batch"][:3] == [11999, 11998, 11997]


ANCHOR_THREAD_SCRIPT = """
import json
import numpy as np
import _quorel_kelvaro as qk
rng = np.random.default_rng(21)
# More rows than the covariance sample, an odd dimension, rows of a few byte
# values (exact ties between anchors) and rows of floats.
n, dim = 12500, 37
few_values = (rng.integers(0, 3, (n, dim)) * 100).astype(np.uint8)
floats = (rng.standard_normal((n, dim)) * (1 + np.arange(dim) % 5)).astype(np.float32) + 0.5
queries = rng.standard_normal((30, dim)).astype(np.float32) * 100
answers = {}
for name, rows in (("bytes", few_values), ("floats", floats)):
    for metric in (0, 1):
        for n_anchors in (5, 64):
            if rows.dtype == np.uint8:
                engine = qk.SpeedEngine(corpus_u8=rows, dim=dim, metric=metric, n_anchors=n_anchors, nprobe=3)
            else:
                engine = qk.SpeedEngine(rows, dim, metric, n_anchors=n_anchors, nprobe=3)
            results = [engine.search(q, 15) for q in queries]
            # The probed lists' sizes tell the lists apart, the ids the anchors.
            answers[f"{name} {metric} {n_anchors}"] = [[r["indices"], r["bound_pairs"]] for r in results]
print(json.dumps(answers))
"""


def test_anchors_do_not_depend_on_the_number_of_threads():
    # The mean, the covariance and the assignment run over the threads, each
    # sum kept whole in its order: the anchors and their lists, seen through
    # the probed searches, must be what one thread builds.
    outputs = outputs_at_thread_counts(ANCHOR_THREAD_SCRIPT, ["1", "3", "8"])
    assert outputs[0] == outputs[1] == outputs[2]


# ---------------------------------------------------------------------------
# Anchors, observed through the searches.

@pytest.mark.parametrize("metric", [COSINE, L2])
@pytest.mark.parametrize("nprobe", [6, 50])  # exactly every list; more than there are
def test_probing_every_list_equals_brute_force(metric, nprobe):
    corpus, queries = random_corpus("float32", 500, 16, seed=7)
    brute = cpu_engine(corpus, 16, metric)
    anchored = cpu_engine(corpus, 16, metric, n_anchors=6, nprobe=nprobe)
    for q in queries:
        a, b = anchored.search(q, 20), brute.search(q, 20)
        assert a["bound_pairs"] == 500
        assert a["indices"] == b["indices"]


def test_probing_some_lists_scores_fewer_candidates():
    corpus, queries = random_corpus("float32", 2000, 8, seed=8)
    anchored = cpu_engine(corpus, 8, COSINE, n_anchors=16, nprobe=2)
    brute = cpu_engine(corpus, 8, COSINE)
    for q in queries:
        result = anchored.search(q, 10)
        assert 0 < result["bound_pairs"] < 2000
        scores = reference_scores(corpus, COSINE, q)
        got = scores[result["indices"]]
        assert np.all(np.diff(got) <= 1e-6)
    # The batch never uses the anchors.
    assert (anchored.search_batch(queries, len(queries), 10)["indices"]
            == brute.search_batch(queries, len(queries), 10)["indices"])


@pytest.mark.parametrize("n, n_anchors, nprobe, bound_pairs", [
    (5, 8, 8, 5),    # more anchors asked than rows: 5 anchors, all probed
    (5, 1, 4, 5),    # one anchor is no split: brute force
    (5, 0, 4, 5),    # no anchors: brute force
    (1, 8, 4, 1),    # a single row is never split
    (50, 4, 0, 0),   # no list probed: nothing scored, no ids
    (50, 4, -2, 0),  # a negative probe count probes nothing
])
def test_anchor_counts(n, n_anchors, nprobe, bound_pairs):
    corpus, queries = random_corpus("float32", n, 3, seed=9)
    engine = cpu_engine(corpus, 3, L2, n_anchors=n_anchors, nprobe=nprobe)
    result = engine.search(queries[0], 3)
    assert result["bound_pairs"] == bound_pairs
    assert len(result["indices"]) == min(3, bound_pairs)


# ---------------------------------------------------------------------------
# The worked examples.

@pytest.mark.parametrize("metric, corpus, query, k, expected", [
    # L2 scores -1 and -9
    (L2, f32([[1, 0], [3, 0]]), [0, 0], 2, [0, 1]),
    # L2 scores 7 and 15
    (L2, f32([[1, 0], [3, 0]]), [4, 0], 2, [1, 0]),
    # k above N returns every vector
    (L2, f32([[1, 0], [3, 0]]), [4, 0], 3, [1, 0]),
    # a zero COSINE row stays zero (score 0 beats -1), it does not become NaN
    (COSINE, f32([[0, 0], [1, 0]]), [-1, 0], 2, [0, 1]),
    # COSINE rows are unit: (3, 4) scores 0.6, (1, 1) scores 0.707
    (COSINE, f32([[3, 4], [1, 1]]), [1, 0], 2, [1, 0]),
    (COSINE, np.array([[3, 4], [1, 1]], np.uint8), [1, 0], 2, [1, 0]),
    # uint8 L2 keeps raw values: (3, 4) has norm 25, (1, 1) norm 2
    (L2, np.array([[3, 4], [1, 1]], np.uint8), [1, 0], 2, [1, 0]),
    (L2, np.array([[3, 4], [1, 1]], np.uint8), [3, 4], 2, [0, 1]),
    # (1, 2, 2) is stored unchanged with norm 9, against 8.41
    (L2, f32([[1, 2, 2], [0, 0, 2.9]]), [0, 0, 0], 2, [1, 0]),
    # COSINE (1, 2, 2) becomes (1/3, 2/3, 2/3): score 1 against 2/3
    (COSINE, f32([[1, 2, 2], [0, 0, 1]]), [1, 2, 2], 2, [0, 1]),
    # zero k: no ids
    (L2, f32([[1, 0], [3, 0]]), [4, 0], 0, []),
    # negative k: no ids
    (L2, f32([[1, 0], [3, 0]]), [4, 0], -1, []),
])
def test_single_search_examples(metric, corpus, query, k, expected):
    engine = cpu_engine(corpus, corpus.shape[1], metric)
    result = engine.search(f32(query), k)
    assert result["indices"] == expected
    assert result["bound_pairs"] == len(corpus)


@pytest.mark.parametrize("k, expected", [
    (2, [0, 1, 1, 0]),   # scores (-1, -9) and (7, 15)
    (3, [0, 1, 1, 0]),   # k above N: 2 ids per query
    (0, []),             # nothing selected
    (-4, []),            # negative k: nothing selected
])
def test_batch_examples(k, expected):
    engine = cpu_engine(f32([[1, 0], [3, 0]]), 2, L2)
    assert engine.search_batch(f32([[0, 0], [4, 0]]), 2, k)["indices"] == expected


def test_tiny_cosine_queries_single_against_batch():
    # Norms 1e-7 and 1e-13 lie below the zero guards (the batch's 1e-12 on
    # the squared norm, the single search's on the norm), but a non-zero query
    # is scaled by a power of two first: both searches find row 1. Only the
    # zero query leaves every row tied at 0.
    engine = cpu_engine(f32([[1, 0], [0, 1], [-1, 0]]), 2, COSINE)
    for tiny in (f32([0, 1e-7]), f32([0, 1e-13])):
        assert engine.search(tiny, 1)["indices"] == [1]
        assert engine.search_batch(tiny[None, :], 1, 1)["indices"] == [1]
    assert sorted(engine.search(f32([0, 0]), 3)["indices"]) == [0, 1, 2]


def test_empty_engines():
    empty = cpu_engine(np.zeros((0, 8), np.float32), 8, COSINE, n_anchors=4)
    assert empty.num_vectors() == 0
    result = empty.search(np.ones(8, np.float32), 5)
    assert list(result) == ["indices", "latency_ms", "bound_pairs", "bound_violations"]
    assert (result["indices"], result["bound_pairs"], result["bound_violations"]) == ([], 0, 0)
    assert isinstance(result["latency_ms"], float)
    assert empty.search_batch(np.ones((2, 8), np.float32), 2, 5)["indices"] == []
    assert empty.search_batch(np.ones((0, 8), np.float32), 0, 5)["indices"] == []

    # No coordinates: every row ties at score 0 (anchors are not built).
    flat = cpu_engine(np.zeros((3, 0), np.float32), 0, L2, n_anchors=3)
    result = flat.search(np.zeros(0, np.float32), 2)
    assert len(result["indices"]) == 2 and result["bound_pairs"] == 3


# ---------------------------------------------------------------------------
# Bindings: conversions, keys, accessors, refusals.

def test_dict_keys_and_accessors():
    corpus = np.random.default_rng(1).standard_normal((10, 4), dtype=np.float32)
    engine = qk.SpeedEngine(corpus, 4, qk.L2)
    assert (engine.num_vectors(), engine.dim()) == (10, 4)
    assert isinstance(engine.has_gpu(), bool)
    assert engine.backend_name() == ("gpu" if engine.has_gpu() else "cpu")
    assert isinstance(engine.gpu_reason(), str)
    if engine.has_gpu():
        assert engine.gpu_reason() == ""
    batch = engine.search_batch(corpus[:2], 2, 3)
    assert list(batch) == ["indices", "latency_ms"]
    assert len(batch["indices"]) == 6 and all(isinstance(i, int) for i in batch["indices"])


@pytest.mark.parametrize("metric, first", [
    (qk.Metric.L2, 1),      # an enumeration member through its index
    (1, 1),
    (7, 1),                 # every value but 0 is L2
    (0, 0),
    (qk.Metric.COSINE, 0),
])
def test_metric_is_a_plain_int(metric, first):
    # L2 scores 7 and 14; cosine 1 and 0.949.
    engine = cpu_engine(f32([[1, 0], [3, 1]]), 2, metric)
    assert engine.search(f32([4, 0]), 1)["indices"] == [first]


@pytest.mark.parametrize("corpus", [
    [[1, 0], [3, 1], [0, 2]],                               # list of lists: float32
    np.array([[1, 0], [3, 1], [0, 2]], np.uint8),           # uint8 overload
    np.array([[1, 0, 9], [3, 1, 9], [0, 2, 9]], np.uint8)[:, :2],  # strided uint8: converted
    np.array([[1, 0], [3, 1], [0, 2]], np.int16),           # safe cast into float32
])
def test_corpus_conversions_store_the_same_values(corpus):
    reference = cpu_engine(f32([[1, 0], [3, 1], [0, 2]]), 2, L2)
    engine = cpu_engine(corpus, 2, L2)
    for q in (f32([4, 0]), f32([0, 3]), f32([1, 1])):
        assert engine.search(q, 3)["indices"] == reference.search(q, 3)["indices"]


@pytest.mark.parametrize("call", [
    lambda: qk.SpeedEngine(np.zeros((3, 2), np.float64), 2, 1),   # float64 corpus
    lambda: qk.SpeedEngine(np.zeros((3, 2), np.int64), 2, 1),     # int64 corpus
    lambda: qk.SpeedEngine(f32([[1, 0]]), 2, 1.0),                # float metric
    lambda: qk.SpeedEngine(f32([[1, 0]]), 2, 2**31),              # metric beyond int32
    lambda: qk.SpeedEngine(f32([[1, 0]]), 2, 1).search(np.zeros(2), 1),  # float64 query
    lambda: qk.SpeedEngine(f32([[1, 0]]), 2, 1).search_batch(np.zeros((1, 2)), 1, 1),
])
def test_unsafe_conversions_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_defaults():
    rows = np.array([[1, 0], [3, 1]], np.uint8)
    engine = qk.SpeedEngine(corpus_u8=rows, dim=2, metric=1, n_anchors=0, nprobe=4,
                            require_gpu=False, opencl_lib="")
    assert engine.num_vectors() == 2
    engine = qk.SpeedEngine(corpus_f32=rows.astype(np.float32), dim=2, metric=0)
    assert len(engine.search(query=f32([1, 0]), k=2)["indices"]) == 2
    assert len(engine.search_batch(queries=f32([[1, 0]]), nq=1, k=1)["indices"]) == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: qk.SpeedEngine(np.zeros((3, 2), np.float32), 4, 1), RuntimeError, r"n\*dim"),
    (lambda: qk.SpeedEngine(np.zeros((3, 2), np.uint8), 4, 1), RuntimeError, r"n\*dim"),
    (lambda: qk.SpeedEngine(np.float32(1.0), 1, 1), RuntimeError, "no dimension"),
    (lambda: qk.SpeedEngine(np.zeros((3, 2), np.float32), -2, 1), ValueError, None),
])
def test_constructor_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.search(np.zeros(3, np.float32), 1), RuntimeError, r"holds 3 values; expected dim = 4"),
    (lambda e: e.search(np.float32(0.0), 1), RuntimeError, "no dimension"),
    (lambda e: e.search_batch(np.zeros(7, np.float32), 2, 1), RuntimeError, r"nq\*dim = 8"),
    (lambda e: e.search_batch(np.zeros((0, 4), np.float32), -1, 1), ValueError, None),
])
def test_search_refusals(call, error, message):
    engine = qk.SpeedEngine(np.zeros((5, 4), np.float32), 4, 1)
    with pytest.raises(error, match=message):
        call(engine)


@pytest.mark.parametrize("shape_of", [
    lambda q: np.concatenate([q, np.full(5, 1e6, np.float32)]),  # longer: the tail is never read
    lambda q: np.stack([q, np.full_like(q, -3.0)]),  # two rows of dim: the first is the query
    lambda q: np.concatenate([q, -q]).reshape(2, 2, -1),  # any shape: its first dim values in C order
])
def test_search_reads_the_first_dim_values_of_a_larger_query(shape_of):
    # As the docstring says: unlike KelvaroL2.search, the engine takes such an
    # array, and the answer is that of its first dim values.
    corpus, queries = random_corpus("float32", 200, 8, 17)
    for metric in (COSINE, L2):
        engine = cpu_engine(corpus, 8, metric)
        larger = shape_of(queries[0])
        assert engine.search(larger, 6)["indices"] == engine.search(queries[0], 6)["indices"]
    assert "first dim" in qk.SpeedEngine.search.__doc__


# ---------------------------------------------------------------------------
# bound_stage1_gpu: shape tests, then zeros without a GPU path.

def stage1_arguments(nq=2, n=5, s1=3, **changes):
    args = {
        "pq_batch": np.ones((nq, s1), np.float32),
        "pr1": np.ones((n, s1), np.float32),
        "e1": np.ones(n, np.float32),
        "vn_eff": np.ones(n, np.float32),
        "bias": np.ones((nq, 3), np.float32),
        "is_l2": 1,
    }
    args.update(changes)
    return args


def test_bound_stage1_without_gpu_returns_zeros():
    engine = cpu_engine(f32([[1, 0]]), 2, L2)
    out = engine.bound_stage1_gpu(**stage1_arguments())
    assert out.dtype == np.float32 and out.shape == (2, 5)
    assert not out.any()


@pytest.mark.parametrize("changes, message", [
    # pr1 is tested first, even with every other shape wrong
    (dict(pr1=np.ones((5, 4), np.float32), e1=np.ones(2, np.float32),
          bias=np.ones((1, 3), np.float32)), "pr1 cols != s1"),
    (dict(e1=np.ones(4, np.float32)), "e1/vn_eff must be length N"),
    (dict(vn_eff=np.ones(6, np.float32)), "e1/vn_eff must be length N"),
    (dict(bias=np.ones((3, 3), np.float32)), "bias rows != nq"),
    # fewer dimensions or columns than the reads need
    (dict(pq_batch=np.ones(3, np.float32)), "pq_batch must have shape"),
    (dict(pr1=np.ones(5, np.float32)), "pr1 must have shape"),
    (dict(e1=np.float32(1.0)), "e1 must have shape"),
    (dict(bias=np.ones(2, np.float32)), "bias must have shape"),
    (dict(bias=np.ones((2, 2), np.float32)), "bias must have 3 columns"),
    (dict(pq_batch=np.ones((2, 3, 0), np.float32)), r"expected nq\*s1"),
])
def test_bound_stage1_shape_messages(changes, message):
    engine = qk.SpeedEngine(f32([[1, 0]]), 2, L2)
    with pytest.raises(RuntimeError, match=message):
        engine.bound_stage1_gpu(**stage1_arguments(**changes))
