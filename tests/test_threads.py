"""Calls from several Python threads at once.

The calls let go of the interpreter lock while the core works, so searches of
one index or engine run side by side and a call that changes an index runs
alone. Each scenario runs in a fresh interpreter: the OpenMP team size, the
GPU backend and the interpreter's switch interval belong to the process.
Every answer is compared without its latency, the one field that is a
measurement.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import _quorel_kelvaro as qk
from index_helpers import outputs_at_thread_counts

BUILD_DIR = os.path.dirname(os.path.abspath(qk.__file__))
HELPERS_DIR = os.path.dirname(os.path.abspath(__file__))
SHIM = os.path.join(BUILD_DIR, "libquorel_opencl_shim.so")

# What every scenario shares: corpora, the answer of each search kind as
# plain data, and a pool of Python threads that runs calls in a shuffled order.
PRELUDE = '''
import json, re, sys, threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

DIM = 24

def config(**fields):
    return config_of(DIM, **{"stage1_dim": 8, "stage2_dim": 12, "k": 5, **fields})

def floats(seed, n):
    return np.random.default_rng(seed).integers(0, 256, (n, DIM)).astype(np.float32)

def encodable_floats(seed, n):
    """floats(seed, n) moved into [-1, 1), which an 8-bit index encodes unclamped."""
    return floats(seed, n) / np.float32(128) - np.float32(1)

def index_answers(index, q):
    """Every single-query search kind of index for q, latency left out."""
    r = index.search(q)
    staged = [r.indices, r.k1, r.k2, r.k3, r.bound_pairs, r.bound_violations,
              r.pruned_by_bound, r.exact_evals, r.audit_ids, r.audit_ubs, r.recall_guarantee]
    audited = index.search_audited(q, 5, 40)
    commitment = index.search_with_commitment(q, 5, 8)
    for record in (audited, commitment):
        del record["latency_ms"]
    text = re.sub(r'"latency_ms": [^,]*,', "", index.audit_json(q, 5, 40))
    return [staged, index.search_exact(q).indices, audited, commitment, text]

def threaded(calls, threads, repeats=3, seed=0):
    """Results of the calls (each run repeats times), run by threads Python
    threads in a shuffled order, in the order of calls."""
    order = np.random.default_rng(seed).permutation(len(calls) * repeats)
    with ThreadPoolExecutor(threads) as pool:
        futures = [(i % len(calls), pool.submit(calls[i % len(calls)])) for i in order]
        results = [[] for _ in calls]
        for i, future in futures:
            results[i].append(future.result())
    return results
'''


def run_script(body, timeout=300, **env):
    """Runs PRELUDE + body in a fresh interpreter; returns its standard output."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QUOREL_")}
    environment.update(PYTHONPATH=os.pathsep.join([BUILD_DIR, HELPERS_DIR]), **env)
    process = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                             env=environment, capture_output=True, text=True, timeout=timeout)
    assert process.returncode == 0, process.stdout + process.stderr
    return process.stdout


# ---------------------------------------------------------------------------
# Searches of one index or engine side by side.

INDEX_SEARCHES = PRELUDE + '''
fields = json.loads(sys.argv[1])
# Above the size at which one query spreads over the OpenMP team.
corpus = encodable_floats(1, 9000)
index = build_index(config(seed=7, **{k: getattr(qk, v) if isinstance(v, str) else v
                                      for k, v in fields.items()}), corpus)
queries = encodable_floats(2, 12)
serial = [index_answers(index, q) for q in queries]
batch = index.search_batch(queries, len(queries), 5)
calls = [lambda q=q: index_answers(index, q) for q in queries]
calls.append(lambda: index.search_batch(queries, len(queries), 5))
for threads in (2, 8):
    results = threaded(calls, threads)
    for expected, got in zip(serial + [batch], results):
        assert all(answer == expected for answer in got)
print(json.dumps([serial, batch]))
'''


@pytest.mark.parametrize("fields", [
    {"metric": "L2", "quant": "INT8"},                          # 8-bit tables, stage 2 on
    {"metric": "COSINE", "quant": "NONE", "stage2_dim": 0},     # float tables, stage 1 only
    {"metric": "L2", "quant": "NONE", "early_exit": True},      # the early-exit walk
    {"metric": "COSINE", "quant": "INT8", "postfilter": False},  # answers from the pool keys
])
def test_threads_searching_one_index_give_the_serial_answers(fields):
    import json
    # The same answers in every thread, and the same at one OpenMP thread and at three.
    outputs = outputs_at_thread_counts(INDEX_SEARCHES, ["1", "3"], json.dumps(fields))
    assert outputs[0] == outputs[1]


ENGINE_SEARCHES = '''
corpus = floats(3, 5000)
queries = floats(4, 16)
engines = [qk.SpeedEngine(corpus, DIM, metric, n_anchors=anchors, **gpu)
           for metric in (qk.COSINE, qk.L2) for anchors in ANCHORS]
assert all(e.backend_name() == BACKEND for e in engines)
calls = []
for e in engines:
    calls += [lambda e=e, q=q, k=k: e.search(q, k)["indices"] for q in queries for k in (1, 10, 40)]
    calls += [lambda e=e: e.search_batch(queries, len(queries), 10)["indices"]]
serial = [call() for call in calls]
for threads in (3, 8):
    assert threaded(calls, threads) == [[answer] * 3 for answer in serial]
'''


@pytest.mark.parametrize("backend, settings", [
    # brute force and anchor lists on the processor
    ("cpu", "ANCHORS = (0, 16); gpu = {}"),
    # the device top-k through the test OpenCL library (k 40 is answered on the CPU)
    ("gpu", "ANCHORS = (0,); gpu = dict(require_gpu=True)"),
])
def test_threads_searching_one_engine_give_the_serial_answers(tmp_path, backend, settings):
    env = {"QUOREL_OPENCL_LIB": SHIM, "POCL_CACHE_DIR": str(tmp_path)} if backend == "gpu" else {}
    run_script(f"BACKEND = {backend!r}; {settings}\n" + textwrap.dedent(ENGINE_SEARCHES), **env)


def test_threads_sharing_the_gpu_backend_give_the_serial_answers(tmp_path):
    # Engine searches, device stage-1 scans of two indexes and the batched bound
    # all use the one backend; each call takes its turn on it, so no call
    # reads another's buffers or resident set.
    run_script('''
        corpus = floats(5, 3000)
        queries = floats(6, 6)
        engine = qk.SpeedEngine(corpus, DIM, qk.L2, require_gpu=True)
        cfg = config(seed=3, quant=qk.NONE)
        first, second = build_index(cfg, corpus), build_index(cfg, corpus[::-1].copy())
        twins = build_index(cfg, corpus), build_index(cfg, corpus[::-1].copy())
        assert first.enable_gpu_stage1() and second.enable_gpu_stage1()
        rng = np.random.default_rng(8)
        pq = rng.standard_normal((3, 8)).astype(np.float32)
        pr1 = rng.standard_normal((500, 8)).astype(np.float32)
        e1 = rng.random(500).astype(np.float32)
        vn = (1.0 + rng.random(500)).astype(np.float32)
        bias = np.tile(np.float32([0.5, 0.125, 2.0]), (3, 1))
        calls = [lambda q=q: engine.search(q, 8)["indices"] for q in queries]
        calls += [lambda q=q, i=i: i.search(q).indices for q in queries for i in (first, second)]
        calls += [lambda: engine.bound_stage1_gpu(pq, pr1, e1, vn, bias, 1).tolist()]
        serial = [call() for call in calls]
        # The indexes' answers on the device are those of their processor twins.
        assert serial[6:18] == [i.search(q).indices for q in queries for i in twins]
        for threads in (2, 8):
            assert threaded(calls, threads) == [[answer] * 3 for answer in serial]
    ''', QUOREL_OPENCL_LIB=SHIM, POCL_CACHE_DIR=str(tmp_path))


# ---------------------------------------------------------------------------
# A writer against searchers: every answer is the old state's or the new one's.

# Each writer switches an index between two states, A and B, again and again,
# while searcher threads search it. The expected answers of each state come
# from an index brought to that state alone. The byte corpora reach the index
# as arrays nobody else holds, so the index alone keeps them alive.
WRITER_SCENARIO = '''
def staged(result):
    # The bound-driven counts and the gain tell two states apart even where
    # their ids agree.
    return [result.indices, result.exact_evals, result.pruned_by_bound, result.modulation_gain]

# One call each: a writer may run between two calls.
KINDS = [lambda index, q: staged(index.search(q)),
         lambda index, q: index.search_exact(q).indices,
         lambda index, q: re.sub(r'"latency_ms": [^,]*,', "", index.audit_json(q, 5, 10))]

def expected(index):
    return [[kind(index, q) for q in queries] for kind in KINDS] + [
        index.search_batch(queries, len(queries), 5)]

def searches(index, number):
    rng = np.random.default_rng(number)
    while not done.is_set():
        kind = int(rng.integers(len(KINDS) + 1))
        if kind == len(KINDS):
            got = index.search_batch(queries, len(queries), 5)
            old, new = states[0][kind], states[1][kind]
        else:
            i = int(rng.integers(len(queries)))
            got = KINDS[kind](index, queries[i])
            old, new = states[0][kind][i], states[1][kind][i]
        assert got in (old, new), (kind, got)
        seen[got == new] += 1

def writes(index, rounds):
    for r in range(rounds):
        switch(index, r % 2)

cfg = config(seed=5, quant=qk.NONE)
queries = floats(9, 6)
SETUP
states = [expected(make(state)) for state in (0, 1)]
assert states[0] != states[1]
index = make(0)
done = threading.Event()
seen = [0, 0]
errors = []
def guarded(target, *args):
    try:
        target(*args)
    except BaseException as error:
        errors.append(error)
        done.set()
threading.excepthook = lambda hook: errors.append(hook.exc_value) or done.set()
searchers = [threading.Thread(target=searches, args=(index, number)) for number in range(6)]
for thread in searchers:
    thread.start()
writer = threading.Thread(target=guarded, args=(writes, index, ROUNDS))
writer.start()
writer.join()
done.set()
for thread in searchers:
    thread.join()
assert not errors, errors
print(json.dumps(seen))
'''

WRITERS = {
    # build_numpy and build from corpora only the index holds
    "build_numpy": (8, '''
        corpora = [byte_rows(10, 9000, DIM), byte_rows(11, 9000, DIM)]
        def make(state):
            index = qk.KelvaroL2(cfg)
            index.build_numpy(corpora[state].copy())
            return index
        def switch(index, state):
            if state:
                index.build(corpora[1].tobytes(), 9000, DIM)
            else:
                index.build_numpy(corpora[0].copy())
    '''),
    # the float build keeps its own copies and drops the borrowed corpus
    "build_float32": (8, '''
        corpora = [floats(12, 9000).astype(np.uint8), floats(13, 9000)]
        def make(state):
            return build_index(cfg, corpora[state].copy())
        def switch(index, state):
            if state:
                index.build_float32(corpora[1])
            else:
                index.build_numpy(corpora[0].copy())
    '''),
    # loads replace every table; the corpus stays (the second file's tables
    # are of another corpus of the same size)
    "load_index": (40, '''
        corpus = byte_rows(14, 9000, DIM)
        paths = []
        for seed, rows in ((21, corpus), (22, byte_rows(19, 9000, DIM))):
            saved = build_index(config(seed=seed, quant=qk.NONE), rows)
            paths.append(f"TMP/index{seed}.qk")
            assert saved.save_index(paths[-1])
        def make(state):
            index = build_index(cfg, corpus)
            assert index.load_index(paths[state])
            return index
        def switch(index, state):
            assert index.load_index(paths[state])
    '''),
    # caller bases re-project every document
    "set_basis": (40, '''
        corpus = floats(15, 9000)
        rng = np.random.default_rng(16)
        bases = [(np.linalg.qr(rng.standard_normal((DIM, DIM)))[0][:8].astype(np.float32),
                  np.linalg.qr(rng.standard_normal((DIM, DIM)))[0][:12].astype(np.float32))
                 for _ in (0, 1)]
        def make(state):
            index = build_index(cfg, corpus)
            index.set_basis(*bases[state])
            return index
        def switch(index, state):
            index.set_basis(*bases[state])
    '''),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_writer_against_searchers_leaves_the_old_or_the_new_answers(tmp_path, writer):
    rounds, setup = WRITERS[writer]
    body = (WRITER_SCENARIO.replace("SETUP", textwrap.dedent(setup))
            .replace("ROUNDS", str(rounds)).replace("TMP", str(tmp_path)))
    seen = run_script(body, timeout=600)
    # The searchers saw answers while the writer ran.
    assert sum(map(int, seen.strip()[1:-1].split(","))) > 0


def test_the_gpu_switch_against_searchers(tmp_path):
    # Switching the device scan on (and the builds that upload the tables
    # again) while searchers search: the device answers equal the processor's.
    body = WRITER_SCENARIO.replace("SETUP", textwrap.dedent('''
        corpora = [floats(17, 9000), floats(18, 9000)]
        # Device keys may differ from the processor's in their last bits, and
        # with them the bounds the audit shows; the answers do not.
        def staged(result):
            return [result.indices, result.k3]
        KINDS = KINDS[:2]
        def make(state):
            return build_index(cfg, corpora[state])
        def switch(index, state):
            index.build_float32(corpora[state])
            assert index.enable_gpu_stage1()
    ''')).replace("ROUNDS", "10")
    run_script(body, timeout=600, QUOREL_OPENCL_LIB=SHIM, POCL_CACHE_DIR=str(tmp_path))


# ---------------------------------------------------------------------------
# Other Python threads run while the core works.

# The search thread marks the call's start and end in Python; the counting
# thread counts only between them. With a switch interval longer than the
# scenario, the interpreter never takes the lock from a thread on its own,
# so the counter can only run inside the call if the call lets go of it.
COUNTING = '''
sys.setswitchinterval(1000.0)
import time
progress = {"started": False, "finished": False, "count": 0}

def count():
    while not progress["finished"]:
        if progress["started"]:
            progress["count"] += 1
        time.sleep(0)

def long_call():
    progress["started"] = True
    CALL
    progress["finished"] = True

SETUP
counter = threading.Thread(target=count)
counter.start()
caller = threading.Thread(target=long_call)
caller.start()
caller.join()
counter.join()
print(progress["count"])
'''


@pytest.mark.parametrize("setup, call", [
    # a batch of staged searches
    ("index = build_index(config(), byte_rows(1, 20000, DIM)); qs = floats(2, 400)",
     "index.search_batch(qs, 400, 10)"),
    # the exact search
    ("index = build_index(config(), byte_rows(1, 200000, DIM)); q = floats(2, 1)[0]",
     "[index.search_exact(q) for _ in range(20)]"),
    # a build
    ("index = qk.KelvaroL2(config()); rows = encodable_floats(3, 100000)",
     "index.build_float32(rows)"),
    # a batch of engine searches
    ("engine = qk.SpeedEngine(floats(4, 50000), DIM, qk.L2); qs = floats(5, 100)",
     "engine.search_batch(qs, 100, 10)"),
])
def test_a_counting_thread_runs_during_a_long_call(setup, call):
    count = run_script(COUNTING.replace("SETUP", setup).replace("CALL", call))
    assert int(count) > 0
