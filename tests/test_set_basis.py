"""Installing caller bases: argument checks, refusals and the re-projected tables."""
import struct

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

N, DIM, S1, S2 = 200, 16, 4, 7


def make_config(quant=qk.QuantMode.NONE, scan_int8=False, s2=S2, metric=qk.Metric.COSINE,
                normalize_input=True):
    return config_of(DIM, quant=quant, scan_int8=scan_int8, stage1_dim=S1, stage2_dim=s2,
                     metric=metric, normalize_input=normalize_input, k=5, k1_min=30, k2_min=10)


@pytest.fixture(scope="module")
def corpus():
    return byte_rows(21, N, DIM)


def built_index(corpus, **config):
    return build_index(make_config(**config), corpus)


def orthonormal_rows(rows, seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(DIM, rows)))
    return np.ascontiguousarray(q.T, dtype=np.float32)


def file_tables(index, tmp_path):
    """The float tables of a NONE index, read back through its file."""
    path = tmp_path / "tables.qk"
    assert index.save_index(str(path))
    data = path.read_bytes()
    dim, n, s1, s2 = struct.unpack_from("<4i", data, 8)
    s2p = max(s2, 0)
    names = [("P1", s1 * dim), ("P2", s2p * dim), ("pr1", n * s1), ("pr2", n * s2p),
             ("scale1", s1), ("scale2", s2p), ("e1", n), ("e2", n if s2 > 0 else 0),
             ("raw_norm", n), ("vn_eff", n)]
    tables, offset = {"bytes": data}, 24
    for name, count in names:
        tables[name] = np.frombuffer(data, dtype="<f4", count=count, offset=offset)
        offset += 4 * count
    tables["pr1"] = tables["pr1"].reshape(n, s1)
    tables["pr2"] = tables["pr2"].reshape(n, s2p)
    return tables


def code_rule(p, scale):
    """Value over scale, plus or minus one half by the sign of the value, truncated, clamped."""
    q = (p / scale).astype(np.float32)
    t = np.where(p >= 0, q + np.float32(0.5), q - np.float32(0.5)).astype(np.float32)
    return np.clip(np.trunc(t), -128, 127)


ARGUMENT_ERRORS = [
    # both wrong: P1 is reported first
    (np.zeros((S1 + 1, DIM)), np.zeros((S2, DIM + 1)), RuntimeError, "P1 must be"),
    # a one-dimensional P1
    (np.zeros(S1 * DIM), None, RuntimeError, "P1 must be"),
    # None is no basis: NumPy makes a 0-d array of it
    (None, None, RuntimeError, "P1 must be"),
    # P2 one column too wide
    (np.zeros((S1, DIM)), np.zeros((S2, DIM + 1)), RuntimeError, "P2 must be"),
    # P2 with the rows of stage 1
    (np.zeros((S1, DIM)), np.zeros((S1, DIM)), RuntimeError, "P2 must be"),
    # NumPy's own conversion error reaches the caller unchanged
    (np.zeros((S1, DIM)), "not a number", ValueError, "could not convert"),
]


@pytest.mark.parametrize("P1, P2, error, message", ARGUMENT_ERRORS)
def test_argument_errors_change_nothing(tmp_path, corpus, P1, P2, error, message):
    index = built_index(corpus)
    before = file_tables(index, tmp_path)["bytes"]
    with pytest.raises(error, match=message):
        index.set_basis(P1, P2)
    assert file_tables(index, tmp_path)["bytes"] == before


def with_value(rows, row, column, value, dtype=np.float32):
    """A copy of rows (as dtype) with one entry set to value."""
    changed = rows.astype(dtype)
    changed[row, column] = value
    return changed


# Each case: (P1, P2) from the two held bases, the message; one line of reason each.
NOT_FINITE_BASES = [
    # one NaN makes every stage-1 bound NaN along that coordinate
    pytest.param(lambda b1, b2: (with_value(b1, 1, 3, np.nan), b2),
                 "P1 row 1 holds", id="NaN in P1"),
    # infinity in the last entry of the first row
    pytest.param(lambda b1, b2: (with_value(b1, 0, DIM - 1, np.inf), None),
                 "P1 row 0 holds", id="+inf in P1, no P2"),
    # converted from float64 like any basis, then tested
    pytest.param(lambda b1, b2: (with_value(b1, S1 - 1, 0, -np.inf, np.float64), b2),
                 f"P1 row {S1 - 1} holds", id="-inf in a float64 P1"),
    # the second basis is tested as well
    pytest.param(lambda b1, b2: (b1, with_value(b2, S2 - 1, 5, -np.inf)),
                 f"P2 row {S2 - 1} holds", id="-inf in the last row of P2"),
    pytest.param(lambda b1, b2: (b1, with_value(b2, 2, 0, np.nan)), "P2 row 2 holds",
                 id="NaN in P2"),
    # P1 is tested first; the first row holding one is named
    pytest.param(lambda b1, b2: (with_value(with_value(b1, 3, 0, np.nan), 2, 1, np.inf),
                                 with_value(b2, 0, 0, np.nan)),
                 "P1 row 2 holds", id="both bad, P1 named"),
    # nested lists are converted first, then tested
    pytest.param(lambda b1, b2: (with_value(b1, 2, 2, np.nan).tolist(), b2.tolist()),
                 "P1 row 2 holds", id="NaN in a list of lists"),
]


@pytest.mark.parametrize("bases, message", NOT_FINITE_BASES)
def test_bases_holding_values_that_are_not_finite_are_refused(tmp_path, corpus, bases, message):
    index = built_index(corpus)
    before = file_tables(index, tmp_path)["bytes"]
    query = corpus[5].astype(np.float32)
    answer = index.search(query)
    P1, P2 = bases(orthonormal_rows(S1, 8), orthonormal_rows(S2, 9))
    with pytest.raises(ValueError, match=f"^{message} a value that is not finite$"):
        index.set_basis(P1, P2)
    assert file_tables(index, tmp_path)["bytes"] == before
    again = index.search(query)
    assert (list(again.indices), list(again.audit_ubs)) == (list(answer.indices),
                                                            list(answer.audit_ubs))
    # The shapes are checked first and keep their message.
    with pytest.raises(RuntimeError, match="P1 must be"):
        index.set_basis(np.asarray(P1)[:-1], P2)
    # Not built, nothing to change: still refused as an argument.
    with pytest.raises(ValueError, match=message):
        qk.KelvaroL2(make_config()).set_basis(P1, P2)


def test_refusals(tmp_path, corpus):
    P1 = orthonormal_rows(S1, 1)
    int8_index = built_index(corpus, quant=qk.QuantMode.INT8)
    with pytest.raises(RuntimeError, match="quant NONE"):
        int8_index.set_basis(P1)

    path = tmp_path / "index.qk"
    assert built_index(corpus).save_index(str(path))
    never_built = qk.KelvaroL2(make_config())
    assert never_built.load_index(str(path))
    with pytest.raises(RuntimeError, match="corpus"):
        never_built.set_basis(P1)
    np.testing.assert_array_equal(never_built.basis1(), built_index(corpus).basis1())


def test_unbuilt_index_is_left_alone():
    index = qk.KelvaroL2(make_config())
    assert index.set_basis(orthonormal_rows(S1, 1), orthonormal_rows(S2, 2)) is None
    assert not index.built()
    np.testing.assert_array_equal(index.basis1(), np.zeros((S1, DIM), np.float32))
    assert index.basis2().shape == (0,)


REINSTALL = [
    # 8-bit rows, float tables only
    pytest.param("build_numpy", False, id="bytes"),
    # 8-bit rows; all documents are calibration rows, so the scales come out as built
    pytest.param("build_numpy", True, id="bytes-scan-int8"),
    # the index's own float copy as rows
    pytest.param("build_float32", False, id="floats"),
]


@pytest.mark.parametrize("method, scan_int8", REINSTALL)
def test_reinstalling_the_held_bases_leaves_the_tables_as_built(tmp_path, corpus, method,
                                                                scan_int8):
    index = qk.KelvaroL2(make_config(scan_int8=scan_int8))
    if method == "build_numpy":
        index.build_numpy(corpus)
    else:
        index.build_float32(corpus.astype(np.float32) / 127.5 - 1.0)
    before = file_tables(index, tmp_path)["bytes"]
    query = corpus[3].astype(np.float32)
    answer = index.search(query)
    index.set_basis(index.basis1(), index.basis2())
    assert file_tables(index, tmp_path)["bytes"] == before
    again = index.search(query)
    assert (list(again.indices), list(again.audit_ubs)) == (list(answer.indices),
                                                            list(answer.audit_ubs))


def test_stage1_only_recomputes_both_stages_from_the_held_second_basis(tmp_path, corpus):
    index = built_index(corpus)
    built = file_tables(index, tmp_path)
    P1 = orthonormal_rows(S1, 3)
    index.set_basis(P1)
    after = file_tables(index, tmp_path)
    np.testing.assert_array_equal(index.basis1(), P1)
    np.testing.assert_array_equal(after["P2"], built["P2"])
    np.testing.assert_array_equal(after["pr2"], built["pr2"])
    np.testing.assert_array_equal(after["e2"], built["e2"])
    assert not np.array_equal(after["pr1"], built["pr1"])
    np.testing.assert_array_equal(after["raw_norm"], built["raw_norm"])
    np.testing.assert_array_equal(after["vn_eff"], built["vn_eff"])


def test_second_basis_is_ignored_without_stage2(tmp_path, corpus):
    index = built_index(corpus, s2=0)
    P1 = orthonormal_rows(S1, 4)
    index.set_basis(P1, np.zeros((0, DIM), np.float32))
    np.testing.assert_array_equal(index.basis1(), P1)
    assert index.basis2().shape == (0,)
    assert len(file_tables(index, tmp_path)["bytes"]) == (
        24 + 4 * S1 * DIM + 4 * N * S1 + 4 * S1 + 4 * N * 3)


PROJECTION_MODES = [
    # unit rows, residual from 1
    pytest.param(qk.Metric.COSINE, True, id="cosine-normalised"),
    # rows as they are under cosine without normalisation
    pytest.param(qk.Metric.COSINE, False, id="cosine-raw"),
    # rows as they are, residual from the squared norm
    pytest.param(qk.Metric.L2, True, id="l2"),
]


@pytest.mark.parametrize("metric, normalize_input", PROJECTION_MODES)
def test_projections_and_residuals_follow_the_new_bases(tmp_path, corpus, metric,
                                                        normalize_input):
    index = built_index(corpus, metric=metric, normalize_input=normalize_input)
    P1, P2 = orthonormal_rows(S1, 5), orthonormal_rows(S2, 6)
    index.set_basis(P1, P2)
    tables = file_tables(index, tmp_path)
    rows = corpus.astype(np.float64)
    if metric == qk.Metric.COSINE and normalize_input:
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    for basis, pr, e in ((P1, tables["pr1"], index.residuals1()),
                         (P2, tables["pr2"], index.residuals2())):
        projections = rows @ basis.T.astype(np.float64)
        np.testing.assert_allclose(pr, projections, rtol=1e-4, atol=1e-3)
        residual = np.sqrt(np.maximum((rows ** 2).sum(axis=1) - (projections ** 2).sum(axis=1), 0))
        np.testing.assert_allclose(e, residual, rtol=1e-3, atol=1e-2)


def test_zero_rows_and_rows_inside_the_basis(tmp_path):
    rows = np.random.default_rng(7).integers(0, 256, size=(50, DIM), dtype=np.uint8)
    rows[5] = 0
    rows[9] = 0
    rows[12] = 0
    rows[12, 2] = 128  # lies on the third unit vector
    index = built_index(rows, scan_int8=True)
    P1 = np.eye(DIM, dtype=np.float32)[:S1]
    index.set_basis(P1, orthonormal_rows(S2, 8))
    tables = file_tables(index, tmp_path)
    for zero in (5, 9):
        np.testing.assert_array_equal(tables["pr1"][zero], 0)
        np.testing.assert_array_equal(tables["pr2"][zero], 0)
        assert index.residuals1()[zero] == 1.0 and index.residuals2()[zero] == 1.0
    assert tables["pr1"][12, 2] == 1.0 and index.residuals1()[12] == 0.0
    assert np.all(np.isfinite(index.residuals1())) and np.all(index.residuals1() >= 0)


def test_recalibration_reads_every_document(tmp_path):
    # Past the build's 100,000 calibration rows sits the one document with
    # the largest projections; the new scales must cover it too.
    n, dim = 100_001, 8
    rows = np.random.default_rng(9).integers(0, 4, size=(n, dim), dtype=np.uint8)
    rows[-1] = 255
    cfg = qk.Config()
    cfg.dim, cfg.stage1_dim, cfg.stage2_dim = dim, 2, 3
    cfg.quant, cfg.scan_int8, cfg.metric = qk.QuantMode.NONE, True, qk.Metric.L2
    index = qk.KelvaroL2(cfg)
    index.build_numpy(rows)
    q, _ = np.linalg.qr(np.random.default_rng(10).normal(size=(dim, dim)))
    P1 = np.ascontiguousarray(q[:, :2].T, dtype=np.float32)
    P2 = np.ascontiguousarray(q[:, 2:5].T, dtype=np.float32)
    index.set_basis(P1, P2)
    path = tmp_path / "big.qk"
    assert index.save_index(str(path))
    data = path.read_bytes()
    offset = 24 + 4 * 5 * dim
    pr1 = np.frombuffer(data, "<f4", n * 2, offset).reshape(n, 2)
    pr2 = np.frombuffer(data, "<f4", n * 3, offset + 8 * n).reshape(n, 3)
    scale1 = np.frombuffer(data, "<f4", 2, offset + 20 * n)
    scale2 = np.frombuffer(data, "<f4", 3, offset + 20 * n + 8)
    for pr, scale in ((pr1, scale1), (pr2, scale2)):
        expected = np.maximum(np.abs(pr).max(axis=0) / np.float32(127) * np.float32(1.05),
                              np.float32(1e-10))
        np.testing.assert_array_equal(scale, expected.astype(np.float32))
        codes = code_rule(pr, scale)
        assert codes.min() >= -121 and codes.max() <= 121
    # The codes held in memory are those the rule gives: a reload rebuilds
    # them from the saved floats and the bounds stay the same.
    query = np.full(dim, 100.0, np.float32)
    before = index.search(query)
    assert index.load_index(str(path))
    after = index.search(query)
    assert (list(after.indices), list(after.audit_ubs)) == (list(before.indices),
                                                            list(before.audit_ubs))


class LoadOnConversion:
    """A number whose conversion to float first loads an index file into the
    index, as any Python code that NumPy runs while converting an object
    array may change the index."""

    def __init__(self, index, path):
        self.index, self.path, self.loaded = index, path, None

    def __float__(self):
        if self.loaded is None:
            self.loaded = self.index.load_index(self.path)
        return 0.0


CHANGED_WHILE_CONVERTING = [
    # stage 1 grows past the P1 given: copying it would read beyond P1's rows
    pytest.param({"stage1_dim": S1 + 2}, "P1 must be", id="larger-stage1"),
    # stage 2 no longer matches the P2 given
    pytest.param({"stage2_dim": S2 + 3}, "P2 must be", id="larger-stage2"),
]


@pytest.mark.parametrize("changed, message", CHANGED_WHILE_CONVERTING)
def test_shapes_are_checked_against_the_index_as_the_bases_are_copied(tmp_path, corpus, changed,
                                                                      message):
    sizes = {"stage1_dim": S1, "stage2_dim": S2, **changed}
    other = build_index(config_of(DIM, quant=qk.QuantMode.NONE, k=5, k1_min=30, k2_min=10,
                                  **sizes), corpus)
    path = tmp_path / "other.qk"
    assert other.save_index(str(path))
    index = built_index(corpus)
    trigger = LoadOnConversion(index, str(path))
    P2 = np.zeros((S2, DIM), dtype=object)
    P2[0, 0] = trigger
    with pytest.raises(RuntimeError, match=message):
        index.set_basis(orthonormal_rows(S1, 11), P2)
    assert trigger.loaded is True
    # The index is the one the conversion loaded, untouched by the refused call.
    assert file_tables(index, tmp_path)["bytes"] == path.read_bytes()
    np.testing.assert_array_equal(index.basis1(), other.basis1())
    # Bases of the new shapes are taken.
    index.set_basis(other.basis1(), other.basis2())
    assert file_tables(index, tmp_path)["bytes"] == path.read_bytes()
