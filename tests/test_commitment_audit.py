"""Commitment search, audited search and the audit JSON text."""
import ast
import json
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

DIM = 16
N_DOCS = 1500


def make_index(corpus, **fields):
    return build_index(config_of(corpus.shape[1], **fields), corpus)


def random_corpus(seed, n=N_DOCS, dim=DIM):
    return byte_rows(seed, n, dim)


def random_query(seed, dim=DIM):
    return np.random.default_rng(seed).uniform(0, 255, size=dim).astype(np.float32)


# (metric, quant, scan_int8): every bound variant of the index.
VARIANTS = [
    (qk.Metric.COSINE, qk.QuantMode.INT8, False),
    (qk.Metric.COSINE, qk.QuantMode.NONE, False),
    (qk.Metric.COSINE, qk.QuantMode.NONE, True),
    (qk.Metric.L2, qk.QuantMode.INT8, False),
    (qk.Metric.L2, qk.QuantMode.NONE, False),
]


@pytest.fixture(scope="module", params=VARIANTS, ids=lambda v: f"{v[0].name}-{v[1].name}-{v[2]}")
def variant_index(request):
    metric, quant, scan_int8 = request.param
    corpus = random_corpus(1)
    index = make_index(corpus, metric=metric, quant=quant, scan_int8=scan_int8,
                       stage1_dim=12, stage2_dim=16)
    return index, metric, quant, corpus


def exact_scores(corpus, query, metric):
    """Exact scores of every byte row in double precision."""
    rows = corpus.astype(np.float64)
    q = np.asarray(query, dtype=np.float64)
    if metric == qk.Metric.L2:
        return ((rows - q) ** 2).sum(axis=1)
    return rows @ q / (np.linalg.norm(rows, axis=1) * np.linalg.norm(q))


def worse(metric, score, threshold):
    """Whether an exact score lies beyond the threshold (outside the answer)."""
    return score > threshold if metric == qk.Metric.L2 else score < threshold


# ---------------------------------------------------------------------------
# The JSON text.

# Five documents of two bytes, no projection stage (stage1_dim 0): every
# stage-1 bound is |v|*|q| plus the variant's margin, the residual norm of a
# document is its whole norm, and the L2 scores are whole numbers. The query
# (3, 4) has norm 5; the two best documents are 0 (distance 0) and 1
# (distance 2); documents 2 (|v| 10) and 3 (|v| 0) lie beyond the threshold 2
# by their bound, document 4 (|v| 5, distance 10) does not.
TINY_CORPUS = np.array([[3, 4], [4, 3], [6, 8], [0, 0], [0, 5]], dtype=np.uint8)
TINY_QUERY = [3.0, 4.0]


def tiny_index(quant):
    return make_index(TINY_CORPUS, metric=qk.Metric.L2, quant=quant, stage1_dim=0,
                      stage2_dim=0, k=2)


def mask_latency(text):
    return re.sub(r'"latency_ms": \d+\.\d{6},', '"latency_ms": <masked>,', text)


@pytest.mark.parametrize(
    "quant, bound_of_2, bound_of_3",
    [
        # 50 + 1e-4 and 0 + 1e-4 in single precision
        (qk.QuantMode.NONE, "50.000099", "0.000100"),
        # 50 + 1e-5 and 0 + 1e-5 in single precision (no margin without codes)
        (qk.QuantMode.INT8, "50.000011", "0.000010"),
    ],
)
def test_json_text_of_a_tiny_index(quant, bound_of_2, bound_of_3):
    expected = (
        "{\n"
        '  "query_id": "kelvaro_audit",\n'
        '  "latency_ms": <masked>,\n'
        '  "bound_violations": 0,\n'
        '  "results": [\n'
        '    {"rank": 1, "doc_id": 0},\n'
        '    {"rank": 2, "doc_id": 1}\n'
        "  ],\n"
        '  "audit_trail": [\n'
        '    {"doc_id": 2, "true_cosine": 25.000000, "upper_bound": ' + bound_of_2 + ', '
        '"threshold": 2.000000, "excluded": true, "stage": "stage1"},\n'
        '    {"doc_id": 3, "true_cosine": 25.000000, "upper_bound": ' + bound_of_3 + ', '
        '"threshold": 2.000000, "excluded": true, "stage": "stage1"},\n'
        '    {"doc_id": 0, "true_cosine": 0.000000, "upper_bound": 0.000000, '
        '"threshold": 2.000000, "excluded": false, "stage": "in_topk"},\n'
        '    {"doc_id": 1, "true_cosine": 2.000000, "upper_bound": 0.000000, '
        '"threshold": 2.000000, "excluded": false, "stage": "in_topk"}\n'
        "  ]\n"
        "}\n"
    )
    text = tiny_index(quant).audit_json(TINY_QUERY)
    assert re.search(r'^  "latency_ms": \d+\.\d{6},$', text, re.M)
    assert mask_latency(text) == expected


def test_json_text_with_the_cap_on_records():
    text = tiny_index(qk.QuantMode.NONE).audit_json(TINY_QUERY, max_audit_records=1)
    trail = text.split('"audit_trail": [\n')[1].splitlines()
    assert [line[:18] for line in trail] == [
        '    {"doc_id": 2, ', '    {"doc_id": 0, ', '    {"doc_id": 1, ', "  ]", "}"]


def test_json_text_of_an_index_never_built():
    cfg = qk.Config()
    cfg.dim = 4
    text = qk.KelvaroL2(cfg).audit_json([0.0] * 4)
    assert text == (
        "{\n"
        '  "query_id": "kelvaro_audit",\n'
        '  "latency_ms": 0.000000,\n'
        '  "bound_violations": 0,\n'
        '  "results": [\n'
        "  ],\n"
        '  "audit_trail": [\n'
        "\n"
        "  ]\n"
        "}\n"
    )


def test_json_text_parses_and_agrees_with_the_audited_search(variant_index):
    index, _, _, _ = variant_index
    query = random_query(5)
    text = index.audit_json(query, max_audit_records=40)
    parsed = json.loads(text)
    assert list(parsed) == ["query_id", "latency_ms", "bound_violations", "results", "audit_trail"]
    assert parsed["bound_violations"] == 0
    audited = index.search_audited(query, max_audit_records=40)
    assert parsed["results"] == [{"rank": r + 1, "doc_id": i} for r, i in enumerate(audited["indices"])]
    assert len(parsed["audit_trail"]) == len(audited["audit"])
    for written, record in zip(parsed["audit_trail"], audited["audit"]):
        assert list(written) == ["doc_id", "true_cosine", "upper_bound", "threshold", "excluded", "stage"]
        assert written["doc_id"] == record["doc_id"]
        assert written["excluded"] == record["excluded"]
        assert written["stage"] == record["stage"]
        for key in ("true_cosine", "upper_bound", "threshold"):
            assert written[key] == float("%f" % record[key])
    # Every number of the text is written with six decimals, never an exponent.
    for number in re.findall(r'"(?:latency_ms|true_cosine|upper_bound|threshold)": ([^,}]*)', text):
        assert re.fullmatch(r"-?\d+\.\d{6}", number)


def strict_json(text):
    """The parsed text; NaN and Infinity, which JSON does not have, are refused."""
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize(
    "query",
    [
        np.full(DIM, 1e38, dtype=np.float32),  # finite, but every score overflows
        np.r_[np.full(DIM // 2, -3e38), np.zeros(DIM // 2)].astype(np.float32),  # half of it near the limit
    ],
    ids=["1e38", "half -3e38"],
)
def test_json_text_writes_numbers_that_are_not_finite_as_null(variant_index, query):
    index, metric, _, _ = variant_index
    parsed = strict_json(index.audit_json(query, max_audit_records=40))
    audited = index.search_audited(query, max_audit_records=40)
    assert len(parsed["audit_trail"]) == len(audited["audit"]) > 0
    written = [(entry[key], record[key])
               for entry, record in zip(parsed["audit_trail"], audited["audit"])
               for key in ("true_cosine", "upper_bound", "threshold")]
    # The squared distances overflow; a cosine query is scaled by a power of
    # two into a range where nothing overflows, so all its numbers are finite.
    assert any(value is None for value, _ in written) == (metric == qk.Metric.L2)
    for value, exact in written:
        assert value == (float("%f" % exact) if math.isfinite(exact) else None)


# Writes the JSON text of one query in the C locale, then again after switching
# the whole process to the first of the given locales whose decimal separator
# is a comma; prints None when there is none.
UNDER_A_COMMA_LOCALE = """
import locale, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of
index = build_index(config_of(16, metric=qk.Metric.L2, stage1_dim=12, stage2_dim=16),
                    byte_rows(1, 300, 16))
query = np.random.default_rng(5).uniform(0, 255, 16).astype(np.float32)
in_c_locale = index.audit_json(query, max_audit_records=40)
for name in sys.argv[1:]:
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        continue
    if locale.localeconv()["decimal_point"] == ",":
        print(repr((name, in_c_locale, index.audit_json(query, max_audit_records=40))))
        break
else:
    print(repr(None))
"""


@pytest.fixture(scope="module")
def comma_locales(tmp_path_factory):
    """(environment, locale names to try): de_DE.UTF-8 compiled into a
    temporary folder when localedef and its sources are at hand, else the
    locales the system has."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, os.environ.get("PYTHONPATH", "")]))
    folder = tmp_path_factory.mktemp("locales")
    localedef = shutil.which("localedef")
    if localedef is not None:
        subprocess.run([localedef, "-c", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                       capture_output=True)
        if (folder / "de_DE.UTF-8" / "LC_NUMERIC").exists():
            return dict(env, LOCPATH=str(folder)), ["de_DE.UTF-8"]
    names = ["de_DE.UTF-8"]
    if shutil.which("locale") is not None:
        listed = subprocess.run(["locale", "-a"], capture_output=True, text=True)
        names += listed.stdout.split() if listed.returncode == 0 else []
    return env, names


def test_json_numbers_keep_their_point_under_a_comma_locale(comma_locales):
    env, names = comma_locales
    child = subprocess.run([sys.executable, "-c", UNDER_A_COMMA_LOCALE, *names], env=env,
                           capture_output=True, text=True, timeout=120, check=True)
    found = ast.literal_eval(child.stdout.strip().splitlines()[-1])
    if found is None:
        pytest.skip("no locale with a comma as decimal separator can be set")
    _, in_c_locale, in_comma_locale = found
    assert re.search(r'"true_cosine": \d+\.\d{6},', in_comma_locale)
    assert mask_latency(in_comma_locale) == mask_latency(in_c_locale)
    strict_json(in_comma_locale)


# ---------------------------------------------------------------------------
# Audited search.

AUDIT_KEYS = ["indices", "latency_ms", "bound_violations", "bound_pairs", "audit_candidates",
              "audit_excluded", "audit"]
RECORD_KEYS = ["doc_id", "true_cosine", "projected_cosine", "residual_norm", "upper_bound",
               "threshold", "excluded", "stage"]


def test_audited_records_follow_the_search(variant_index):
    index, metric, quant, _ = variant_index
    query = random_query(6)
    staged = index.search(query)
    audited = index.search_audited(query, max_audit_records=10**9)
    assert list(audited) == AUDIT_KEYS
    assert audited["indices"] == staged.indices
    assert audited["bound_pairs"] == N_DOCS and audited["bound_violations"] == 0
    assert audited["audit_candidates"] == N_DOCS
    assert audited["audit_excluded"] == len(staged.audit_ids) == staged.pruned_by_bound > 0
    records = audited["audit"]
    assert all(list(r) == RECORD_KEYS for r in records)
    excluded, returned = records[:len(staged.audit_ids)], records[len(staged.audit_ids):]
    assert [r["doc_id"] for r in excluded] == staged.audit_ids
    assert [r["doc_id"] for r in returned] == staged.indices
    assert all(r["excluded"] and r["stage"] == "stage1" for r in excluded)
    assert all(not r["excluded"] and r["stage"] == "in_topk" for r in returned)
    assert all(r["threshold"] == staged.audit_threshold for r in records)
    assert [r["upper_bound"] for r in excluded] == staged.audit_ubs
    assert [r["residual_norm"] for r in excluded] == staged.audit_residuals
    assert all(r["projected_cosine"] == r["residual_norm"] == r["upper_bound"] == 0.0
               for r in returned)
    # The answer is ordered by exact score, the best first.
    returned_scores = [r["true_cosine"] for r in returned]
    assert returned_scores == sorted(returned_scores, reverse=metric != qk.Metric.L2)
    assert returned_scores[-1] == pytest.approx(staged.audit_threshold, abs=0)


def test_audited_records_are_sound(variant_index):
    index, metric, quant, _ = variant_index
    audited = index.search_audited(random_query(7), max_audit_records=10**9)
    excluded = [r for r in audited["audit"] if r["excluded"]]
    assert excluded
    # The bound excludes only documents whose exact score is worse than the threshold.
    assert all(worse(metric, r["true_cosine"], r["threshold"]) for r in excluded)
    short_by = 1e-4 if quant == qk.QuantMode.NONE else 0.0
    for r in excluded:
        assert r["projected_cosine"] + r["residual_norm"] + short_by == pytest.approx(
            r["upper_bound"], abs=1e-9)


@pytest.mark.parametrize(
    "max_records, expected_excluded_records",
    [
        (0, 0),  # no excluded record, only the answer
        (-1, 0),  # a negative cap counts as 0
        (-(2**40), 0),  # a 64-bit negative cap
        (3, 3),  # the first three excluded documents, in id order
        (2**62, None),  # a cap above the count: every excluded document
    ],
)
def test_audited_cap_on_excluded_records(variant_index, max_records, expected_excluded_records):
    index, _, _, _ = variant_index
    query = random_query(8)
    staged = index.search(query)
    audited = index.search_audited(query, max_audit_records=max_records)
    if expected_excluded_records is None:
        expected_excluded_records = len(staged.audit_ids)
    assert audited["audit_excluded"] == len(staged.audit_ids)
    ids = [r["doc_id"] for r in audited["audit"]]
    assert ids == staged.audit_ids[:expected_excluded_records] + staged.indices


def test_audited_search_ignores_its_k():
    index = make_index(random_corpus(2), stage1_dim=12, stage2_dim=16)
    query = random_query(9)

    def without_latency(result):
        return {key: value for key, value in result.items() if key != "latency_ms"}

    reference = without_latency(index.search_audited(query))
    assert len(reference["indices"]) == 10
    for k in (1, 3, 2**40, -5):
        assert without_latency(index.search_audited(query, k=k)) == reference
        assert mask_latency(index.audit_json(query, k)) == mask_latency(index.audit_json(query))


def test_audited_search_under_l2_scores_squared_distances():
    corpus = random_corpus(3)
    index = make_index(corpus, metric=qk.Metric.L2, stage1_dim=12, stage2_dim=16)
    query = random_query(10)
    for record in index.search_audited(query, max_audit_records=20)["audit"]:
        row = corpus[record["doc_id"]].astype(np.float64)
        assert record["true_cosine"] == pytest.approx(float(((row - query) ** 2).sum()), rel=1e-5)


def test_audited_search_on_an_index_never_built():
    cfg = qk.Config()
    cfg.dim = 4
    audited = qk.KelvaroL2(cfg).search_audited([1.0, 2.0, 3.0, 4.0])
    assert audited == {"indices": [], "latency_ms": 0.0, "bound_violations": 0, "bound_pairs": 0,
                       "audit_candidates": 0, "audit_excluded": 0, "audit": []}


# ---------------------------------------------------------------------------
# Commitment search.

COMMITMENT_KEYS = ["indices", "bound_pairs", "bound_violations", "latency_ms",
                   "total_excluded_count", "global_threshold", "recall_guarantee",
                   "sampled_records"]


def test_commitment_follows_the_search(variant_index):
    index, metric, _, _ = variant_index
    query = random_query(11)
    staged = index.search(query)
    commitment = index.search_with_commitment(query)
    assert list(commitment) == COMMITMENT_KEYS
    assert commitment["indices"] == staged.indices
    assert commitment["bound_pairs"] == N_DOCS and commitment["bound_violations"] == 0
    assert commitment["recall_guarantee"] == staged.recall_guarantee
    # With the Config's k the threshold and the exclusions are the search's own.
    assert commitment["global_threshold"] == staged.audit_threshold
    assert commitment["total_excluded_count"] == staged.pruned_by_bound > 0
    samples = commitment["sampled_records"]
    assert len(samples) == min(50, staged.pruned_by_bound)
    bound_of = dict(zip(staged.audit_ids, staged.audit_ubs))
    for sample in samples:
        assert list(sample) == ["doc_id", "upper_bound", "excluded"]
        assert sample["excluded"] is True
        assert sample["upper_bound"] == bound_of[sample["doc_id"]]


def test_commitment_samples_are_sound(variant_index):
    index, metric, _, corpus = variant_index
    query = random_query(12)
    exact = exact_scores(corpus, query, metric)
    for k in (4, 10):
        commitment = index.search_with_commitment(query, k=k, max_sample=200)
        threshold = commitment["global_threshold"]
        assert commitment["sampled_records"]
        for sample in commitment["sampled_records"]:
            assert worse(metric, exact[sample["doc_id"]], threshold)


def test_commitment_is_deterministic():
    corpus = random_corpus(4)
    first = make_index(corpus, stage1_dim=12, stage2_dim=16)
    second = make_index(corpus.copy(), stage1_dim=12, stage2_dim=16)
    query = random_query(13)

    def samples(index):
        return index.search_with_commitment(query, max_sample=30)["sampled_records"]

    reference = samples(first)
    assert len(reference) == 30
    assert samples(first) == reference
    assert samples(second) == reference
    # The sample depends on the query.
    assert samples(first) != first.search_with_commitment(random_query(14), max_sample=30)[
        "sampled_records"]


@pytest.mark.parametrize("cap", [4, 5, 64])
def test_commitment_always_samples_the_first_four_excluded(variant_index, cap):
    index, _, _, _ = variant_index
    query = random_query(15)
    first_excluded = index.search(query).audit_ids[:4]
    samples = index.search_with_commitment(query, max_sample=cap)["sampled_records"]
    assert [s["doc_id"] for s in samples[:4]] == first_excluded


@pytest.mark.parametrize("max_sample", [0, -1, -(2**40)])
def test_commitment_without_samples_still_counts(variant_index, max_sample):
    index, _, _, _ = variant_index
    query = random_query(16)
    commitment = index.search_with_commitment(query, max_sample=max_sample)
    assert commitment["sampled_records"] == []
    assert commitment["total_excluded_count"] == index.search(query).pruned_by_bound > 0


def test_commitment_with_a_huge_cap_samples_every_excluded_document():
    index = make_index(random_corpus(5), stage1_dim=12, stage2_dim=16)
    query = random_query(17)
    commitment = index.search_with_commitment(query, max_sample=2**62)
    assert len(commitment["sampled_records"]) >= commitment["total_excluded_count"] > 0


@pytest.mark.parametrize(
    "k, rank",
    [
        (3, 3),  # a smaller positive k moves the threshold to that rank
        (1, 1),  # the best result
        (9, 9),  # just below the Config's k
        (10, 10),  # equal to the Config's k: the Config's k
        (11, 10),  # above it: the Config's k
        (2**40, 10),  # a 64-bit k above it
        (0, 10),  # 0: the Config's k
        (-3, 10),  # negative: the Config's k
    ],
)
def test_commitment_rank_of_the_threshold(k, rank):
    index = make_index(random_corpus(6), stage1_dim=12, stage2_dim=16)
    query = random_query(18)
    audited = index.search_audited(query)
    in_topk = [r["true_cosine"] for r in audited["audit"] if not r["excluded"]]
    assert len(in_topk) == 10
    commitment = index.search_with_commitment(query, k=k)
    assert commitment["global_threshold"] == float(np.float32(in_topk[rank - 1]))
    assert commitment["indices"] == audited["indices"]


def test_commitment_when_the_search_returns_fewer_than_k():
    index = make_index(random_corpus(7, n=6), k=10, stage1_dim=4, stage2_dim=8)
    commitment = index.search_with_commitment(random_query(19), max_sample=50)
    assert len(commitment["indices"]) == 6
    assert commitment["total_excluded_count"] == 0
    assert commitment["global_threshold"] == 0.0
    assert commitment["sampled_records"] == []
    # A k that the answer can serve restores the threshold.
    assert index.search_with_commitment(random_query(19), k=6)["global_threshold"] != 0.0


def test_commitment_on_an_index_never_built():
    cfg = qk.Config()
    cfg.dim = 4
    assert qk.KelvaroL2(cfg).search_with_commitment([1.0] * 4) == {
        "indices": [], "bound_pairs": 0, "bound_violations": 0, "latency_ms": 0.0,
        "total_excluded_count": 0, "global_threshold": 0.0, "recall_guarantee": "pool_only",
        "sampled_records": []}


def reference_sample(seed, query, ids, ubs, lbs, threshold, cap):
    """The sample of an L2 commitment, from the search's own exclusion lists."""
    h = seed & 0xFFFFFFFF
    for bits in np.asarray(query, dtype=np.float32)[:16].view(np.uint32):
        h ^= ((h << 6) + (h >> 2) + 0x9E3779B9 + int(bits)) & 0xFFFFFFFF
    draws = iter(np.random.RandomState(h).randint(0, 2**32, size=len(ids), dtype=np.uint32))
    t = np.float32(threshold)
    margin = (np.float32(abs(t)) + np.float32(1)) * np.float32(0.01)
    samples = []
    for doc, ub, lb in zip(ids, ubs, lbs):
        if len(samples) < cap and (np.float32(lb) - t < margin or len(samples) <= 3):
            samples.append((doc, ub))
    first_pass = len(samples)
    if first_pass < min(len(ids), cap):
        reservoir = []
        for seen, (doc, ub) in enumerate(zip(ids, ubs), start=1):
            if len(reservoir) < cap:
                reservoir.append((doc, ub))
            else:
                x = int(next(draws))
                if x % seen < cap:
                    reservoir[x % cap] = (doc, ub)
        samples += reservoir[:cap - len(samples)]
    return samples, first_pass


def test_commitment_sample_is_the_seeded_reservoir():
    corpus = random_corpus(8, n=3000)
    index = make_index(corpus, metric=qk.Metric.L2, seed=1234, stage1_dim=12, stage2_dim=16)
    query = random_query(20)
    staged = index.search(query)
    cap = 24
    expected, first_pass = reference_sample(1234, query, staged.audit_ids, staged.audit_ubs,
                                            staged.audit_l2_lbs, staged.audit_threshold, cap)
    # The case exercises both passes: a few near-threshold documents, then the reservoir.
    assert 4 <= first_pass < cap < len(staged.audit_ids)
    samples = index.search_with_commitment(query, max_sample=cap)["sampled_records"]
    assert [(s["doc_id"], s["upper_bound"]) for s in samples] == expected


def counting_case(case):
    """An index and queries of one configuration whose bounds need care."""
    rng = np.random.default_rng(31)
    if case == "l2_query_is_a_document":
        corpus = rng.integers(0, 256, (1000, 128), dtype=np.uint8)
        queries = corpus[:40].astype(np.float32)
        fields = dict(metric=qk.Metric.L2, quant=qk.QuantMode.NONE, k=1)
    elif case == "cosine_of_rows_as_given":
        corpus = rng.uniform(-1, 1, (2000, 8)).astype(np.float32)
        corpus *= rng.uniform(0.01, 1, (2000, 1)).astype(np.float32)
        queries = rng.uniform(-1, 1, (20, 8)).astype(np.float32)
        fields = dict(metric=qk.Metric.COSINE, normalize_input=False, quant=qk.QuantMode.NONE)
    elif case == "l2_of_float_rows":
        corpus = rng.uniform(-1, 1, (2000, 8)).astype(np.float32)
        encoded = np.clip(np.trunc((corpus + np.float32(1)) * np.float32(127.5)), 0, 255)
        queries = (encoded[:20] + rng.standard_normal((20, 8))).astype(np.float32)
        fields = dict(metric=qk.Metric.L2, quant=qk.QuantMode.NONE)
    else:  # codes past the calibration sample clamp
        early = rng.integers(0, 8, (100_000, 4))
        early[:, 0] = rng.integers(200, 256, 100_000)
        late = rng.integers(0, 8, (300, 4))
        late[:, 1] = rng.integers(200, 256, 300)
        corpus = np.concatenate([early, late]).astype(np.uint8)
        queries = corpus[100_000:100_005].astype(np.float32)
        fields = dict(metric=qk.Metric.L2, quant=qk.QuantMode.INT8, stage1_dim=2, stage2_dim=0)
    return config_of(corpus.shape[1], **{"k": 5, **fields}), corpus, queries


@pytest.mark.parametrize(
    "case",
    [
        "l2_query_is_a_document",  # a tight L2 bound within the rounding of its terms
        "cosine_of_rows_as_given",  # inner-product bounds against a similarity
        "l2_of_float_rows",  # bounds of float rows, distances to their encoding
        "codes_clamped",  # 8-bit codes beyond the calibrated range
    ],
)
def test_commitment_counts_what_the_search_excludes(case):
    cfg, corpus, queries = counting_case(case)

    def built(k):
        cfg.k = k
        return build_index(cfg, corpus)

    rank = min(3, cfg.k)
    index, ranked = built(cfg.k), built(rank)
    for q in queries:
        # The Config's k, and a lower k against an index whose Config has it.
        for k, searched in ((0, index), (rank, ranked)):
            staged = searched.search(q)
            commitment = index.search_with_commitment(q, k=k, max_sample=64)
            assert commitment["global_threshold"] == staged.audit_threshold
            assert commitment["total_excluded_count"] == staged.pruned_by_bound
            assert {s["doc_id"] for s in commitment["sampled_records"]} <= set(staged.audit_ids)


# ---------------------------------------------------------------------------
# Arguments at the boundary.

METHODS = ["search_audited", "audit_json", "search_with_commitment"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "query",
    [
        np.zeros((1, DIM), dtype=np.float32),  # two dimensions
        np.zeros(DIM + 1, dtype=np.float32),  # one value too many
        np.zeros(DIM - 1, dtype=np.float32),  # one value too few
    ],
    ids=["2d", "long", "short"],
)
def test_query_check(method, query):
    index = make_index(random_corpus(9, n=50), stage1_dim=4, stage2_dim=8)
    with pytest.raises(RuntimeError, match="^query must be float32 of length dim$"):
        getattr(index, method)(query)


@pytest.mark.parametrize("method", METHODS)
def test_query_is_cast_to_float32(method):
    index = make_index(random_corpus(10, n=200), stage1_dim=4, stage2_dim=8)
    query = random_query(21)
    as_list = getattr(index, method)(query.astype(np.float64).tolist())
    as_array = getattr(index, method)(query)
    if method == "audit_json":
        assert mask_latency(as_list) == mask_latency(as_array)
    else:
        as_list.pop("latency_ms")
        as_array.pop("latency_ms")
        assert as_list == as_array


@pytest.mark.parametrize(
    "method, arguments",
    [
        ("search_audited", {"k": 1.5}),  # a float for an integer
        ("audit_json", {"max_audit_records": 2**63}),  # beyond 64 bits
        ("search_with_commitment", {"max_sample": "5"}),  # not a number
    ],
)
def test_integer_arguments_are_typed(method, arguments):
    index = make_index(random_corpus(11, n=50), stage1_dim=4, stage2_dim=8)
    with pytest.raises(TypeError):
        getattr(index, method)(random_query(22), **arguments)


@pytest.mark.parametrize("method", METHODS)
def test_an_index_loaded_without_its_corpus_is_refused(method, tmp_path):
    corpus = random_corpus(12, n=100)
    saved = make_index(corpus, stage1_dim=4, stage2_dim=8)
    path = str(tmp_path / "index.qk")
    assert saved.save_index(path)
    cfg = qk.Config()
    cfg.dim = DIM
    loaded = qk.KelvaroL2(cfg)
    assert loaded.load_index(path)
    with pytest.raises(RuntimeError, match="holds no corpus"):
        getattr(loaded, method)(random_query(23))
