"""Building an index: bases, norms, residuals, the build methods and the kept corpus."""
import gc
import json
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import config_of, outputs_at_thread_counts

f32 = np.float32


def make_config(dim=8, s1=3, s2=4, **fields):
    return config_of(dim, stage1_dim=s1, stage2_dim=s2, **fields)


def built_from_bytes(cfg, rows):
    index = qk.KelvaroL2(cfg)
    assert index.build_numpy(np.asarray(rows, dtype=np.uint8)) == len(rows)
    return index


# ---------------------------------------------------------------------------
# An independent re-computation of the random basis: NumPy's legacy MT19937
# (seeded as init_genrand), the single-precision polar method and modified
# Gram-Schmidt. A fused multiply-add is emulated in float64 and rounded once.


def fma32(a, b, c):
    return f32(np.float64(a) * np.float64(b) + np.float64(c))


def polar_normals(seed, count):
    draws = iter(np.random.RandomState(seed).randint(0, 2**32, size=4 * count + 64, dtype=np.uint32))

    def uniform():
        u = f32(np.float64(next(draws))) * f32(2.0**-32)
        return u if u < f32(1) else f32(1 - 2.0**-24)

    out = []
    while len(out) < count:
        x = f32(2) * uniform() - f32(1)
        y = f32(2) * uniform() - f32(1)
        r2 = fma32(x, x, y * y)
        if r2 > f32(1) or r2 == f32(0):
            continue
        t = f32(np.log(np.float64(r2))) * f32(-2)
        m = np.sqrt(t / r2)
        out += [y * m, x * m]
    return out[:count]


def ordered_sum_of_products(a, b):
    s = f32(0)
    for x, y in zip(a, b):
        s = s + x * y
    return s


def reference_random_basis(s, dim, seed):
    gen_seed = (s + seed) % 2**32
    rows = np.array(polar_normals(gen_seed, s * dim), dtype=np.float32).reshape(s, dim)
    for r in range(s):
        for p in range(r):
            d = ordered_sum_of_products(rows[r], rows[p])
            rows[r] = [fma32(-d, rows[p][j], rows[r][j]) for j in range(dim)]
        norm = np.sqrt(ordered_sum_of_products(rows[r], rows[r]))
        if norm > f32(1e-10):
            rows[r] = rows[r] / norm
    return rows


@pytest.mark.parametrize(
    "dim, s1, s2, seed",
    [
        (10, 3, 4, 42),  # blocks of 8 plus a tail in every row
        (5, 2, 3, 7),  # a dimension below 8
        (3, 2, 5, 42),  # stage 2 above dim: rows past dim are left-over residues
        (6, 1, 2, 2147483647),  # s + seed wraps: generator seeded with 2147483648
        (4, 2, 3, -50),  # negative seed wraps to a large unsigned value
    ],
)
def test_random_bases_equal_an_independent_reference(dim, s1, s2, seed):
    index = built_from_bytes(make_config(dim, s1, s2, seed=seed), np.zeros((1, dim)))
    np.testing.assert_array_equal(index.basis1(), reference_random_basis(s1, dim, seed))
    np.testing.assert_array_equal(index.basis2(), reference_random_basis(s2, dim, seed))


@pytest.mark.parametrize("basis", [qk.RANDOM, qk.PCA_CORPUS])
def test_same_config_same_bases_and_seed_plus_one_changes_both(basis):
    rows = np.random.default_rng(1).integers(0, 256, size=(300, 16), dtype=np.uint8)
    first = built_from_bytes(make_config(16, 4, 6, basis=basis), rows)
    again = built_from_bytes(make_config(16, 4, 6, basis=basis), rows)
    moved = built_from_bytes(make_config(16, 4, 6, basis=basis, seed=43), rows)
    for name in ("basis1", "basis2", "residuals1", "residuals2"):
        np.testing.assert_array_equal(getattr(first, name)(), getattr(again, name)())
    assert not np.array_equal(first.basis1(), moved.basis1())
    assert not np.array_equal(first.basis2(), moved.basis2())


def test_principal_directions_follow_the_corpus():
    rng = np.random.default_rng(2)
    rows = np.full((400, 8), 128.0)
    rows[:, 5] += rng.normal(0, 40, 400)
    cfg = make_config(8, 1, 2, basis=qk.PCA_CORPUS, normalize_input=False)
    index = built_from_bytes(cfg, np.clip(rows, 0, 255))
    # Without centring the leading direction is the mean direction; the
    # second captures the spread along coordinate 5.
    p1 = index.basis1()[0]
    assert abs(abs(p1 @ np.full(8, 8**-0.5)) - 1) < 0.01
    b2 = index.basis2()
    np.testing.assert_allclose(b2 @ b2.T, np.eye(2), atol=1e-5)


# ---------------------------------------------------------------------------
# Norms. With stage1_dim 0 nothing is projected and the stage-1 residual is
# exactly the effective norm, which makes it visible.


@pytest.mark.parametrize(
    "metric, normalize, row, expected",
    [
        (qk.L2, True, [3, 4], 5.0),  # L2 never normalises: the norm of the bytes
        (qk.COSINE, True, [3, 4], 1.0),  # the default rule: unit rows
        (qk.COSINE, False, [3, 4], 5.0),  # cosine without normalisation keeps the norm
        (qk.COSINE, True, [0, 0], 1.0),  # an all-zero row under normalisation: norm 1
        (qk.L2, True, [0, 0], 0.0),  # an all-zero row otherwise: norm 0
    ],
)
def test_effective_norm(metric, normalize, row, expected):
    cfg = make_config(2, 0, 0, metric=metric, normalize_input=normalize)
    index = built_from_bytes(cfg, [row])
    assert index.residuals1().tolist() == [expected]


def test_all_zero_row_keeps_residual_one_in_both_stages():
    index = built_from_bytes(make_config(8, 3, 4), np.zeros((2, 8)))
    assert index.residuals1().tolist() == [1.0, 1.0]
    assert index.residuals2().tolist() == [1.0, 1.0]


def reference_residuals(rows, basis, normalise):
    x = np.asarray(rows, dtype=np.float64)
    norms = np.linalg.norm(x, axis=1)
    if normalise:
        x = x / np.where(norms > 0, norms, 1)[:, None]
        norms = np.ones(len(x))
    p = x @ basis.astype(np.float64).T
    return np.sqrt(np.maximum(norms**2 - (p**2).sum(axis=1), 0))


@pytest.mark.parametrize(
    "fields",
    [
        {},  # default: cosine, normalised, INT8
        {"metric": qk.L2},  # raw byte norms
        {"quant": qk.NONE, "scan_int8": True},  # floats and codes kept
        {"basis": qk.PCA_CORPUS, "quant": qk.NONE},  # rows through the float copy
    ],
)
def test_residuals_match_a_recomputation_and_are_never_nan(fields):
    rows = np.random.default_rng(3).integers(0, 256, size=(500, 32), dtype=np.uint8)
    index = built_from_bytes(make_config(32, 8, 32, **fields), rows)
    normalise = fields.get("metric", qk.COSINE) == qk.COSINE
    scale = 1.0 if normalise else np.linalg.norm(rows.astype(float), axis=1)
    for got, basis in ((index.residuals1(), index.basis1()), (index.residuals2(), index.basis2())):
        assert got.dtype == np.float32 and got.shape == (500,)
        assert np.all(np.isfinite(got)) and np.all(got >= 0)
        expected = reference_residuals(rows, basis, normalise)
        np.testing.assert_allclose(got / scale, expected / scale, atol=2e-3)
    # Stage 2 spans every dimension: its residuals are rounding noise or 0.
    assert np.all(index.residuals2() / scale <= 2e-3)


def test_rows_in_the_span_of_the_first_basis_have_zero_residual_not_nan():
    cfg = make_config(16, 4, 6, quant=qk.NONE)
    basis = built_from_bytes(cfg, np.zeros((1, 16))).basis1()
    index = qk.KelvaroL2(cfg)
    index.build_float32(np.vstack([basis, -basis]))
    got = index.residuals1()
    assert np.all(np.isfinite(got)) and np.all(got < 1e-3)


def test_residuals_of_rows_anywhere_in_a_large_corpus_equal_those_built_alone():
    rows = np.random.default_rng(4).integers(0, 256, size=(500_003, 4), dtype=np.uint8)
    cfg = make_config(4, 2, 3)
    index = built_from_bytes(cfg, rows)
    pick = [0, 1, 499_999, 500_000, 500_002]
    alone = built_from_bytes(cfg, rows[pick])
    np.testing.assert_array_equal(index.residuals1()[pick], alone.residuals1())
    np.testing.assert_array_equal(index.residuals2()[pick], alone.residuals2())


# ---------------------------------------------------------------------------
# build_float32 keeps the caller's floats and their byte encoding. With a
# one-dimensional corpus and no projection, the L2 residual is the row's norm:
# the encoded byte under INT8, |x| under NONE.

ENCODING = [
    (-1.0, 0),
    (-0.5, 63),
    (0.0, 127),  # 127.5 truncated
    (0.5, 191),
    (0.999, 254),
    (1.0, 255),
    (-0.996, 0),  # 0.51 truncated
]


def test_build_float32_indexes_the_encoding_under_int8():
    values = np.array([[x] for x, _ in ENCODING], dtype=np.float32)
    index = qk.KelvaroL2(make_config(1, 0, 0, metric=qk.L2))
    assert index.build_float32(values) == len(ENCODING)
    assert index.residuals1().tolist() == [float(code) for _, code in ENCODING]


@pytest.mark.parametrize(
    "value",
    [
        1.5,  # would encode above 255
        -1.5,  # would encode below 0
        float(np.nextafter(np.float32(1), np.float32(2))),  # the first float above 1
        float(np.nextafter(np.float32(-1), np.float32(-2))),  # the first float below -1
        1e30,  # far outside
    ],
)
def test_an_int8_float_build_refuses_values_the_encoding_clamps(value):
    rows = np.zeros((5, 3), dtype=np.float32)
    rows[3, 1] = value
    rows[4, 0] = value
    index = qk.KelvaroL2(make_config(3, 2, 0))
    index.build_float32(np.full((2, 3), 0.5, dtype=np.float32))
    with pytest.raises(ValueError, match=r"corpus row 3 holds a value outside \[-1, 1\]"):
        index.build_float32(rows)
    # Refused before anything changed: the earlier corpus is still searched.
    assert index.num_vectors() == 2
    assert index.search_exact(np.full(3, 0.5, dtype=np.float32)).indices == [0, 1]
    # Under NONE the float rows are what is searched: nothing is clamped.
    none = qk.KelvaroL2(make_config(3, 2, 0, quant=qk.NONE))
    assert none.build_float32(rows) == 5


def test_build_float32_projects_the_caller_floats_under_none():
    values = np.array([[-0.75], [0.25], [2.5]], dtype=np.float32)
    index = qk.KelvaroL2(make_config(1, 0, 0, metric=qk.L2, quant=qk.NONE))
    index.build_float32(values)
    assert index.residuals1().tolist() == [0.75, 0.25, 2.5]


# ---------------------------------------------------------------------------
# Rebuilds read only the corpus they are given.


@pytest.mark.parametrize(
    "fields",
    [
        {},  # random bases, INT8
        {"basis": qk.PCA_CORPUS, "quant": qk.NONE},  # a float copy from the first corpus must go
    ],
)
def test_rebuild_equals_a_fresh_build(fields):
    rng = np.random.default_rng(5)
    rows = rng.integers(0, 256, size=(200, 16), dtype=np.uint8)
    cfg = make_config(16, 4, 6, **fields)
    fresh = built_from_bytes(cfg, rows)
    rebuilt = qk.KelvaroL2(cfg)
    rebuilt.build_float32(rng.uniform(-1, 1, size=(300, 16)).astype(np.float32))
    rebuilt.build_numpy(rng.integers(0, 256, size=(50, 16), dtype=np.uint8))
    rebuilt.build(rows.tobytes(), 200, 16)
    assert rebuilt.num_vectors() == 200
    for name in ("basis1", "basis2", "residuals1", "residuals2"):
        np.testing.assert_array_equal(getattr(rebuilt, name)(), getattr(fresh, name)())


def test_build_float32_twice_with_different_counts():
    rng = np.random.default_rng(6)
    first = rng.uniform(-1, 1, size=(40, 8)).astype(np.float32)
    second = rng.uniform(-1, 1, size=(25, 8)).astype(np.float32)
    cfg = make_config(8, 2, 3, basis=qk.PCA_CORPUS, quant=qk.NONE)
    index = qk.KelvaroL2(cfg)
    index.build_float32(first)
    assert index.build_float32(second) == 25
    fresh = qk.KelvaroL2(cfg)
    fresh.build_float32(second)
    assert index.num_vectors() == 25
    for name in ("basis1", "basis2", "residuals1", "residuals2"):
        np.testing.assert_array_equal(getattr(index, name)(), getattr(fresh, name)())


def test_empty_corpus():
    index = qk.KelvaroL2(make_config(8, 3, 4, basis=qk.PCA_CORPUS))
    assert index.build_numpy(np.zeros((0, 8), dtype=np.uint8)) == 0
    assert index.built() and index.num_vectors() == 0
    assert index.build_seconds() >= 0.0
    assert index.residuals1().shape == (0,) and index.residuals2().shape == (0,)
    # The principal directions of no rows fall back to the random basis.
    random = qk.KelvaroL2(make_config(8, 3, 4))
    random.build(b"", 0, 8)
    np.testing.assert_array_equal(index.basis1(), random.basis1())


# ---------------------------------------------------------------------------
# The build's passes run in parallel blocks of rows; no table may depend on
# how the rows were shared out. Each thread count runs in its own child, as
# OpenMP reads OMP_NUM_THREADS once per process.

THREAD_TABLES_SCRIPT = """
import hashlib, json, os, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of

folder = sys.argv[1]
rng = np.random.default_rng(17)
# Rows enough for every pass to be shared out among the threads in blocks.
rows = rng.integers(0, 256, size=(5000, 20), dtype=np.uint8)
floats = rng.uniform(-1, 1, size=(5000, 20)).astype(np.float32)
cases = [
    ({}, rows),  # default: cosine, normalised, INT8 codes
    ({"metric": qk.L2}, rows),  # raw norms, codes of unnormalised rows
    ({"quant": qk.NONE, "scan_int8": True}, floats),  # float rows, floats and codes kept
    ({"quant": qk.NONE, "metric": qk.L2, "normalize_input": False}, floats),  # float norms kept
    ({"basis": qk.PCA_CORPUS, "quant": qk.NONE}, rows),  # the widened float copy
    ({"basis": qk.PCA_CORPUS, "metric": qk.L2}, floats),  # codes of the encoded floats
]
digests = []
for number, (fields, corpus) in enumerate(cases):
    index = build_index(config_of(20, stage1_dim=12, stage2_dim=20, **fields), corpus)
    path = os.path.join(folder, f"{number}.qk")
    assert index.save_index(path)
    digest = hashlib.sha256(open(path, "rb").read())
    for name in ("basis1", "basis2", "residuals1", "residuals2"):
        digest.update(getattr(index, name)().tobytes())
    digests.append(digest.hexdigest())
print(json.dumps(digests))
"""


def test_tables_do_not_depend_on_the_number_of_threads(tmp_path):
    digests = []
    for threads in ("1", "8"):
        folder = tmp_path / threads
        folder.mkdir()
        digests += outputs_at_thread_counts(THREAD_TABLES_SCRIPT, [threads], str(folder))
    assert digests[0] == digests[1]
    assert len(set(digests[0])) == len(digests[0])


@pytest.mark.parametrize(
    "fields",
    [
        {"quant": qk.NONE},  # cosine, normalised byte rows
        {"quant": qk.NONE, "scan_int8": True},  # scales calibrated again on the same rows
        {"quant": qk.NONE, "basis": qk.PCA_CORPUS},  # rows from the widened float copy
    ],
)
def test_installing_the_held_bases_changes_no_table(tmp_path, fields):
    # Installing bases projects each row alone, the build projects blocks of
    # rows at once: both must give every projection, scale and residual bit
    # for bit. (Rows are normalised, so both take 1 as the squared norm that
    # the residuals start from.)
    rows = np.random.default_rng(19).integers(0, 256, size=(3000, 20), dtype=np.uint8)
    index = built_from_bytes(make_config(20, 12, 20, **fields), rows)
    before, after = tmp_path / "built.qk", tmp_path / "installed.qk"
    assert index.save_index(str(before))
    index.set_basis(index.basis1(), index.basis2())
    assert index.save_index(str(after))
    assert before.read_bytes() == after.read_bytes()


# ---------------------------------------------------------------------------
# Binding checks, made before the index changes.


@pytest.mark.parametrize(
    "raw, n, dim",
    [
        (bytes(1000), 10, 101),  # n * dim beyond the buffer
        (bytes(1000), -1, 4),  # a negative product compares as huge
        (bytes(500), 10, 50),  # n * dim fits, but the index reads rows of its own dim 100
        (bytes(10), -1, 0),  # a zero product with a negative count
    ],
)
def test_build_refuses_a_short_buffer(raw, n, dim):
    index = qk.KelvaroL2(make_config(100, 4, 8))
    with pytest.raises(RuntimeError, match=r"^raw buffer too small for n\*dim$"):
        index.build(raw, n, dim)
    assert not index.built()


def test_build_takes_bytes_only():
    index = qk.KelvaroL2(make_config(100, 4, 8))
    index.build(bytes(1000), 10, 100)
    assert index.num_vectors() == 10
    for other in (bytearray(1000), memoryview(bytes(1000)), np.zeros(1000, dtype=np.uint8)):
        with pytest.raises(TypeError):
            index.build(other, 10, 100)


@pytest.mark.parametrize(
    "method, arr, message",
    [
        ("build_numpy", np.zeros(8, dtype=np.uint8), r"^expected 2D uint8 array \(n, dim\)$"),
        ("build_numpy", np.zeros((2, 2, 8), dtype=np.uint8), r"^expected 2D uint8 array \(n, dim\)$"),
        ("build_numpy", np.zeros((3, 9), dtype=np.uint8), r"uint8 .*\b9\b.*\b8\b"),
        ("build_float32", np.zeros(8, dtype=np.float32), r"^expected 2D float32 array \(n, dim\)$"),
        ("build_float32", np.zeros((3, 7), dtype=np.float32), r"float32 .*\b7\b.*\b8\b"),
    ],
)
def test_array_shape_checks(method, arr, message):
    index = qk.KelvaroL2(make_config(8, 3, 4))
    with pytest.raises(RuntimeError, match=message):
        getattr(index, method)(arr)
    assert not index.built()


def test_arrays_of_other_types_are_cast():
    index = qk.KelvaroL2(make_config(8, 3, 4))
    rows = np.random.default_rng(7).integers(0, 256, size=(7, 8))
    assert index.build_numpy(rows.astype(np.float64)) == 7
    assert index.num_vectors() == 7
    as_bytes = built_from_bytes(make_config(8, 3, 4), rows)
    np.testing.assert_array_equal(index.residuals1(), as_bytes.residuals1())
    assert index.build_float32((rows / 255.0).tolist()) == 7


# ---------------------------------------------------------------------------
# The kept corpus: exactly the object whose memory the index reads.


def test_bytes_stay_referenced_until_the_next_build():
    index = qk.KelvaroL2(make_config(4, 2, 3))
    raw = bytes(range(40))
    before = sys.getrefcount(raw)
    index.build(raw, 10, 4)
    assert sys.getrefcount(raw) == before + 1
    index.build_float32(np.zeros((2, 4), dtype=np.float32))
    assert sys.getrefcount(raw) == before


def test_a_contiguous_array_is_kept_in_place_and_released_by_build_float32():
    index = qk.KelvaroL2(make_config(4, 2, 3))
    rows = np.arange(40, dtype=np.uint8).reshape(10, 4)
    alive = weakref.ref(rows)
    index.build_numpy(rows)
    del rows
    gc.collect()
    assert alive() is not None
    index.build_float32(np.zeros((2, 4), dtype=np.float32))
    gc.collect()
    assert alive() is None


def test_a_converted_array_is_kept_instead_of_the_callers():
    index = qk.KelvaroL2(make_config(4, 2, 3))
    wide = np.arange(80, dtype=np.uint8).reshape(10, 8)
    alive = weakref.ref(wide)
    index.build_numpy(wide[:, ::2])
    del wide
    gc.collect()
    assert alive() is None


def test_build_float32_keeps_no_reference_to_its_argument():
    index = qk.KelvaroL2(make_config(4, 2, 3))
    rows = np.random.default_rng(8).uniform(-1, 1, size=(10, 4)).astype(np.float32)
    alive = weakref.ref(rows)
    index.build_float32(rows)
    expected = index.residuals1()
    del rows
    gc.collect()
    assert alive() is None
    np.testing.assert_array_equal(index.residuals1(), expected)


# ---------------------------------------------------------------------------
# Table copies.


def test_table_copies_of_a_fresh_index():
    index = qk.KelvaroL2(make_config(8, 3, 4))
    assert index.basis1().shape == (3, 8) and not index.basis1().any()
    assert index.basis1().dtype == np.float32
    assert index.basis2().shape == (0,)
    assert index.residuals1().shape == (0,) and index.residuals2().shape == (0,)


def test_table_copies_after_a_build_are_new_arrays():
    index = built_from_bytes(make_config(8, 3, 4), np.ones((5, 8)))
    b1, b2 = index.basis1(), index.basis2()
    assert b1.shape == (3, 8) and b2.shape == (4, 8) and index.residuals1().shape == (5,)
    b1[:] = 0
    b2[:] = 0
    index.residuals1()[:] = 7
    assert index.basis1().any() and index.basis2().any()
    assert not np.any(index.residuals1() == 7)


def test_no_second_stage():
    index = built_from_bytes(make_config(8, 3, 0), np.ones((5, 8)))
    assert index.basis2().shape == (0,)
    assert index.residuals2().tolist() == [0.0] * 5


def test_negative_stage_dimension_fails_in_numpy():
    index = qk.KelvaroL2(make_config(8, -1, 0))
    with pytest.raises(ValueError):
        index.basis1()


# ---------------------------------------------------------------------------
# A build whose allocations fail leaves an index that is not built, with no
# table for a search to read, and a later build works. Each scenario runs in a
# child under a cap on its address space, so that the allocations fail
# whatever the machine's overcommit policy, and a crash fails only its case.

FAILED_BUILD_SCRIPT = """
import json, resource, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

case = json.loads(sys.argv[1])
# Enumeration members travel by name.
fields = {name: getattr(qk, value) if isinstance(value, str) else value
          for name, value in {"stage1_dim": 8, "stage2_dim": 12, **case["fields"]}.items()}
cfg = config_of(16, **fields)
feasible = max(fields["stage1_dim"], fields["stage2_dim"]) <= 256

def corpus(seed, n):
    rows = byte_rows(seed, n, 16)
    return rows.astype(np.float32) / 128 - 1 if case["floats"] else rows

def build(index, rows):
    if case["floats"]:
        index.build_float32(rows)
    else:
        index.build_numpy(rows)

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# The OpenMP runtime aborts the process when it cannot start a thread, so its
# team is started by a large build before the cap.
build(qk.KelvaroL2(config_of(16, stage1_dim=8, stage2_dim=12)), corpus(3, 50_000))
small = corpus(1, 300)
index = qk.KelvaroL2(cfg)
if case["built_before"]:
    build(index, small)
rows = corpus(2, case["rows"])

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (case["headroom_mib"] << 20), hard))
try:
    build(index, rows)
    failure = None
except MemoryError:
    failure = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

q = np.full(16, 0.5, dtype=np.float32)
staged = index.search(q)
exact = index.search_exact(q)
state = {
    "failure": failure,
    "built": index.built(),
    "num_vectors": index.num_vectors(),
    "residuals": [index.residuals1().tolist(), index.residuals2().tolist()],
    "staged": [staged.indices, staged.k1, staged.k2, staged.bound_pairs, staged.audit_ids],
    "exact": [exact.indices, exact.bound_pairs],
    "batch": index.search_batch(np.stack([q, q]), 2, 5),
    "commitment": index.search_with_commitment(q, 10, 50)["indices"],
    "audited": index.search_audited(q)["audit"],
    "saved": index.save_index(case["path"]),
}
if feasible:
    # A build after the failure gives the tables and answers of a fresh index.
    build(index, small)
    fresh = qk.KelvaroL2(cfg)
    build(fresh, small)
    state["rebuilt_equal"] = all(
        np.array_equal(getattr(index, name)(), getattr(fresh, name)())
        for name in ("basis1", "basis2", "residuals1", "residuals2"))
    state["rebuilt_search"] = index.search(q).indices == fresh.search(q).indices
print(json.dumps(state))
"""


@pytest.mark.parametrize(
    "fields, floats, built_before, rows, headroom_mib",
    [
        # The first basis cannot be allocated.
        ({"stage1_dim": 2**30}, False, False, 10, 1024),
        # The second basis fails after the first is made.
        ({"stage2_dim": 2**30}, True, False, 10, 1024),
        # A rebuild whose per-document tables run out part-way.
        ({}, False, True, 2_000_000, 48),
        # A float rebuild whose corpus copy does not fit.
        ({}, True, True, 2_000_000, 48),
        # The widened float copy fits, its float projection tables do not.
        ({"quant": "NONE", "basis": "PCA_CORPUS"}, False, True, 2_000_000, 160),
    ],
)
def test_a_failed_build_leaves_the_index_not_built(tmp_path, fields, floats, built_before, rows,
                                                   headroom_mib):
    path = tmp_path / "index.qk"
    case = dict(fields=fields, floats=floats, built_before=built_before, rows=rows,
                headroom_mib=headroom_mib, path=str(path))
    tests_folder = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ,
               PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), tests_folder]))
    child = subprocess.run([sys.executable, "-c", FAILED_BUILD_SCRIPT, json.dumps(case)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    state = json.loads(child.stdout)
    assert state["failure"] == "MemoryError"
    assert not state["built"] and state["num_vectors"] == 0
    assert state["residuals"] == [[], []]
    assert state["staged"] == [[], 0, 0, 0, []]
    assert state["exact"] == [[], 0]
    assert state["batch"] == [] and state["commitment"] == [] and state["audited"] == []
    assert not state["saved"] and not path.exists()
    if "rebuilt_equal" in state:
        assert state["rebuilt_equal"] and state["rebuilt_search"]
