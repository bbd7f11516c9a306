"""Brute-force exact search against NumPy, and the batch of staged searches."""
import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, config_of, outputs_at_thread_counts


def make_index(corpus, **fields):
    cfg = config_of(corpus.shape[1], **{"stage1_dim": 6, "stage2_dim": 10, **fields})
    return build_index(cfg, corpus)


def encode(floats):
    """The 8-bit rows that a float build serves."""
    c = (floats.astype(np.float32) + np.float32(1)) * np.float32(127.5)
    return np.where(np.isnan(c), 0, np.clip(np.trunc(c), 0, 255)).astype(np.uint8)


def encode_query(q):
    """The query as an 8-bit index of a float corpus scores it: the rows'
    encoding rounded down, without its clamp."""
    return np.floor((q.astype(np.float32) + np.float32(1)) * np.float32(127.5)).astype(np.float32)


def cosine_scores(rows, q):
    rows = rows.astype(np.float64)
    q = q.astype(np.float64)
    den = np.sqrt((rows * rows).sum(axis=1) * (q * q).sum())
    return np.where(den > 1e-10, rows @ q / np.where(den > 0, den, 1), 0.0)


@pytest.mark.parametrize("k", [1, 10, 37])
def test_l2_exact_equals_brute_force_with_ties_to_smaller_id(k):
    rng = np.random.default_rng(3)
    corpus = rng.integers(0, 4, (400, 12), dtype=np.uint8)  # few values: many equal distances
    index = make_index(corpus, metric=qk.L2, k=k)
    for _ in range(4):
        q = rng.integers(0, 4, 12).astype(np.float32)  # integer query: distances are exact
        dist = ((corpus.astype(np.int64) - q.astype(np.int64)) ** 2).sum(axis=1)
        expected = np.lexsort((np.arange(400), dist))[:k]
        result = index.search_exact(q)
        assert result.indices == list(expected)


def unchanged(values):
    return values


@pytest.mark.parametrize(
    "dtype, quant, rows_of, query_of",
    [
        (np.uint8, qk.INT8, unchanged, unchanged),  # byte rows
        (np.float32, qk.INT8, encode, encode_query),  # an 8-bit index serves the encoded rows and query
        (np.float32, qk.NONE, unchanged, unchanged),  # a float index scores its float rows
    ],
)
def test_cosine_exact_equals_brute_force(dtype, quant, rows_of, query_of):
    rng = np.random.default_rng(4)
    if dtype == np.uint8:
        corpus = rng.integers(0, 256, (500, 12), dtype=np.uint8)
    else:
        corpus = rng.uniform(-1, 1, (500, 12)).astype(np.float32)
    index = make_index(corpus, quant=quant, k=15)
    for _ in range(4):
        q = rng.standard_normal(12).astype(np.float32)
        scores = cosine_scores(rows_of(corpus), query_of(q))
        result = index.search_exact(q)
        got = scores[result.indices]
        assert np.all(np.diff(got) <= 1e-6)  # best first
        np.testing.assert_allclose(got, np.sort(scores)[::-1][:15], atol=1e-6)


@pytest.mark.parametrize(
    "dim, dtype, reload",
    [
        (12, np.uint8, False),  # byte rows with their sums of squares kept from the build
        (12, np.uint8, True),  # the same after loading the index's file into the object
        (12, np.float32, False),  # the encoded byte rows of a float build
        (300, np.uint8, False),  # sums of squares too large to be exact: formed per row
    ],
)
def test_cosine_exact_ranks_by_the_scores_of_the_exhaustive_rerank(tmp_path, dim, dtype, reload):
    # The exhaustive search scores every document with the re-rank's exact
    # score; the brute force must find the same order, bit for bit.
    rng = np.random.default_rng(6)
    if dtype == np.uint8:
        corpus = rng.integers(0, 256, (700, dim), dtype=np.uint8)
    else:
        corpus = rng.uniform(-1, 1, (700, dim)).astype(np.float32)
    index = make_index(corpus, k=25)
    if reload:
        path = str(tmp_path / "index.bin")
        assert index.save_index(path)
        assert index.load_index(path)
    exhaustive = make_index(corpus, k=25, audit_exhaustive=True)
    for _ in range(5):
        q = rng.standard_normal(dim).astype(np.float32) * 40
        assert index.search_exact(q).indices == exhaustive.search(q).indices


EXACT_THREAD_SCRIPT = """
import json
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of
rng = np.random.default_rng(13)
n, dim = 12000, 12
few_values = rng.integers(0, 3, (n, dim)).astype(np.uint8)  # ties everywhere
rising = (np.arange(n) * 255 // n).astype(np.uint8)[:, None].repeat(dim, axis=1)
queries = rng.integers(0, 3, (6, dim)).astype(np.float32)
corpora = {"few values": few_values, "rising": rising, "few floats": few_values.astype(np.float32) / 2 - 0.5}
answers = {}
for metric in (qk.COSINE, qk.L2):
    for corpus_name, corpus in corpora.items():
        for quant in (qk.INT8, qk.NONE):
            cfg = config_of(dim, stage1_dim=4, stage2_dim=8, metric=metric, quant=quant, k=30)
            index = build_index(cfg, corpus)
            case = f"{metric.name} {corpus_name} {quant.name}"
            answers[case + " queries"] = [index.search_exact(q).indices for q in queries]
            answers[case + " all 255"] = index.search_exact(np.full(dim, 255, np.float32)).indices
print(json.dumps(answers))
"""


def test_exact_answers_do_not_depend_on_the_number_of_threads():
    # Ties at the k-th place: under L2 the smaller id wins, under cosine the
    # order is the partial sort's over all documents; both must be what one
    # thread gives. Rows rising towards the query make every share give up
    # its fused selection.
    outputs = outputs_at_thread_counts(EXACT_THREAD_SCRIPT, ["1", "8"])
    assert outputs[0] == outputs[1]
    # The query of all 255 is nearest to the rows that hold 254.
    assert outputs[0]["L2 rising INT8 all 255"] == list(range(11953, 11983))


@pytest.mark.parametrize(
    "quant, rows_of, query_of",
    [
        (qk.NONE, unchanged, unchanged),  # a float index measures its float rows
        (qk.INT8, encode, encode_query),  # an 8-bit index: the encoded rows and the encoded query
    ],
)
def test_l2_on_a_float_build_measures_the_rows_it_serves(quant, rows_of, query_of):
    rng = np.random.default_rng(6)
    corpus = rng.uniform(-1, 1, (300, 8)).astype(np.float32)
    index = make_index(corpus, metric=qk.L2, quant=quant, k=20)
    rows = rows_of(corpus).astype(np.float64)
    for q in list(rng.uniform(-1, 1, (3, 8)).astype(np.float32)) + [corpus[17]]:
        dist = ((rows - query_of(q).astype(np.float64)) ** 2).sum(axis=1)
        got = index.search_exact(q).indices
        np.testing.assert_allclose(dist[got], np.sort(dist)[:20], rtol=1e-5, atol=1e-5)
    assert index.search_exact(corpus[17]).indices[0] == 17


def test_exact_result_fields():
    corpus = np.random.default_rng(7).integers(0, 256, (60, 12), dtype=np.uint8)
    q = np.full(12, 9.0, dtype=np.float32)
    result = make_index(corpus, metric=qk.L2, k=100).search_exact(q)  # k above N
    dist = ((corpus.astype(np.int64) - 9) ** 2).sum(axis=1)
    assert result.indices == list(np.lexsort((np.arange(60), dist)))
    assert (result.k3, result.bound_pairs, result.recall_guarantee) == (60, 60, "exact_global")
    assert (result.k1, result.k2, result.exact_evals, result.pruned_by_bound) == (0, 0, 0, 0)
    assert result.audit_ids == [] and result.audit_threshold == 0.0
    assert result.modulation_gain == 0.0 and result.pruned_by_prefilter == 0


@pytest.mark.parametrize("k", [0, -4])  # zero, and negative acting as zero
def test_exact_with_no_k(k):
    corpus = np.random.default_rng(8).integers(0, 256, (30, 12), dtype=np.uint8)
    result = make_index(corpus, k=k).search_exact(np.ones(12, dtype=np.float32))
    assert result.indices == []
    assert (result.k3, result.bound_pairs, result.recall_guarantee) == (30, 30, "exact_global")


def test_unbuilt_index_searches():
    cfg = qk.Config()
    cfg.dim = 12
    index = qk.KelvaroL2(cfg)
    result = index.search_exact(np.ones(12, dtype=np.float32))
    assert result.indices == [] and result.recall_guarantee == "pool_only"
    assert (result.k3, result.bound_pairs, result.latency_ms) == (0, 0, 0.0)
    assert index.search_batch(np.ones((3, 12), dtype=np.float32), 3, 5) == []


@pytest.mark.parametrize("fields", [{}, {"early_exit": True}, {"metric": qk.L2, "postfilter": False}])
def test_batch_rows_equal_single_searches(fields):
    rng = np.random.default_rng(9)
    corpus = rng.integers(0, 256, (2000, 12), dtype=np.uint8)
    index = make_index(corpus, **fields)
    queries = rng.uniform(0, 255, (23, 12)).astype(np.float32)
    flat = index.search_batch(queries, 23, 10)
    assert len(flat) == 230
    for i in range(23):
        assert flat[10 * i:10 * i + 10] == index.search(queries[i]).indices


def test_batch_rows_are_cut_or_padded():
    rng = np.random.default_rng(10)
    index = make_index(rng.integers(0, 256, (500, 12), dtype=np.uint8), k=4)
    queries = rng.uniform(0, 255, (3, 12)).astype(np.float32)
    singles = [index.search(q).indices for q in queries]
    assert index.search_batch(queries, 3, 6) == sum((s + [-1, -1] for s in singles), [])
    assert index.search_batch(queries, 3, 2) == sum((s[:2] for s in singles), [])
    assert index.search_batch(queries, 3, 0) == []
    assert index.search_batch(queries, 3, -1) == []
    assert index.search_batch(np.zeros((0, 12), dtype=np.float32), 0, 4) == []


def test_batch_row_of_a_query_without_answer_is_all_padding():
    index = make_index(np.random.default_rng(11).integers(0, 256, (50, 12), dtype=np.uint8),
                       k1_min=-1, k1_fraction=0.0)
    assert index.search_batch(np.ones((2, 12), dtype=np.float32), 2, 3) == [-1] * 6


@pytest.mark.parametrize(
    "shape, nq",
    [
        ((5, 12), 4),  # nq differs from the rows
        ((4, 13), 4),  # rows longer than dim
        ((48,), 4),  # flat array
        ((1, 4, 12), 4),  # three dimensions
    ],
)
def test_batch_shape_check(shape, nq):
    index = make_index(np.zeros((10, 12), dtype=np.uint8))
    with pytest.raises(RuntimeError, match=r"^queries must be \(nq, dim\) float32$"):
        index.search_batch(np.zeros(shape, dtype=np.float32), nq, 3)


def test_batch_converts_float64_queries():
    rng = np.random.default_rng(12)
    index = make_index(rng.integers(0, 256, (300, 12), dtype=np.uint8))
    queries = rng.uniform(0, 255, (4, 12))
    assert index.search_batch(queries, 4, 10) == index.search_batch(queries.astype(np.float32), 4, 10)


@pytest.mark.parametrize("query", [np.zeros((1, 12), np.float32), np.zeros(13, np.float32)])
def test_exact_query_check(query):
    index = make_index(np.zeros((10, 12), dtype=np.uint8))
    with pytest.raises(RuntimeError, match="^query must be float32 of length dim$"):
        index.search_exact(query)


def clustered_floats(rng, n, dim, clusters=12):
    """Float rows around a few centres, so that the stage-1 cut keeps a cluster
    and leaves the rest."""
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    rows = centres[rng.integers(0, clusters, n)] + 0.4 * rng.standard_normal((n, dim)).astype(np.float32)
    return rows.astype(np.float32)


def rows_of(kind, rng, n, dim):
    if kind == "bytes":
        return rng.integers(0, 256, (n, dim), dtype=np.uint8)
    if kind == "few bytes":  # three values a coordinate: bounds and scores tie everywhere
        return (rng.integers(0, 3, (n, dim)) * 100).astype(np.uint8)
    return clustered_floats(rng, n, dim)


def expected_rows(index, queries, k):
    """The batch as it must come out: each row the first k ids of search, padded with -1."""
    rows = []
    for q in queries:
        ids = index.search(q).indices[:k]
        rows += ids + [-1] * (k - len(ids))
    return rows


# (corpus kind, n, dim, nq, k of the batch, Config fields): each row a path of
# the staged search, with odd stage dimensions and batches that end part-way
# through a block of queries.
BATCH_CASES = [
    ("floats", 3000, 13, 70, 10, dict(quant=qk.NONE, stage1_dim=5, stage2_dim=9)),  # float bounds, cosine
    ("floats", 3000, 13, 70, 10, dict(quant=qk.NONE, stage1_dim=7, stage2_dim=11, metric=qk.L2)),  # float L2 keys
    ("floats", 9000, 24, 131, 12, dict(quant=qk.NONE, stage1_dim=24, stage2_dim=24)),  # block of eight in the partials
    ("bytes", 3000, 21, 67, 10, dict(stage1_dim=9, stage2_dim=17)),  # 8-bit codes and margins, cosine
    ("bytes", 9000, 31, 65, 10, dict(stage1_dim=25, stage2_dim=31, metric=qk.L2)),  # codes past a block of 16, L2
    ("floats", 3000, 13, 70, 10, dict(quant=qk.NONE, scan_int8=True, stage1_dim=9, stage2_dim=12)),  # float index scanning codes
    ("floats", 3000, 17, 70, 10, dict(quant=qk.NONE, early_exit=True, stage1_dim=5, stage2_dim=9)),  # early exit, cosine
    ("bytes", 3000, 17, 70, 10, dict(early_exit=True, metric=qk.L2, modulation=True, stage1_dim=7, stage2_dim=15)),  # early exit with the blend
    ("bytes", 3000, 17, 70, 7, dict(postfilter=False, modulation=True, stage1_dim=7, stage2_dim=9)),  # pool keys alone, blended
    ("floats", 3000, 13, 70, 10, dict(quant=qk.NONE, stage1_dim=5, stage2_dim=0)),  # no stage 2: the pool is the stage-1 cut
    ("floats", 3000, 13, 9, 10, dict(quant=qk.NONE, normalize_input=False, stage1_dim=5, stage2_dim=9)),  # queries as given
    ("bytes", 600, 12, 70, 10, dict(stage1_dim=6, stage2_dim=10)),  # one chunk of documents
    ("bytes", 500, 12, 20, 10, dict(audit_exhaustive=True, stage1_dim=6, stage2_dim=10)),  # nothing cut, every document scored
    ("few bytes", 4000, 16, 70, 30, dict(metric=qk.L2, k=30, stage1_dim=6, stage2_dim=10)),  # ties at every cut
    ("bytes", 3000, 12, 5, 15, dict(k=10, k1_fraction=0.4, k2_fraction=0.2, stage1_dim=6, stage2_dim=10)),  # larger cuts, rows padded
]


@pytest.mark.parametrize("kind, n, dim, nq, k, fields", BATCH_CASES)
def test_batch_rows_are_the_ids_of_search(kind, n, dim, nq, k, fields):
    rng = np.random.default_rng(n + dim + nq)
    corpus = rows_of(kind, rng, n, dim)
    index = build_index(config_of(dim, **fields), corpus)
    queries = corpus[rng.integers(0, n, nq)].astype(np.float32)
    queries += rng.standard_normal(queries.shape).astype(np.float32) * np.float32(0.3 if kind == "floats" else 20)
    assert index.search_batch(queries, nq, k) == expected_rows(index, queries, k)


def test_batch_rows_when_the_sampled_bracket_misses():
    # The cut samples evenly spaced documents for its bracket; here those are
    # the documents nearest to every query and all the others lie far, so the
    # bracket holds too few documents and the cut is taken from every key.
    rng = np.random.default_rng(31)
    n, dim = 3000, 12
    direction = np.abs(rng.standard_normal(dim)).astype(np.float32) + 1
    corpus = rng.standard_normal((n, dim)).astype(np.float32) - direction
    sample = max(256, n // 16)
    corpus[np.arange(sample) * n // sample] = direction
    index = build_index(config_of(dim, quant=qk.NONE, stage1_dim=5, stage2_dim=9), corpus)
    queries = (direction + 0.01 * rng.standard_normal((20, dim))).astype(np.float32)
    assert index.search_batch(queries, 20, 10) == expected_rows(index, queries, 10)


BATCH_THREAD_SCRIPT = """
import json
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of
rng = np.random.default_rng(14)
n, dim = 9000, 19
centres = rng.standard_normal((10, dim)).astype(np.float32)
floats = (centres[rng.integers(0, 10, n)] + 0.4 * rng.standard_normal((n, dim))).astype(np.float32)
# More queries than a block holds: the second block is short.
queries = (centres[rng.integers(0, 10, 140)] + 0.4 * rng.standard_normal((140, dim))).astype(np.float32)
answers = {}
for metric in (qk.COSINE, qk.L2):
    for quant in (qk.INT8, qk.NONE):
        for early_exit in (False, True):
            cfg = config_of(dim, metric=metric, quant=quant, early_exit=early_exit, stage1_dim=7, stage2_dim=13)
            # An 8-bit index takes float rows only inside the range its encoding keeps.
            scale = np.float32(1) if quant == qk.NONE else np.float32(1 / np.abs(floats).max())
            index = build_index(cfg, floats * scale)
            case = f"{metric.name} {quant.name} early exit {early_exit}"
            answers[case + " batch"] = index.search_batch(queries * scale, len(queries), 10)
            answers[case + " single"] = [index.search(q).indices for q in queries * scale]
print(json.dumps(answers))
"""


def test_batch_answers_are_those_of_search_at_any_thread_count():
    # The blocks of documents and of survivors go to whichever thread is
    # free; each query's row must be its single search, at one thread and
    # at many.
    outputs = outputs_at_thread_counts(BATCH_THREAD_SCRIPT, ["1", "3", "8"])
    assert outputs[0] == outputs[1] == outputs[2]
    for case, batch in outputs[0].items():
        if case.endswith(" batch"):
            singles = outputs[0][case[:-len(" batch")] + " single"]
            assert batch == sum((ids + [-1] * (10 - len(ids)) for ids in singles), []), case


SCAN_PARTS_SCRIPT = """
import json, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of
n, nq = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(n + nq)
dim = 16
centres = rng.standard_normal((6, dim)).astype(np.float32)
floats = (centres[rng.integers(0, 6, n)] + 0.5 * rng.standard_normal((n, dim))).astype(np.float32)
queries = (centres[rng.integers(0, 6, nq)] + 0.5 * rng.standard_normal((nq, dim))).astype(np.float32)
index = build_index(config_of(dim, quant=qk.NONE, stage1_dim=6, stage2_dim=11), floats)
print(json.dumps({"batch": index.search_batch(queries, nq, 10),
                  "single": [index.search(q).indices for q in queries]}))
"""


@pytest.mark.parametrize("n, nq", [
    (5000, 133),   # two chunks: the full block's queries go in four parts, the short block's five in one
    (20000, 70),   # five chunks: one block whose last part ends in a tile of two queries
    (9000, 142),   # a short block of fourteen in three parts, the last of two queries
])
def test_batch_rows_when_the_scan_splits_the_queries(n, nq):
    # With few chunks beside the threads, each chunk is scanned for parts of
    # the block's queries on different threads: every row must still be the
    # query's single search, at one thread (no parts) and at several.
    outputs = outputs_at_thread_counts(SCAN_PARTS_SCRIPT, ["1", "2", "8"], str(n), str(nq))
    assert outputs[0] == outputs[1] == outputs[2]
    expected = sum((ids + [-1] * (10 - len(ids)) for ids in outputs[0]["single"]), [])
    assert outputs[0]["batch"] == expected
