"""A forked child runs the parallel calls its parent ran, and SIGINT stops a
long call early, leaving the index or engine as before the call.

Each scenario runs in a fresh interpreter: forking, signals and the OpenMP
thread pool are process-wide, and a child that hangs must only cost a
timeout.
"""
import json
import os
import signal
import subprocess
import sys

import pytest

TESTS_FOLDER = os.path.dirname(os.path.abspath(__file__))


def run_script(script, timeout):
    """The JSON that script prints as its last line, run with python -c in a
    session of its own, so that on a timeout its forked children (hung ones
    above all) end with it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_FOLDER, os.environ.get("PYTHONPATH", "")]))
    with subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise
    assert child.returncode == 0, stderr
    return json.loads(stdout.strip().splitlines()[-1])


# The objects every fork scenario shares: more than 8,192 documents, so that
# the staged search, the exact scan, the batches and the build all start
# their threads.
FORK_SETUP = """
import json, multiprocessing, os
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of

corpus = byte_rows(7, 12000, 32)
floats = corpus.astype(np.float32)
queries = np.random.default_rng(8).standard_normal((40, 32)).astype(np.float32)
index = qk.KelvaroL2(config_of(32, k=10))
index.build_numpy(corpus)
engine = qk.SpeedEngine(floats, 32, int(qk.Metric.L2))

def build_answer():
    fresh = qk.KelvaroL2(config_of(32, k=10))
    fresh.build_numpy(corpus)
    return [fresh.search(q).indices for q in queries[:3]] + [fresh.residuals1().tolist()[:50]]

OPERATIONS = {
    "search": lambda: [index.search(q).indices for q in queries[:5]],
    "search_exact": lambda: [index.search_exact(q).indices for q in queries[:5]],
    "search_batch": lambda: index.search_batch(queries, len(queries), 10),
    "build": build_answer,
    "engine_search": lambda: [engine.search(q, 10)["indices"] for q in queries[:5]],
    "engine_search_batch": lambda: engine.search_batch(queries, len(queries), 10)["indices"],
}

def answer(name):
    return OPERATIONS[name]()
"""

FORK_BY_OS = """
parent = answer(NAME)
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reader)
    with os.fdopen(writer, "w") as out:
        out.write(json.dumps(answer(NAME)))
    os._exit(0)
os.close(writer)
with os.fdopen(reader) as source:
    child = json.loads(source.read())
_, status = os.waitpid(pid, 0)
print(json.dumps({"parent": parent, "child": child, "status": status}))
"""

FORK_BY_POOL = """
parent = answer(NAME)
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map(answer, [NAME] * 4)
print(json.dumps({"parent": parent, "children": children}))
"""

FORKED_OPERATIONS = ["search", "search_exact", "search_batch", "build", "engine_search",
                     "engine_search_batch"]


@pytest.mark.parametrize("name", FORKED_OPERATIONS)
def test_a_child_forked_after_a_parallel_call_answers_as_its_parent(name):
    out = run_script(FORK_SETUP + f"NAME = {name!r}\n" + FORK_BY_OS, timeout=120)
    assert out["status"] == 0
    assert out["child"] == out["parent"]


@pytest.mark.parametrize("name", FORKED_OPERATIONS)
def test_a_forked_pool_maps_a_parallel_call_to_its_parent_answer(name):
    out = run_script(FORK_SETUP + f"NAME = {name!r}\n" + FORK_BY_POOL, timeout=120)
    assert out["children"] == [out["parent"]] * 4


# Each interrupt scenario defines make(units), a call doing `units` units of
# work (rows or queries), and check(), what the object answers afterwards.
# The driver sizes the call to about TARGET_SECONDS from probes, so that it
# is long on any number of cores and timed uninterrupted, then sends
# SIGINT (or the scenario's SIGNAL) 0.3 s into the same call.
INTERRUPT_DRIVER = """
import json, os, signal, threading, time
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of

TARGET_SECONDS = 2.5
SIGNAL, RAISED = signal.SIGINT, KeyboardInterrupt
rng = np.random.default_rng(11)
{scenario}

def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start

# Probes double until fixed costs (threads, bases) are small beside the work.
units = PROBE_UNITS
while (probe := seconds(make(units))) < 0.3 and units < MAX_UNITS:
    units = min(MAX_UNITS, 2 * units)
units = int(min(MAX_UNITS, units * TARGET_SECONDS / probe))
# A probe slowed by other processes sizes the call short: grow it again.
while (full := seconds(make(units))) < TARGET_SECONDS / 2 and units < MAX_UNITS:
    units = int(min(MAX_UNITS, units * TARGET_SECONDS / full))
long_call = make(units)
before = check()
threading.Timer(0.3, os.kill, (os.getpid(), SIGNAL)).start()
start = time.perf_counter()
try:
    long_call()
    interrupted = False
except RAISED:
    interrupted = True
elapsed = time.perf_counter() - start
print(json.dumps({{"units": units, "full": full, "elapsed": elapsed, "interrupted": interrupted,
                  "before": before, "after": check()}}))
"""

INDEX_BATCH = """
corpus = byte_rows(1, 200000, 64)
index = qk.KelvaroL2(config_of(64, k=10))
index.build_numpy(corpus)
queries = rng.standard_normal((20000, 64)).astype(np.float32)
PROBE_UNITS, MAX_UNITS = 100, len(queries)

def make(units):
    return lambda: index.search_batch(queries[:units], units, 10)

def check():
    return index.search_batch(queries[:4], 4, 10) + index.search_exact(queries[5]).indices
"""

INDEX_EXACT_REPEATED = """
corpus = byte_rows(2, 200000, 64)
index = qk.KelvaroL2(config_of(64, k=10))
index.build_numpy(corpus)
queries = rng.standard_normal((64, 64)).astype(np.float32)
PROBE_UNITS, MAX_UNITS = 200, 10**7

def make(units):
    def call():
        for i in range(units):
            index.search_exact(queries[i % len(queries)])
    return call

def check():
    return [index.search_exact(q).indices for q in queries[:4]]
"""

# 512 basis rows per document: the most work a row of bytes can ask of a build.
INDEX_BUILD = """
fields = dict(stage1_dim=256, stage2_dim=256, k=10)
corpus = byte_rows(3, 1000000, 512)
small = byte_rows(4, 3000, 512)
index = qk.KelvaroL2(config_of(512, **fields))
PROBE_UNITS, MAX_UNITS = 20000, len(corpus)

def make(units):
    return lambda: index.build_numpy(corpus[:units])

def check():
    # After the interrupted build: not built, and a new build answers as a
    # fresh index does.
    was_built = index.built()
    index.build_numpy(small)
    fresh = qk.KelvaroL2(config_of(512, **fields))
    fresh.build_numpy(small)
    query = small[0].astype(np.float32)
    return [was_built, index.search(query).indices == fresh.search(query).indices]
"""

# Many anchors, so that the anchors and the assignment, where the
# construction looks for an interrupt, are most of the call.
ENGINE_ANCHORS = """
corpus = rng.standard_normal((1200000, 64)).astype(np.float32)
small = qk.SpeedEngine(corpus[:5000], 64, int(qk.Metric.COSINE), 16)
PROBE_UNITS, MAX_UNITS = 20000, len(corpus)

def make(units):
    return lambda: qk.SpeedEngine(corpus[:units], 64, int(qk.Metric.COSINE), 2048)

def check():
    # A construction that was interrupted created nothing; another one works.
    again = qk.SpeedEngine(corpus[:5000], 64, int(qk.Metric.COSINE), 16)
    return [small.search(corpus[7], 10)["indices"], again.search(corpus[7], 10)["indices"]]
"""

# A handler of the caller's own: what it raises is what the call raises.
OWN_HANDLER = INDEX_BATCH + """
class Stopped(Exception):
    pass

def stop(signum, frame):
    raise Stopped(signum)

signal.signal(signal.SIGUSR1, stop)
SIGNAL, RAISED = signal.SIGUSR1, Stopped
"""

ENGINE_BATCH = """
corpus = rng.standard_normal((200000, 64)).astype(np.float32)
engine = qk.SpeedEngine(corpus, 64, int(qk.Metric.L2))
queries = rng.standard_normal((100000, 64)).astype(np.float32)
PROBE_UNITS, MAX_UNITS = 200, len(queries)

def make(units):
    return lambda: engine.search_batch(queries[:units], units, 10)

def check():
    return engine.search_batch(queries[:8], 8, 10)["indices"]
"""


@pytest.mark.parametrize("scenario", [
    pytest.param(INDEX_BATCH, id="index_search_batch"),  # stops between queries handed to threads
    pytest.param(OWN_HANDLER, id="own_signal_handler"),  # the handler's exception, not KeyboardInterrupt
    pytest.param(INDEX_EXACT_REPEATED, id="search_exact_repeated"),  # a signal during a lock-free scan is raised
    pytest.param(INDEX_BUILD, id="build"),  # stops the projection pass; the index is as after a failed build
    pytest.param(ENGINE_ANCHORS, id="engine_anchors"),  # stops the anchors or their assignment; no engine made
    pytest.param(ENGINE_BATCH, id="engine_search_batch"),  # stops the threads' scans of their shares
])
def test_sigint_stops_a_long_call_early_and_leaves_the_object_answering(scenario):
    out = run_script(INTERRUPT_DRIVER.format(scenario=scenario), timeout=240)
    # The bound below means something only for a call that is long.
    assert out["full"] > 1.0, out
    assert out["interrupted"], out
    assert out["elapsed"] < out["full"] / 2, out
    if scenario is INDEX_BUILD:
        assert out["after"] == [False, True]
    elif scenario is ENGINE_ANCHORS:
        assert out["after"][0] == out["after"][1] == out["before"][0]
    else:
        assert out["after"] == out["before"]
