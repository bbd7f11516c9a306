"""Saving and loading an index: layout, round trips, and files that must be refused."""
import os
import signal
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

N, DIM, S1, S2 = 240, 24, 6, 10
MAGIC = b"QKELVAR1"


def make_config(quant=qk.QuantMode.NONE, scan_int8=False, s1=S1, s2=S2, seed=42):
    return config_of(DIM, quant=quant, scan_int8=scan_int8, stage1_dim=s1, stage2_dim=s2,
                     seed=seed, k=5, k1_min=40, k2_min=12)


@pytest.fixture(scope="module")
def corpus():
    return byte_rows(11, N, DIM)


@pytest.fixture(scope="module")
def queries():
    return np.random.default_rng(12).uniform(0, 255, size=(4, DIM)).astype(np.float32)


def built_index(corpus, **config):
    return build_index(make_config(**config), corpus)


def result_fields(result):
    """Everything a search reports except its timing."""
    return (list(result.indices), result.k1, result.k2, result.k3, result.modulation_gain,
            result.pruned_by_bound, result.pruned_by_prefilter, result.exact_evals,
            result.audit_threshold, list(result.audit_ids), list(result.audit_ubs),
            list(result.audit_l2_lbs), list(result.audit_residuals), result.recall_guarantee)


def answers(index, queries):
    return [result_fields(index.search(q)) for q in queries]


def parse_file(data, floats):
    """Splits an index file into its sections by the layout of its header."""
    dim, n, s1, s2 = struct.unpack_from("<4i", data, 8)
    s2p = max(s2, 0)
    sections = [("P1", "<f4", s1 * dim)]
    if s2 > 0:
        sections.append(("P2", "<f4", s2 * dim))
    code = "<f4" if floats else "i1"
    sections.append(("pr1", code, n * s1))
    if s2 > 0:
        sections.append(("pr2", code, n * s2))
    sections.append(("scale1", "<f4", s1))
    if s2 > 0:
        sections.append(("scale2", "<f4", s2))
    sections.append(("e1", "<f4", n))
    if s2 > 0:
        sections.append(("e2", "<f4", n))
    sections += [("raw_norm", "<f4", n), ("vn_eff", "<f4", n)]
    tables, offset, bounds = {}, 24, [24]
    for name, dtype, count in sections:
        tables[name] = np.frombuffer(data, dtype=dtype, count=count, offset=offset)
        offset += tables[name].nbytes
        bounds.append(offset)
    tables["header"] = (dim, n, s1, s2)
    tables["bounds"] = bounds
    assert s2p == 0 or "P2" in tables
    return tables


def expected_length(dim, n, s1, s2, w):
    t = s1 + max(s2, 0)
    base = 24 + 4 * t * dim + w * n * t + 4 * t
    u = 2 if s2 > 0 else 1
    return base + 4 * n * (u + 2)


VARIANTS = [
    # (quant, scan_int8, s2)
    pytest.param(qk.QuantMode.INT8, False, S2, id="int8"),
    pytest.param(qk.QuantMode.NONE, False, S2, id="float"),
    pytest.param(qk.QuantMode.NONE, True, S2, id="float-scan-int8"),
    pytest.param(qk.QuantMode.INT8, False, 0, id="int8-no-stage2"),
    pytest.param(qk.QuantMode.NONE, True, -3, id="float-scan-int8-negative-stage2"),
]


@pytest.mark.parametrize("quant, scan_int8, s2", VARIANTS)
def test_file_layout_holds_the_tables(tmp_path, corpus, quant, scan_int8, s2):
    index = built_index(corpus, quant=quant, scan_int8=scan_int8, s2=s2)
    path = tmp_path / "index.qk"
    assert index.save_index(str(path)) is True
    data = path.read_bytes()
    floats = quant == qk.QuantMode.NONE
    assert data[:8] == MAGIC
    assert len(data) == expected_length(DIM, N, S1, s2, 4 if floats else 1)
    tables = parse_file(data, floats)
    assert tables["header"] == (DIM, N, S1, s2)
    assert tables["bounds"][-1] == len(data)
    np.testing.assert_array_equal(tables["P1"].reshape(S1, DIM), index.basis1())
    np.testing.assert_array_equal(tables["e1"], index.residuals1())
    if s2 > 0:
        np.testing.assert_array_equal(tables["P2"].reshape(s2, DIM), index.basis2())
        np.testing.assert_array_equal(tables["e2"], index.residuals2())
    else:
        assert index.basis2().shape == (0,)
    norms = np.sqrt((corpus.astype(np.float64) ** 2).sum(axis=1))
    np.testing.assert_allclose(tables["raw_norm"], norms, rtol=1e-6)
    np.testing.assert_array_equal(tables["vn_eff"], np.ones(N, np.float32))


@pytest.mark.parametrize("quant, scan_int8, s2", VARIANTS)
def test_round_trip_gives_the_same_tables_and_answers(tmp_path, corpus, queries, quant,
                                                      scan_int8, s2):
    source = built_index(corpus, quant=quant, scan_int8=scan_int8, s2=s2)
    path = tmp_path / "index.qk"
    assert source.save_index(str(path))
    expected = answers(source, queries)

    # Another seed and other stage sizes: every table and size must come from the file.
    target = built_index(corpus, quant=quant, scan_int8=scan_int8, s1=S1 + 2, s2=S2 + 4, seed=7)
    assert target.load_index(str(path)) is True
    assert target.built() and target.num_vectors() == N and target.dim() == DIM
    assert (target.config().stage1_dim, target.config().stage2_dim) == (S1, s2)
    again = tmp_path / "again.qk"
    assert target.save_index(str(again))
    assert again.read_bytes() == path.read_bytes()
    np.testing.assert_array_equal(target.basis1(), source.basis1())
    np.testing.assert_array_equal(target.basis2(), source.basis2())
    np.testing.assert_array_equal(target.residuals1(), source.residuals1())
    np.testing.assert_array_equal(target.residuals2(), source.residuals2())
    # Under NONE with scan_int8 the bounds are computed from the rebuilt codes,
    # so equal bounds in the audit lists mean equal codes.
    assert answers(target, queries) == expected
    # Loading into the object that saved it changes nothing either.
    assert source.load_index(str(path))
    assert answers(source, queries) == expected


def test_extra_bytes_after_the_last_section_are_ignored(tmp_path, corpus, queries):
    index = built_index(corpus)
    path = tmp_path / "index.qk"
    assert index.save_index(str(path))
    expected = answers(index, queries)
    with open(path, "ab") as f:
        f.write(b"\x7f" * 1000)
    assert index.load_index(str(path))
    assert answers(index, queries) == expected


def test_save_failures(tmp_path, corpus):
    unbuilt = qk.KelvaroL2(make_config())
    path = tmp_path / "never.qk"
    assert unbuilt.save_index(str(path)) is False
    assert not path.exists()
    index = built_index(corpus)
    assert index.save_index(str(tmp_path / "missing-dir" / "index.qk")) is False
    if os.path.exists("/dev/full"):
        # Every write fails there: a large file already while it is written, a
        # file smaller than the write buffer only when it is closed.
        tiny = qk.KelvaroL2(make_config(s1=1, s2=2))
        tiny.build_numpy(corpus[:3])
        for full in (index, tiny):
            assert full.save_index("/dev/full") is False


def process_umask():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1], 8) for line in status if line.startswith("Umask:"))


def test_save_replaces_the_file_a_link_names_and_keeps_its_mode(tmp_path, corpus):
    index = built_index(corpus)
    fresh = tmp_path / "fresh.qk"
    assert index.save_index(str(fresh))
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~process_umask()
    target = tmp_path / "target.qk"
    target.write_bytes(b"an older file")
    target.chmod(0o640)
    link = tmp_path / "link.qk"
    link.symlink_to("target.qk")
    assert index.save_index(str(link))
    assert link.is_symlink() and os.readlink(link) == "target.qk"
    assert target.read_bytes() == fresh.read_bytes()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    # Nothing is left beside them.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh.qk", "link.qk", "target.qk"]


# Saves over a good file of another index until the file-size limit ends the
# process with SIGXFSZ part-way through the write.
KILLED_SAVE = """
import resource, signal, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

index = build_index(config_of(24, quant=qk.QuantMode.NONE, stage1_dim=6, stage2_dim=10),
                    byte_rows(13, 240, 24))
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
# The interpreter starts with SIGXFSZ ignored; its default action ends the process.
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
index.save_index(sys.argv[1])
print("the save returned")
"""


def test_a_save_killed_part_way_leaves_the_old_file(tmp_path, corpus):
    path = tmp_path / "index.qk"
    assert built_index(corpus).save_index(str(path))
    old = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(path), str(len(old) // 2)],
                           env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == -signal.SIGXFSZ, child.stdout + child.stderr
    assert path.read_bytes() == old
    assert built_index(corpus).load_index(str(path))


def header(dim=DIM, n=N, s1=S1, s2=S2):
    return MAGIC + struct.pack("<4i", dim, n, s1, s2)


def bad_files(good, bounds):
    """Each case: (name, file bytes or None for a missing file, header taken)."""
    cases = [
        ("missing", None, False),
        ("empty", b"", False),
        ("short magic", MAGIC[:5], False),
        ("wrong magic", b"QKELVAR2" + good[8:], False),
        ("short header", good[:8 + 12], False),
        ("N = 0", header(n=0) + good[24:], False),
        ("negative N", header(n=-5) + good[24:], False),
        ("s1 = 0", header(s1=0) + good[24:], False),
        ("s1 = 4097", header(s1=4097) + good[24:], False),
        ("dim = 0", header(dim=0) + good[24:], False),
        ("s2 = 4097", header(s2=4097) + good[24:], False),
        ("random bytes", np.random.default_rng(5).bytes(len(good)), False),
        ("magic then random bytes", MAGIC + np.random.default_rng(6).bytes(4000), False),
        ("billions of documents", header(n=2_000_000_000) + good[24:64], True),
        ("largest stage dimensions", header(n=N + 1, s1=4096, s2=4096) + good[24:], True),
        ("header only", good[:24], True),
    ]
    for i, b in enumerate(bounds[1:-1], start=1):
        cases.append((f"cut at section boundary {i}", good[:b], True))
    for i, (a, b) in enumerate(zip(bounds, bounds[1:])):
        cases.append((f"cut inside section {i}", good[:(a + b) // 2 + 1], True))
    cases.append(("last byte missing", good[:-1], True))
    return cases


def test_bad_files_are_refused(tmp_path, corpus, queries):
    index = built_index(corpus)
    good_path = tmp_path / "good.qk"
    assert index.save_index(str(good_path))
    good = good_path.read_bytes()
    bounds = parse_file(good, floats=True)["bounds"]
    expected = answers(index, queries)
    initial = result_fields(qk.KelvaroL2(make_config()).search(queries[0]))
    for name, data, header_taken in bad_files(good, bounds):
        path = tmp_path / "bad.qk"
        if data is None:
            path = tmp_path / "does-not-exist.qk"
        else:
            path.write_bytes(data)
        assert index.load_index(str(path)) is False, name
        assert index.built() is False, name
        if header_taken:
            assert index.num_vectors() == struct.unpack_from("<i", data, 12)[0], name
        assert result_fields(index.search(queries[0])) == initial, name
        # A good file makes the index whole again.
        assert index.load_index(str(good_path)), name
        assert answers(index, queries[:1]) == expected[:1], name


def test_file_of_the_other_quant_is_refused(tmp_path, corpus, queries):
    int8_index = built_index(corpus, quant=qk.QuantMode.INT8)
    path = tmp_path / "int8.qk"
    assert int8_index.save_index(str(path))
    float_index = built_index(corpus, quant=qk.QuantMode.NONE)
    assert float_index.load_index(str(path)) is False
    assert float_index.built() is False


def test_loaded_index_without_its_corpus_refuses_to_search(tmp_path, corpus, queries):
    index = built_index(corpus)
    path = tmp_path / "index.qk"
    assert index.save_index(str(path))
    never_built = qk.KelvaroL2(make_config())
    assert never_built.load_index(str(path))
    smaller = built_index(corpus[: N // 2])
    assert smaller.load_index(str(path))
    for holder in (never_built, smaller):
        assert holder.built() and holder.num_vectors() == N
        with pytest.raises(RuntimeError, match="corpus"):
            holder.search(queries[0])
