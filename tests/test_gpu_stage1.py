"""The index's GPU stage-1 scan and the module functions behind it.

GPU scenarios run in a fresh interpreter each (the OpenCL backend and the
resident stage-1 set belong to the process), through the test OpenCL library,
which presents PoCL's CPU device as a GPU and can trace or fail its calls.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import config_of

BUILD_DIR = os.path.dirname(os.path.abspath(qk.__file__))
HELPERS_DIR = os.path.dirname(os.path.abspath(__file__))
SHIM = os.path.join(BUILD_DIR, "libquorel_opencl_shim.so")

# Shared by every GPU scenario: small corpora, twin indexes and the trace of
# the test library's calls (one clEnqueueNDRangeKernel per device scan).
PRELUDE = '''
import os
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of

DIM = 24

def config(metric=qk.L2, quant=qk.NONE, scan_int8=False, seed=42, s1=8, s2=12):
    return config_of(DIM, seed=seed, metric=metric, quant=quant, scan_int8=scan_int8,
                     stage1_dim=s1, stage2_dim=s2, k=5)

def corpus(seed, n=400):
    # Byte-valued floats, so the index's 8-bit copy holds them exactly.
    return np.random.default_rng(seed).integers(0, 256, (n, DIM)).astype(np.float32)

def queries(seed, count=4):
    return np.random.default_rng(seed).integers(0, 256, (count, DIM)).astype(np.float32)

def built(cfg, data):
    # Every scenario's corpus is float32: build_index takes build_float32.
    return build_index(cfg, data)

def calls(name):
    with open(os.environ["QUOREL_SHIM_TRACE"]) as trace:
        return sum(1 for line in trace if line.strip() == name)

def scans():
    return calls("clEnqueueNDRangeKernel")

def answer(result, with_exclusions=True):
    fields = [result.indices, result.k1, result.k2, result.k3, result.bound_pairs]
    if with_exclusions:
        fields.append(result.audit_ids)
    return fields

def same_answers(gpu_index, cpu_index, qs, with_exclusions=True):
    """Searches both; asserts equal answers and returns the device scans made."""
    before = scans()
    for q in qs:
        assert answer(gpu_index.search(q), with_exclusions) == answer(cpu_index.search(q), with_exclusions)
    return scans() - before

def bring_up_backend():
    assert qk.SpeedEngine(np.zeros((1, 1), np.float32), 1, 0, require_gpu=True).has_gpu()
'''


@pytest.fixture(scope="session")
def pocl_cache(tmp_path_factory):
    # PoCL compiles the kernels on first use; one cache serves every scenario.
    return tmp_path_factory.mktemp("pocl_cache")


@pytest.fixture
def run_gpu(tmp_path, pocl_cache):
    def run(code, **extra_env):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_")}
        env.update(QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_TRACE=str(tmp_path / "trace.txt"),
                   PYTHONPATH=os.pathsep.join([BUILD_DIR, HELPERS_DIR]),
                   POCL_CACHE_DIR=str(pocl_cache), TMP_DIR=str(tmp_path), **extra_env)
        (tmp_path / "trace.txt").write_text("")
        process = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                                 env=env, capture_output=True, text=True, timeout=300)
        assert process.returncode == 0, process.stdout + process.stderr
        return process

    return run


def test_device_keys_equal_the_bound_within_single_precision(run_gpu):
    run_gpu('''
        bring_up_backend()
        rng = np.random.default_rng(7)
        for n, s1 in [(100, 16), (300, 16), (1000, 5)]:  # one group, two, four
            pr1 = rng.standard_normal((n, s1)).astype(np.float32)
            e1 = rng.random(n).astype(np.float32)
            vn = (1.0 + rng.random(n)).astype(np.float32)
            pq = rng.standard_normal(s1).astype(np.float32)
            qr, qm, qn2 = 0.75, 0.125, 2.5
            assert qk.gpu_stage1_init(pr1, e1, vn, n, s1)
            ub = pr1.astype(np.float64) @ pq + e1 * np.float64(np.float32(qr)) + qm + 1e-4
            expected = {1: vn.astype(np.float64) ** 2 + qn2 - 2 * ub, 0: -ub}
            for is_l2, key in expected.items():
                ok, keys = qk.gpu_stage1_scan(pq, qr, qm, qn2, n, s1, is_l2)
                assert ok and keys.dtype == np.float32 and keys.shape == (n,)
                np.testing.assert_allclose(keys, key, rtol=1e-5, atol=1e-4)
    ''')


def test_module_functions_refuse_what_is_not_resident(run_gpu):
    process = run_gpu('''
        pq = np.ones(8, np.float32)
        # Before any init, even before the backend exists: (False, N zeros).
        ok, keys = qk.gpu_stage1_scan(pq, 0.0, 0.0, 1.0, 50, 8, 1)
        assert not ok and keys.shape == (50,) and not keys.any()
        ok, keys = qk.gpu_stage1_scan(pq, 0.0, 0.0, 1.0, 0, 8, 1)
        assert not ok and keys.shape == (0,)
        tables = np.ones((4, 8), np.float32), np.ones(4, np.float32), np.ones(4, np.float32)
        assert not qk.gpu_stage1_init(*tables, 4, 8)  # no backend yet

        bring_up_backend()
        assert qk.gpu_stage1_init(*tables, 4, 8)
        for n, s1 in [(5, 8), (4, 7), (3, 8)]:  # another N or s1 than the resident set's
            ok, keys = qk.gpu_stage1_scan(pq, 0.0, 0.0, 1.0, n, s1, 0)
            assert not ok and keys.shape == (n,) and not keys.any()
        assert qk.gpu_stage1_scan(pq, 0.0, 0.0, 1.0, 4, 8, 0)[0]

        wide = np.ones((2, 513), np.float32), np.ones(2, np.float32), np.ones(2, np.float32)
        assert qk.gpu_stage1_init(wide[0][:, :512].copy(), wide[1], wide[2], 2, 512)
        assert qk.gpu_stage1_scan(np.ones(512, np.float32), 0.0, 0.0, 1.0, 2, 512, 1)[0]
        assert not qk.gpu_stage1_init(*wide, 2, 513)
        # A failed upload releases the set resident before it, whatever failed:
        # a negative count sizes no buffer the device can make.
        assert not qk.gpu_stage1_init(*tables, -1, 8)
        assert not qk.gpu_stage1_scan(np.ones(512, np.float32), 0.0, 0.0, 1.0, 2, 512, 1)[0]
        assert qk.gpu_stage1_init(*tables, 4, 8)
        assert not qk.gpu_stage1_init(*tables, -1, -1)
        assert not qk.gpu_stage1_scan(pq, 0.0, 0.0, 1.0, 4, 8, 0)[0]

        assert qk.gpu_stage1_free() is None
        assert not qk.gpu_stage1_scan(np.ones(512, np.float32), 0.0, 0.0, 1.0, 2, 512, 1)[0]
        assert qk.gpu_stage1_free() is None  # nothing resident
        # A list converts without forced casting.
        assert qk.gpu_stage1_init([[1.0, 2.0]], [0.5], [1.0], 1, 2)
    ''')
    assert "[Quorel Kelvaro] gpu_stage1: s1=513 > 512 unsupported\n" in process.stderr
    assert "s1=512" not in process.stderr
    for table in ["pr1", "e1"]:  # N = -1 with s1 = 8, then with s1 = -1
        assert f"[Quorel Kelvaro] OpenCL error in create gpu_stage1 {table} buffer: code -61\n" in process.stderr


F32 = np.ones(8, np.float32)


@pytest.mark.parametrize("call, error", [
    # a negative N cannot size the result
    (lambda: qk.gpu_stage1_scan(F32, 0.0, 0.0, 1.0, -1, 8, 1), ValueError),
    # pq shorter than s1
    (lambda: qk.gpu_stage1_scan(F32, 0.0, 0.0, 1.0, 4, 9, 1), RuntimeError),
    # pr1 shorter than N*s1
    (lambda: qk.gpu_stage1_init(F32, F32, F32, 2, 5), RuntimeError),
    # e1 shorter than N
    (lambda: qk.gpu_stage1_init(np.ones(40, np.float32), F32[:4], F32, 5, 8), RuntimeError),
    # vn_eff shorter than N
    (lambda: qk.gpu_stage1_init(np.ones(40, np.float32), F32, F32[:4], 5, 8), RuntimeError),
    # float64 would need a forced cast
    (lambda: qk.gpu_stage1_init(np.ones(8), F32, F32, 1, 8), TypeError),
    (lambda: qk.gpu_stage1_scan(np.ones(8), 0.0, 0.0, 1.0, 1, 8, 1), TypeError),
])
def test_module_functions_check_their_arguments(call, error):
    with pytest.raises(error):
        call()


def _config(quant):
    return config_of(8, stage1_dim=4, stage2_dim=6, quant=quant)


def test_enable_refuses_an_int8_or_unbuilt_index():
    data = np.random.default_rng(3).uniform(-1, 1, (50, 8)).astype(np.float32)
    int8_index = qk.KelvaroL2(_config(qk.INT8))
    int8_index.build_float32(data)
    assert not int8_index.enable_gpu_stage1()
    assert not qk.KelvaroL2(_config(qk.NONE)).enable_gpu_stage1()


def test_enable_refuses_an_index_without_its_corpus(tmp_path):
    saved = qk.KelvaroL2(_config(qk.NONE))
    saved.build_float32(np.random.default_rng(4).integers(0, 256, (50, 8)).astype(np.float32))
    path = str(tmp_path / "index.qk")
    assert saved.save_index(path)
    loaded = qk.KelvaroL2(_config(qk.NONE))
    assert loaded.load_index(path)
    with pytest.raises(RuntimeError, match="holds no corpus"):
        loaded.enable_gpu_stage1()


@pytest.mark.parametrize("metric, gpu_config, twin_config, with_exclusions", [
    # float tables: the same keys up to rounding, the same answer and exclusions
    ("L2", "", "", True),
    ("COSINE", "", "", True),
    # with the int8 scan copy the device still scans the float table, whose keys
    # differ from a float index's only by the query's margin (the same for every
    # document), so without stage 2 the survivors and the answer are the float
    # index's; the bounds, and so the exclusions, carry the margin
    ("L2", "scan_int8=True, s2=0", "s2=0", False),
    ("COSINE", "scan_int8=True, s2=0", "s2=0", False),
])
def test_gpu_search_answers_as_the_processor_search(run_gpu, metric, gpu_config, twin_config,
                                                     with_exclusions):
    run_gpu(f'''
        data = corpus(11)
        gpu = built(config(qk.{metric}, {gpu_config}), data)
        cpu = built(config(qk.{metric}, {twin_config}), data)
        assert gpu.enable_gpu_stage1()
        assert same_answers(gpu, cpu, queries(12), {with_exclusions}) == 4
        # The batch's threads take turns at the device scan.
        before = scans()
        assert gpu.search_batch(queries(13), 4, 5) == cpu.search_batch(queries(13), 4, 5)
        assert scans() - before == 4
    ''')


def test_second_enable_uploads_nothing_and_free_falls_back(run_gpu):
    run_gpu('''
        cfg = config()
        data = corpus(21)
        gpu, cpu = built(cfg, data), built(cfg, data)
        assert gpu.enable_gpu_stage1()
        uploads = calls("clCreateBuffer"), calls("clEnqueueWriteBuffer")
        assert gpu.enable_gpu_stage1()
        assert (calls("clCreateBuffer"), calls("clEnqueueWriteBuffer")) == uploads
        assert same_answers(gpu, cpu, queries(22)) == 4

        qk.gpu_stage1_free()
        assert same_answers(gpu, cpu, queries(23)) == 0
        assert gpu.enable_gpu_stage1()  # still on: nothing uploaded, processor scan
        assert calls("clCreateBuffer") == uploads[0] + 3  # the scan's work buffers only
        assert same_answers(gpu, cpu, queries(24)) == 0
    ''')


# Each index must be answered from its own current tables, whoever uploaded
# the resident set last and whatever replaced the index's tables. The corpora
# and bases differ while N and stage1_dim stay the same, so a scan of stale
# tables would pass the resident set's size check.
@pytest.mark.parametrize("scenario", [
    # the second upload replaces the first index's resident set
    '''
    a, a_cpu = built(config(), corpus(31)), built(config(), corpus(31))
    b, b_cpu = built(config(), corpus(32)), built(config(), corpus(32))
    assert a.enable_gpu_stage1() and b.enable_gpu_stage1()
    assert same_answers(b, b_cpu, queries(33)) == 4
    assert same_answers(a, a_cpu, queries(34)) == 0
    ''',
    # a rebuild uploads the new tables
    '''
    gpu = built(config(), corpus(41))
    assert gpu.enable_gpu_stage1()
    gpu.build_float32(corpus(42))
    assert same_answers(gpu, built(config(), corpus(42)), queries(43)) == 4
    ''',
    # a load uploads the file's tables (other bases over the same corpus)
    '''
    path = os.path.join(os.environ["TMP_DIR"], "seed7.qk")
    saved = built(config(seed=7), corpus(51))
    assert saved.save_index(path)
    gpu = built(config(seed=8), corpus(51))
    assert gpu.enable_gpu_stage1()
    assert gpu.load_index(path)
    assert same_answers(gpu, saved, queries(52)) == 4
    ''',
    # caller bases upload the re-projected tables
    '''
    other = built(config(seed=9), corpus(61))
    gpu, cpu = built(config(), corpus(61)), built(config(), corpus(61))
    assert gpu.enable_gpu_stage1()
    for index in (gpu, cpu):
        index.set_basis(other.basis1(), other.basis2())
    assert same_answers(gpu, cpu, queries(62)) == 4
    ''',
], ids=["two indexes", "rebuild", "load", "set_basis"])
def test_each_index_is_answered_from_its_own_tables(run_gpu, scenario):
    run_gpu(scenario)


def test_enable_without_a_usable_library_returns_false(run_gpu):
    process = run_gpu('''
        assert not built(config(), corpus(91)).enable_gpu_stage1("/nonexistent/libOpenCL.so")
    ''')
    assert "[Quorel Kelvaro] OpenCL loader '/nonexistent/libOpenCL.so' failed to load" in process.stderr


def test_failed_scan_falls_back_and_the_next_search_tries_again(run_gpu):
    process = run_gpu('''
        data = corpus(71)
        gpu, cpu = built(config(), data), built(config(), data)
        assert gpu.enable_gpu_stage1()
        assert same_answers(gpu, cpu, queries(72)) == 4  # each launch attempted, and failed
    ''', QUOREL_SHIM_FAIL="clEnqueueNDRangeKernel")
    assert process.stderr.count("OpenCL error in launch gpu_stage1") == 4


def test_failed_upload_after_a_rebuild_switches_the_gpu_scan_off(run_gpu):
    # Five buffers succeed: the one-vector engine's two and the first upload's three.
    process = run_gpu('''
        gpu = built(config(), corpus(81))
        assert gpu.enable_gpu_stage1()
        gpu.build_float32(corpus(82))
        assert same_answers(gpu, built(config(), corpus(82)), queries(83)) == 0
        assert not gpu.enable_gpu_stage1()  # switched off: tries again, and fails
    ''', QUOREL_SHIM_FAIL="clCreateBuffer", QUOREL_SHIM_FAIL_AFTER="5")
    assert "OpenCL error in create gpu_stage1 pr1 buffer" in process.stderr


def test_rows_whose_squares_underflow_are_not_excluded_on_the_device(run_gpu):
    # Squares of 2.6e-23 round to 0, so the rows' computed norms are far below
    # their true ones: no stage-1 key of them proves anything, on the device as
    # on the processor, and the answer is the brute force's.
    run_gpu('''
        rows = np.full((2, 128), 2.6e-23)
        rows[0, 0], rows[1, 0] = 1.0e-22, 7.5e-23
        rows = rows.astype(np.float32)
        fields = dict(metric=qk.COSINE, normalize_input=False, quant=qk.NONE, k=1,
                      stage1_dim=16, stage2_dim=32)
        for query_norm in (1e17, 3e17, 9e17):
            wide = rows[1].astype(np.float64)
            q = (wide / np.linalg.norm(wide) * query_norm).astype(np.float32)
            for early_exit in (False, True):
                index = build_index(config_of(128, early_exit=early_exit, **fields), rows)
                assert index.enable_gpu_stage1()
                before = scans()
                result = index.search(q)
                assert scans() - before == 1
                assert result.indices == index.search_exact(q).indices
                audited = index.search_audited(q, max_audit_records=100)
                excluded = [r for r in audited["audit"] if r["excluded"]]
                assert [r["doc_id"] for r in excluded] == result.audit_ids
                assert all(r["true_cosine"] < result.audit_threshold for r in excluded)
                assert not set(result.audit_ids) & set(result.indices)
    ''')
