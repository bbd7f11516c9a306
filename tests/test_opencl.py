"""The OpenCL backend, run for real on the CPU OpenCL device (PoCL).

The test library libquorel_opencl_shim.so (built next to the module) forwards
to the system's libOpenCL.so.1, presents its devices as GPU devices and
injects failures on request (QUOREL_SHIM_FAIL, QUOREL_SHIM_FAIL_AFTER). The GPU
state is process-wide and cached, so every scenario runs in a fresh
interpreter.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _quorel_kelvaro as qk

BUILD_DIR = Path(qk.__file__).resolve().parent
SHIM = str(BUILD_DIR / "libquorel_opencl_shim.so")
SHIM_INCOMPLETE = str(BUILD_DIR / "libquorel_opencl_shim_incomplete.so")

P = "[Quorel Kelvaro] "
ENABLED = P + "SpeedEngine: GPU backend enabled (OpenCL QK^T + device topk, JIT-compiled kernels)."
NO_DEVICE = "no OpenCL GPU device found"
INIT_FAILED = "OpenCL kernels failed to build"


def resolved(name):
    return P + f"OpenCL loader resolved: {name}"


def fallback(reason):
    return P + f"SpeedEngine: GPU unavailable \u2014 falling back to CPU backend. Reason: {reason}"


def error(step, code):
    return P + f"OpenCL error in {step}: code {code}"


PRELUDE = """
import json, os, sys
import numpy as np
import _quorel_kelvaro as qk
SHIM = os.environ["TEST_SHIM"]

def state(engine):
    return {"backend": engine.backend_name(), "has_gpu": engine.has_gpu(),
            "reason": engine.gpu_reason()}

def report(**values):
    print(json.dumps(values))
"""


class Scenario:
    def __init__(self, result, stderr):
        self.result = result
        self.stderr = stderr
        # Only this system's diagnostics; the OpenCL runtime may add its own.
        self.lines = [line for line in stderr.splitlines() if line.startswith(P)]


@pytest.fixture(scope="session")
def pocl_cache(tmp_path_factory):
    # PoCL compiles kernels on first use; one cache serves every scenario.
    return tmp_path_factory.mktemp("pocl_cache")


@pytest.fixture
def run(pocl_cache):
    def run(body, **env):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_")}
        environment.update(PYTHONPATH=str(BUILD_DIR), POCL_CACHE_DIR=str(pocl_cache),
                           TEST_SHIM=SHIM)
        environment.update({k: str(v) for k, v in env.items()})
        process = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                                 env=environment, capture_output=True, text=True, timeout=600)
        assert process.returncode == 0, process.stderr
        output = process.stdout.strip().splitlines()
        return Scenario(json.loads(output[-1]) if output else None, process.stderr)

    return run


# ---------------------------------------------------------------------------
# Choice and loading of the library.

@pytest.mark.parametrize("env_value, opencl_lib, library, backend", [
    (None, "", "libOpenCL.so.1", "cpu"),   # unset: the system loader, whose PoCL has no GPU
    ("", "", "libOpenCL.so.1", "cpu"),     # empty counts as unset
    (SHIM, "", SHIM, "gpu"),               # the variable names the library
    ("/nonexistent/libOpenCL.so", SHIM, SHIM, "gpu"),  # an explicit path wins over the variable
])
def test_library_choice(run, env_value, opencl_lib, library, backend):
    env = {} if env_value is None else {"QUOREL_OPENCL_LIB": env_value}
    s = run(f"""
        e = qk.SpeedEngine(np.ones((4, 3), np.float32), 3, qk.L2, opencl_lib={opencl_lib!r})
        report(**state(e))
    """, **env)
    assert s.lines[0] == resolved(library)
    assert s.result["backend"] == backend
    if backend == "cpu":
        assert s.result["reason"] == NO_DEVICE
        assert s.lines == [resolved(library), fallback(NO_DEVICE)]
    else:
        assert s.result["reason"] == ""
        assert s.lines == [resolved(library), ENABLED]


@pytest.mark.parametrize("opencl_lib, env", [
    ("/nonexistent/libOpenCL.so", {}),                    # explicit path
    ("", {"QUOREL_OPENCL_LIB": "/nonexistent/libOpenCL.so"}),  # from the variable
])
def test_missing_library_prints_the_loader_error(run, opencl_lib, env):
    s = run(f"""
        e = qk.SpeedEngine(np.ones((4, 3), np.float32), 3, qk.L2, opencl_lib={opencl_lib!r})
        report(**state(e))
    """, **env)
    name = "/nonexistent/libOpenCL.so"
    assert len(s.lines) == 2
    head = P + f"OpenCL loader '{name}' failed to load: "
    assert s.lines[0].startswith(head)
    # The dynamic loader's own text, not an empty or generic one.
    assert "cannot open shared object file" in s.lines[0][len(head):]
    assert s.lines[1] == fallback(f"OpenCL loader not found: {name}")
    assert s.result == {"backend": "cpu", "has_gpu": False,
                        "reason": f"OpenCL loader not found: {name}"}


@pytest.mark.parametrize("library", [
    "libm.so.6",      # a shared library without any OpenCL entry point
    SHIM_INCOMPLETE,  # every entry point but the last one resolved
])
def test_library_without_the_entry_points(run, library):
    s = run(f"""
        e = qk.SpeedEngine(np.ones((4, 3), np.float32), 3, qk.L2, opencl_lib={library!r})
        report(**state(e))
    """)
    assert s.lines == [resolved(library), fallback(f"OpenCL loader not found: {library}")]
    assert s.result["backend"] == "cpu"


@pytest.mark.parametrize("shim_fail, line, platform_queries", [
    ("", ENABLED, 4),                 # the device query and the initialisation, once each
    ("no_gpu", fallback(NO_DEVICE), 2),  # no device: the cached answer serves the second engine
])
def test_same_library_twice_opens_it_once(run, tmp_path, shim_fail, line, platform_queries):
    trace = tmp_path / "trace"
    s = run("""
        x = np.ones((4, 3), np.float32)
        a = qk.SpeedEngine(x, 3, qk.L2)
        b = qk.SpeedEngine(x, 3, qk.L2, opencl_lib=SHIM)
        report(a=state(a), b=state(b))
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL=shim_fail, QUOREL_SHIM_TRACE=trace)
    assert s.lines == [resolved(SHIM), line, line]
    # Each query counts the platforms, then fetches them.
    assert trace.read_text().splitlines().count("clGetPlatformIDs") == platform_queries


def test_other_library_before_a_context_is_opened(run, tmp_path):
    # Without a context a different choice replaces the loaded library; an
    # explicit one that fails leaves none, so the next request opens again.
    other = str(tmp_path / "libother_opencl.so")
    shutil.copy(SHIM, other)
    s = run(f"""
        x = np.ones((4, 3), np.float32)
        qk.SpeedEngine(x, 3, qk.L2, opencl_lib=SHIM)
        qk.SpeedEngine(x, 3, qk.L2)
        qk.SpeedEngine(x, 3, qk.L2, opencl_lib="/nonexistent/libOpenCL.so")
        e = qk.SpeedEngine(x, 3, qk.L2, opencl_lib=SHIM)
        report(**state(e))
    """, QUOREL_OPENCL_LIB=other, QUOREL_SHIM_FAIL="no_gpu")
    assert s.lines[:4] == [resolved(SHIM), fallback(NO_DEVICE),
                           resolved(other), fallback(NO_DEVICE)]
    assert s.lines[4].startswith(P + "OpenCL loader '/nonexistent/libOpenCL.so' failed to load: ")
    assert s.lines[5:] == [fallback("OpenCL loader not found: /nonexistent/libOpenCL.so"),
                           resolved(SHIM), fallback(NO_DEVICE)]


def test_other_library_after_a_context_keeps_the_first(run, tmp_path):
    other = str(tmp_path / "libother_opencl.so")
    shutil.copy(SHIM, other)
    s = run(f"""
        rng = np.random.default_rng(3)
        x = rng.standard_normal((300, 8)).astype(np.float32)
        q = rng.standard_normal(8).astype(np.float32)
        a = qk.SpeedEngine(x, 8, qk.L2)
        b = qk.SpeedEngine(x[::-1].copy(), 8, qk.L2, opencl_lib={other!r})
        c = qk.SpeedEngine(x, 8, qk.L2, opencl_lib="/nonexistent/libOpenCL.so")
        expected = np.argsort(((x - q) ** 2).sum(1), kind="stable")[:5]
        report(states=[state(e) for e in (a, b, c)],
               ids=[e.search(q, 5)["indices"] for e in (a, b, c)],
               expected=expected.tolist(), expected_reversed=(299 - expected).tolist())
    """, QUOREL_OPENCL_LIB=SHIM)
    assert s.lines == [resolved(SHIM), ENABLED, ENABLED, ENABLED]
    assert [st["backend"] for st in s.result["states"]] == ["gpu"] * 3
    r = s.result
    assert r["ids"] == [r["expected"], r["expected_reversed"], r["expected"]]


# ---------------------------------------------------------------------------
# Failures of the backend's initialisation, each injected on its own.

@pytest.mark.parametrize("shim_fail, after, lines, reason", [
    ("no_platform", 0, [], NO_DEVICE),   # no OpenCL platform at all
    ("no_gpu", 0, [], NO_DEVICE),        # platforms, but none with a GPU device
    ("clCreateContext", 0, [error("clCreateContext", -6)], INIT_FAILED),
    ("clCreateCommandQueue", 0, [error("clCreateCommandQueue", -5)], INIT_FAILED),
    ("clCreateProgramWithSource", 0, [error("clCreateProgramWithSource", -30)], INIT_FAILED),
    ("clCreateKernel", 7, [], INIT_FAILED),  # the eighth kernel missing: no line
])
def test_initialisation_failure_and_later_engines(run, shim_fail, after, lines, reason):
    s = run("""
        x = np.ones((4, 3), np.float32)
        a = qk.SpeedEngine(x, 3, qk.L2)
        b = qk.SpeedEngine(x, 3, qk.COSINE)
        report(a=state(a), b=state(b), ids=a.search(np.ones(3, np.float32), 2)["indices"])
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL=shim_fail, QUOREL_SHIM_FAIL_AFTER=after)
    # The failure is reported once; every later engine is told there is no device.
    assert s.lines == [resolved(SHIM), *lines, fallback(reason), fallback(NO_DEVICE)]
    assert s.result["a"] == {"backend": "cpu", "has_gpu": False, "reason": reason}
    assert s.result["b"] == {"backend": "cpu", "has_gpu": False, "reason": NO_DEVICE}
    assert len(s.result["ids"]) == 2  # the CPU answers


@pytest.mark.parametrize("shim_fail, log", [
    ("clBuildProgram", "injected build failure: error: unknown type name 'flaot'"),
    ("clBuildProgram_long_log", ""),  # a log too long for 16384 bytes is not read
])
def test_build_failure_prints_the_log_once(run, shim_fail, log, tmp_path):
    trace = tmp_path / "trace"
    s = run("""
        x = np.ones((4, 3), np.float32)
        a = qk.SpeedEngine(x, 3, qk.L2)
        b = qk.SpeedEngine(x, 3, qk.L2)
        report(a=state(a), b=state(b))
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL=shim_fail, QUOREL_SHIM_TRACE=trace)
    assert (P + f"OpenCL kernel build failed:\n{log}\n") in s.stderr
    assert s.stderr.count("OpenCL kernel build failed") == 1
    assert s.lines[-2:] == [fallback(INIT_FAILED), fallback(NO_DEVICE)]
    assert trace.read_text().splitlines().count("clBuildProgram") == 1


@pytest.mark.parametrize("env, body, message", [
    ({"QUOREL_OPENCL_LIB": "/nonexistent/libOpenCL.so"}, "",
     "SpeedEngine: GPU required but the OpenCL loader is missing. Reason: OpenCL loader not "
     "found: /nonexistent/libOpenCL.so. Set SpeedEngine(opencl_lib=...) or QUOREL_OPENCL_LIB "
     "to an installed loader/driver .so."),
    ({"QUOREL_SHIM_FAIL": "no_gpu"}, "",
     "SpeedEngine: GPU required but no OpenCL device is available. Reason: " + NO_DEVICE),
    ({"QUOREL_SHIM_FAIL": "clBuildProgram"}, "",
     "SpeedEngine: GPU required but the OpenCL backend failed to initialize. Reason: "
     + INIT_FAILED),
    # After any failure a later engine is told there is no device.
    ({"QUOREL_SHIM_FAIL": "clCreateContext"}, "qk.SpeedEngine(x, 3, qk.L2)",
     "SpeedEngine: GPU required but no OpenCL device is available. Reason: " + NO_DEVICE),
])
def test_require_gpu_raises_with_the_reason(run, env, body, message):
    env = {"QUOREL_OPENCL_LIB": SHIM, **env}
    s = run(f"""
        x = np.ones((4, 3), np.float32)
        {body}
        try:
            qk.SpeedEngine(x, 3, qk.L2, require_gpu=True)
            report(raised=None)
        except RuntimeError as exc:
            report(raised=str(exc))
    """, **env)
    assert s.result["raised"] == message


BUFFERS_REQUIRED = ("SpeedEngine: GPU required but the engine's device buffers could not be "
                    "created. Reason: ")


@pytest.mark.parametrize("require_gpu", [False, True])
@pytest.mark.parametrize("shape, shim_fail, after, line, reason", [
    # No values: nothing to place on the device, no buffer of 0 bytes is asked for.
    ((0, 8), "", 0, None,
     "empty corpus: 0 vectors of dimension 8 leave no device buffer to create"),
    ((5, 0), "", 0, None,
     "empty corpus: 5 vectors of dimension 0 leave no device buffer to create"),
    ((5, 8), "clCreateBuffer", 0, error("create corpus buffer", -4),
     "OpenCL error in create corpus buffer: code -4"),
    ((5, 8), "clCreateBuffer", 1, error("create norms buffer", -4),
     "OpenCL error in create norms buffer: code -4"),
    ((5, 8), "clEnqueueWriteBuffer", 0, error("write corpus buffer", -5),
     "OpenCL error in write corpus buffer: code -5"),
])
def test_engine_left_on_the_cpu_by_its_buffers_says_why(run, shape, shim_fail, after, line,
                                                         reason, require_gpu):
    s = run(f"""
        x = np.arange({shape[0] * shape[1]}, dtype=np.float32).reshape({shape})
        try:
            e = qk.SpeedEngine(x, {shape[1]}, qk.L2, require_gpu={require_gpu})
        except RuntimeError as exc:
            report(raised=str(exc))
        else:
            report(raised=None, state=state(e),
                   ids=e.search(np.zeros({shape[1]}, np.float32), 3)["indices"])
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL=shim_fail, QUOREL_SHIM_FAIL_AFTER=after)
    diagnostics = [resolved(SHIM)] + ([line] if line else [])
    if require_gpu:
        assert s.result == {"raised": BUFFERS_REQUIRED + reason}
        assert s.lines == diagnostics
    else:
        assert s.lines == diagnostics + [fallback(reason)]
        assert s.result["state"] == {"backend": "cpu", "has_gpu": False, "reason": reason}
        assert sorted(s.result["ids"]) == list(range(min(3, shape[0])))


@pytest.mark.parametrize("n, dim, reason", [
    (3, 513, "dim 513 exceeds the GPU kernels' limit of 512"),
    (2 ** 24, 0, "16777216 vectors exceed the GPU kernels' limit of 16777215"),
])
def test_engine_beyond_the_kernel_limits_stays_on_the_cpu(run, n, dim, reason):
    s = run(f"""
        x = np.zeros(({n}, {dim}), np.float32)
        e = qk.SpeedEngine(x, {dim}, qk.L2)
        try:
            qk.SpeedEngine(x, {dim}, qk.L2, require_gpu=True)
            raised = None
        except RuntimeError as exc:
            raised = str(exc)
        report(state=state(e), raised=raised)
    """, QUOREL_OPENCL_LIB=SHIM)
    # Decided before the library is touched.
    assert s.lines == [fallback(reason)]
    assert s.result["state"] == {"backend": "cpu", "has_gpu": False, "reason": reason}
    assert s.result["raised"] == ("SpeedEngine: GPU required but the GPU kernels cannot serve "
                                  "this engine. Reason: " + reason)


# ---------------------------------------------------------------------------
# Results of the GPU path against the brute force, with the documented order of
# ties: descending score, then lower chunk, then lower work-item, then lower id.

def documented_top(scores, k, chunks, local_size):
    n = scores.shape[-1]
    per = -(-n // chunks)
    ids = np.arange(n)
    chunk = ids // per
    item = (ids - chunk * per) % local_size
    order = np.lexsort((ids, item, chunk, -scores))
    return order[:min(k, n)].tolist()


def tied_corpus(rng, n, d, metric, dtype):
    if metric == "L2":
        # Small integers: exact scores, many equal ones.
        return rng.integers(0, 4, (n, d)).astype(dtype)
    # Repeated rows score alike; distinct rows are far apart.
    if dtype == np.uint8:
        base = rng.integers(1, 256, (64, d)).astype(np.uint8)
    else:
        base = rng.standard_normal((64, d)).astype(np.float32)
    return base[rng.integers(0, 64, n)]


def engine_scores(corpus, queries, metric):
    x = corpus.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "L2":
        return 2 * q @ x.T - (x * x).sum(1)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return q @ x.T  # the query's scale does not change the order


@pytest.mark.parametrize("metric", ["L2", "COSINE"])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
# Chunks and local size of the batch (nq queries) and of a single search.
@pytest.mark.parametrize("nq, n, k, batch_layout, single_layout", [
    (1, 1000, 10, (4, 256), (4, 256)),       # 4 chunks of 250 ids, one id per work-item
    (100, 15000, 16, (40, 256), (59, 256)),  # batch: 40 chunks of 375, work-items hold two ids
    (5, 20000, 16, (64, 256), (64, 256)),    # 64 chunks of 313, the longest device list
    (3, 10, 20, (1, 10), (1, 10)),           # k above N gives N ids, still from the device
])
def test_gpu_ids_equal_the_brute_force(run, tmp_path, metric, dtype, nq, n, k, batch_layout,
                                       single_layout):
    rng = np.random.default_rng(11)
    d = 7
    corpus = tied_corpus(rng, n, d, metric, dtype)
    if metric == "L2":
        queries = rng.integers(0, 4, (nq, d)).astype(np.float32)
    else:
        queries = rng.standard_normal((nq, d)).astype(np.float32)
    np.save(tmp_path / "corpus.npy", corpus)
    np.save(tmp_path / "queries.npy", queries)
    s = run(f"""
        corpus = np.load({str(tmp_path / "corpus.npy")!r})
        queries = np.load({str(tmp_path / "queries.npy")!r})
        e = qk.SpeedEngine(corpus, {d}, qk.{metric})
        single = [e.search(q, {k}) for q in queries]
        batch = e.search_batch(queries, {nq}, {k})
        report(state=state(e), single=[r["indices"] for r in single],
               pairs=[r["bound_pairs"] for r in single], batch=batch["indices"])
    """, QUOREL_OPENCL_LIB=SHIM)
    assert s.result["state"]["backend"] == "gpu"
    scores = engine_scores(corpus, queries, metric)
    single = [documented_top(scores[i], k, *single_layout) for i in range(nq)]
    batch = [documented_top(scores[i], k, *batch_layout) for i in range(nq)]
    assert all(len(ids) == min(k, n) for ids in single)
    assert s.result["single"] == single
    assert s.result["batch"] == [i for ids in batch for i in ids]
    assert s.result["pairs"] == [n] * nq


@pytest.mark.parametrize("n, expected", [
    (1000, [0, 1, 2]),         # four chunks of 250: work-items 0, 1, 2 of chunk 0
    (100000, [0, 256, 512]),   # 64 chunks of 1563: work-item 0 of chunk 0 fills the list
])
def test_zero_query_ties_follow_the_work_items(run, n, expected):
    s = run(f"""
        x = np.random.default_rng(5).standard_normal(({n}, 1)).astype(np.float32)
        e = qk.SpeedEngine(x, 1, qk.COSINE)
        report(ids=e.search(np.zeros(1, np.float32), 3)["indices"], backend=e.backend_name())
    """, QUOREL_OPENCL_LIB=SHIM)
    assert s.result == {"ids": expected, "backend": "gpu"}


def test_engines_search_their_own_corpus_and_release_their_buffers(run, tmp_path):
    trace = tmp_path / "trace"
    s = run("""
        rng = np.random.default_rng(8)
        xa = rng.standard_normal((500, 6)).astype(np.float32)
        xb = rng.standard_normal((700, 6)).astype(np.float32)
        q = rng.standard_normal(6).astype(np.float32)
        a = qk.SpeedEngine(xa, 6, qk.L2)
        b = qk.SpeedEngine(xb, 6, qk.L2)
        ia, ib = a.search(q, 4)["indices"], b.search(q, 4)["indices"]
        trace = os.environ["QUOREL_SHIM_TRACE"]
        before = open(trace).read().splitlines().count("clReleaseMemObject")
        del a
        after = open(trace).read().splitlines().count("clReleaseMemObject")
        report(ia=ia, ib=ib, ib_again=b.search(q, 4)["indices"], released=after - before,
               ea=np.argsort(((xa - q) ** 2).sum(1))[:4].tolist(),
               eb=np.argsort(((xb - q) ** 2).sum(1))[:4].tolist())
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_TRACE=trace)
    r = s.result
    assert r["ia"] == r["ea"] and r["ib"] == r["eb"] == r["ib_again"]
    assert r["released"] == 2  # the corpus and norms buffers of the destroyed engine


def test_zero_k_and_negative_k_on_the_gpu(run):
    s = run("""
        e = qk.SpeedEngine(np.ones((10, 3), np.float32), 3, qk.L2)
        q = np.ones(3, np.float32)
        try:
            e.search(q, -1)
            negative = None
        except ValueError:
            negative = "ValueError"
        report(backend=e.backend_name(), zero=e.search(q, 0)["indices"],
               batch_zero=e.search_batch(np.ones((2, 3), np.float32), 2, 0)["indices"],
               no_queries=e.search_batch(np.ones((0, 3), np.float32), 0, 3)["indices"],
               negative=negative)
    """, QUOREL_OPENCL_LIB=SHIM)
    assert s.result == {"backend": "gpu", "zero": [], "batch_zero": [], "no_queries": [],
                        "negative": "ValueError"}
    assert s.lines == [resolved(SHIM), ENABLED]  # nothing failed, nothing printed


@pytest.mark.parametrize("metric, shim_fail, after, steps, code", [
    ("L2", "clCreateBuffer", 2, ["create topk query buffer"] * 2, -4),
    ("L2", "clEnqueueWriteBuffer", 2, ["write topk query buffer"] * 2, -5),
    ("COSINE", "clEnqueueNDRangeKernel", 0, ["launch normalize_queries"] * 2, -5),
    ("L2", "clEnqueueNDRangeKernel", 0, ["launch qkt_fused_topk"] * 2, -5),
    # The merge of the single search fails, then every launch of the batch.
    ("L2", "clEnqueueNDRangeKernel", 1, ["launch topk_merge_scores", "launch qkt_fused_topk"], -5),
    ("L2", "clCreateBuffer", 3, ["create topk ids buffer"] * 2, -4),
    ("L2", "clCreateBuffer", 4, ["create topk chunk buffer"] * 2, -4),
    ("L2", "clSetKernelArg", 0, ["set qkt_fused_topk arguments"] * 2, -50),
    ("L2", "clEnqueueReadBuffer", 0, ["read topk ids"] * 2, -5),
])
def test_failed_topk_call_is_answered_on_the_cpu(run, metric, shim_fail, after, steps, code):
    s = run(f"""
        rng = np.random.default_rng(4)
        x = rng.standard_normal((400, 5)).astype(np.float32)
        qs = rng.standard_normal((2, 5)).astype(np.float32)
        e = qk.SpeedEngine(x, 5, qk.{metric})
        single = e.search(qs[0], 16)
        batch = e.search_batch(qs, 2, 16)
        if {metric!r} == "L2":
            scores = 2 * qs.astype(np.float64) @ x.T - (x.astype(np.float64) ** 2).sum(1)
        else:
            scores = qs.astype(np.float64) @ (x / np.linalg.norm(x, axis=1, keepdims=True)).T
        expected = np.argsort(-scores, axis=1)[:, :16]
        report(backend=e.backend_name(), single=single["indices"], pairs=single["bound_pairs"],
               batch=batch["indices"], expected=expected.tolist())
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL=shim_fail, QUOREL_SHIM_FAIL_AFTER=after)
    r = s.result
    assert r["backend"] == "gpu"
    assert r["single"] == r["expected"][0]
    assert r["batch"] == r["expected"][0] + r["expected"][1]
    assert r["pairs"] == 400
    assert s.lines == [resolved(SHIM), ENABLED, *(error(step, code) for step in steps)]


# ---------------------------------------------------------------------------
# Answers the device lists cannot give in full: NaN scores, scores below the
# kernels' empty mark, more than 16 ids. The CPU brute force answers those, so
# every backend returns min(k, N) real ids per query, ranked alike.

def reference_top(scores, k):
    """Ids by descending score, -inf below every number and NaN last."""
    return np.argsort(-scores, kind="stable")[:k].tolist()


@pytest.mark.parametrize("metric", ["L2", "COSINE"])
def test_nan_row_neither_repeats_nor_loses_an_id(run, metric):
    rng = np.random.default_rng(0)
    corpus = rng.standard_normal((20000, 4)).astype(np.float32)
    corpus[5] = 1
    corpus[261] = np.nan
    queries = np.stack([np.ones(4, np.float32), rng.standard_normal(4).astype(np.float32)])
    s = run(f"""
        rng = np.random.default_rng(0)
        x = rng.standard_normal((20000, 4)).astype(np.float32)
        x[5] = 1
        x[261] = np.nan
        queries = np.array({queries.tolist()}, np.float32)
        e = qk.SpeedEngine(x, 4, qk.{metric})
        report(backend=e.backend_name(), single=[e.search(q, 5)["indices"] for q in queries],
               batch=e.search_batch(queries, 2, 5)["indices"])
    """, QUOREL_OPENCL_LIB=SHIM)
    expected = [reference_top(scores, 5) for scores in engine_scores(corpus, queries, metric)]
    assert expected[0][0] == 5
    assert s.result == {"backend": "gpu", "single": expected,
                        "batch": expected[0] + expected[1]}


# The last row is (value, 0).
@pytest.mark.parametrize("metric, value", [
    ("L2", np.inf),      # 2·ip − ‖v‖² = inf − inf: NaN
    ("L2", np.nan),      # NaN
    ("L2", 1e20),        # ‖v‖² overflows to inf: −inf
    ("L2", 1e15),        # about −1e30, below the kernels' empty mark of −1e29
    ("COSINE", np.inf),  # scaled by 1/inf = 0 to a NaN row
])
def test_rows_the_device_cannot_rank_still_come_last(run, metric, value):
    s = run(f"""
        x = np.array([[1, 0], [0, 0.5], [float("{value}"), 0]], np.float32)
        queries = np.array([[1, 0.5], [2, 1]], np.float32)
        e = qk.SpeedEngine(x, 2, qk.{metric})
        report(backend=e.backend_name(),
               single=[e.search(q, k)["indices"] for q in queries for k in (2, 3)],
               batch=[e.search_batch(queries, 2, k)["indices"] for k in (2, 3)])
    """, QUOREL_OPENCL_LIB=SHIM)
    assert s.result == {"backend": "gpu", "single": [[0, 1], [0, 1, 2]] * 2,
                        "batch": [[0, 1] * 2, [0, 1, 2] * 2]}


@pytest.mark.parametrize("metric", ["L2", "COSINE"])
def test_k_above_16_gives_k_ids_per_query(run, metric):
    rng = np.random.default_rng(12)
    corpus = rng.standard_normal((1000, 6)).astype(np.float32)
    queries = rng.standard_normal((3, 6)).astype(np.float32)
    s = run(f"""
        rng = np.random.default_rng(12)
        x = rng.standard_normal((1000, 6)).astype(np.float32)
        queries = rng.standard_normal((3, 6)).astype(np.float32)
        e = qk.SpeedEngine(x, 6, qk.{metric})
        single = [e.search(q, 20) for q in queries]
        report(backend=e.backend_name(), single=[r["indices"] for r in single],
               pairs=[r["bound_pairs"] for r in single],
               batch=e.search_batch(queries, 3, 20)["indices"])
    """, QUOREL_OPENCL_LIB=SHIM)
    expected = [reference_top(scores, 20) for scores in engine_scores(corpus, queries, metric)]
    # Split by k, the flat batch list gives each query its own 20 ids.
    assert s.result == {"backend": "gpu", "single": expected, "pairs": [1000] * 3,
                        "batch": [i for ids in expected for i in ids]}


def corpus_of_kind(kind, rng, n, d):
    x = rng.standard_normal((n, d)).astype(np.float32)
    rows = rng.choice(n, n // 2 if n < 20 else 6, replace=False)
    if kind == "nan rows":
        x[rows] = np.nan
    elif kind == "nan coordinates":
        x[rows, 0] = np.nan
    elif kind == "inf coordinates":
        x[rows[::2], 1] = np.inf
        x[rows[1::2], 2] = -np.inf
    elif kind == "huge rows":
        x[rows] *= np.float32(1e15)
    return x


@pytest.mark.parametrize("metric", ["L2", "COSINE"])
@pytest.mark.parametrize("kind", [
    "finite",           # every list comes from the device for k up to 16
    "nan rows",         # NaN scores, never in a device list
    "nan coordinates",  # likewise, from one coordinate
    "inf coordinates",  # -inf and NaN under L2, NaN under cosine
    "huge rows",        # L2 scores near -1e30, dropped by the merges as empty
])
def test_gpu_answers_equal_the_cpu_answers(run, tmp_path, metric, kind):
    rng = np.random.default_rng(31)
    # A small corpus whose bad rows leave the device lists short, and a larger
    # one whose finite rows fill them.
    for n in (12, 300):
        np.save(tmp_path / f"corpus{n}.npy", corpus_of_kind(kind, rng, n, 8))
    np.save(tmp_path / "queries.npy", rng.standard_normal((4, 8)).astype(np.float32))
    body = f"""
        queries = np.load({str(tmp_path / "queries.npy")!r})
        answers = {{}}
        for n in (12, 300):
            e = qk.SpeedEngine(np.load({str(tmp_path)!r} + f"/corpus{{n}}.npy"), 8, qk.{metric})
            for k in (1, 16, 17, n, n + 5):
                answers[f"{{n}} {{k}}"] = {{
                    "single": [e.search(q, k)["indices"] for q in queries],
                    "batch": e.search_batch(queries, 4, k)["indices"]}}
        report(backend=e.backend_name(), answers=answers)
    """
    gpu = run(body, QUOREL_OPENCL_LIB=SHIM).result
    cpu = run(body, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL="no_gpu").result
    assert (gpu["backend"], cpu["backend"]) == ("gpu", "cpu")
    for case, answer in gpu["answers"].items():
        n, k = map(int, case.split())
        assert [len(ids) for ids in answer["single"]] == [min(k, n)] * 4, case
        assert len(answer["batch"]) == 4 * min(k, n), case
        assert answer == cpu["answers"][case], case


# ---------------------------------------------------------------------------
# The batched stage-1 bound.

def stage1_keys(pq, pr1, e1, vn, bias, is_l2):
    """The bound and its key in single precision, summed in coordinate order."""
    f = np.float32
    ip = np.zeros((pq.shape[0], pr1.shape[0]), f)
    for j in range(pq.shape[1]):
        ip = ip + pq[:, j:j + 1] * pr1[:, j][None, :]
    ub = ip + e1[None, :] * bias[:, 0:1]
    ub = ub + bias[:, 1:2]
    ub = ub + f(1e-4)
    if is_l2:
        return vn[None, :] * vn[None, :] + bias[:, 2:3] - f(2.0) * ub
    return -ub


def test_bound_stage1_gpu_equals_the_single_precision_bound(run, tmp_path):
    rng = np.random.default_rng(21)
    nq, n, s1 = 3, 700, 24
    arrays = {
        "pq": rng.standard_normal((nq, s1)).astype(np.float32),
        "pr1": rng.standard_normal((n, s1)).astype(np.float32),
        "e1": rng.random(n).astype(np.float32),
        "vn": (1 + rng.random(n)).astype(np.float32),
        "bias": rng.random((nq, 3)).astype(np.float32),
    }
    np.savez(tmp_path / "tables.npz", **arrays)
    s = run(f"""
        t = np.load({str(tmp_path / "tables.npz")!r})
        e = qk.SpeedEngine(np.ones((2, 2), np.float32), 2, qk.L2)
        args = (t["pq"], t["pr1"], t["e1"], t["vn"], t["bias"])
        wide = np.ones((1, 513), np.float32)
        unsupported = e.bound_stage1_gpu(wide, np.ones((4, 513), np.float32),
                                         np.ones(4, np.float32), np.ones(4, np.float32),
                                         np.ones((1, 3), np.float32), 1)
        report(cosine=e.bound_stage1_gpu(*args, 0).tolist(),
               l2=e.bound_stage1_gpu(*args, 5).tolist(),
               unsupported=unsupported.tolist())
    """, QUOREL_OPENCL_LIB=SHIM)
    a = arrays
    cosine = np.array(s.result["cosine"], np.float32)
    l2 = np.array(s.result["l2"], np.float32)
    np.testing.assert_array_equal(cosine, stage1_keys(a["pq"], a["pr1"], a["e1"], a["vn"],
                                                      a["bias"], False))
    np.testing.assert_array_equal(l2, stage1_keys(a["pq"], a["pr1"], a["e1"], a["vn"],
                                                  a["bias"], True))
    assert s.result["unsupported"] == [[0.0] * 4]
    assert s.lines == [resolved(SHIM), ENABLED,
                       P + "bound_stage1_gpu: s1=513 > 512 unsupported"]


@pytest.mark.parametrize("after, step", [
    (2, "create bound pq buffer"),      # the engine's two buffers, then the first bound buffer
    (4, "create bound e1 buffer"),
    (7, "create bound scores buffer"),
])
def test_bound_stage1_gpu_buffer_failure_leaves_zeros(run, after, step):
    s = run("""
        e = qk.SpeedEngine(np.ones((2, 2), np.float32), 2, qk.L2)
        ones = np.ones((5, 4), np.float32)
        out = e.bound_stage1_gpu(ones[:2], ones, ones[:, 0].copy(), ones[:, 0].copy(),
                                 ones[:2, :3].copy(), 1)
        report(out=out.tolist())
    """, QUOREL_OPENCL_LIB=SHIM, QUOREL_SHIM_FAIL="clCreateBuffer", QUOREL_SHIM_FAIL_AFTER=after)
    assert s.result["out"] == [[0.0] * 5] * 2
    assert s.lines == [resolved(SHIM), ENABLED, error(step, -4)]

