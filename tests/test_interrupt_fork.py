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

import _quorel_kelvaro as qk

TESTS_FOLDER = os.path.dirname(os.path.abspath(__file__))
BUILD_FOLDER = os.path.dirname(os.path.abspath(qk.__file__))


def run_script(script, timeout, **extra_env):
    """The JSON that script prints as its last line, run with python -c in a
    session of its own, so that on a timeout its forked children (hung ones
    above all) end with it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_FOLDER, os.environ.get("PYTHONPATH", "")]),
               **extra_env)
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
seen = []

def start_long_call():
    pass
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
start_long_call()
threading.Timer(0.3, os.kill, (os.getpid(), SIGNAL)).start()
start = time.perf_counter()
try:
    long_call()
    interrupted = False
except RAISED:
    interrupted = True
elapsed = time.perf_counter() - start
print(json.dumps({{"units": units, "full": full, "elapsed": elapsed, "interrupted": interrupted,
                  "before": before, "after": check(), "seen": seen}}))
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
    if scenario is INDEX_BUILD or scenario is INDEX_LOADS:
        assert out["after"] == [False, True]
    elif scenario is ENGINE_ANCHORS:
        assert out["after"][0] == out["after"][1] == out["before"][0]
    else:
        assert out["after"] == out["before"]


# ---------------------------------------------------------------------------
# A signal handler of the caller's that calls the index the long call works
# on: it runs once the call has let go of the index's lock, sees the index
# as the stopped call left it, and what it raises is what the call raises.
# Before, the handler ran inside the call's poll, under the lock, and waited
# for it for ever.

HANDLER_CALLS_INDEX = """
class Stopped(Exception):
    pass

def touch_and_stop(signum, frame):
    seen.append([index.num_vectors(), index.built()])
    raise Stopped(signum)

signal.signal(signal.SIGINT, touch_and_stop)
SIGNAL, RAISED = signal.SIGINT, Stopped
"""

# The batch's searches hold the index shared while a writer (a load of the
# index's own tables) waits to enter, so that the handler's own call queues
# behind that writer.
BATCH_WITH_WAITING_WRITER = INDEX_BATCH + """
path = os.path.join(TMP, "index.qk")
assert index.save_index(path)

def start_long_call():
    threading.Timer(0.1, index.load_index, (path,)).start()
"""

INDEX_LOADS = """
corpus = byte_rows(5, 200000, 64)
index = qk.KelvaroL2(config_of(64, k=10))
index.build_numpy(corpus)
path = os.path.join(TMP, "index.qk")
assert index.save_index(path)
PROBE_UNITS, MAX_UNITS = 2, 10**6

def make(units):
    def call():
        for _ in range(units):
            assert index.load_index(path)
    return call

def check():
    # After the interrupted load: not built; the next load of the file works.
    was_built = index.built()
    return [was_built, index.load_index(path)]
"""


@pytest.mark.parametrize("scenario, handler_may_see", [
    # the build stopped and left the index not built; the handler sees that
    pytest.param(INDEX_BUILD, [[[0, False]]], id="build"),
    # the batch let go of its shared hold; the writer went first, then the handler
    pytest.param(BATCH_WITH_WAITING_WRITER, [[[200000, True]]], id="batch_with_waiting_writer"),
    # a load stopped between the pieces it reads leaves the index not built, with the
    # count of the header it read (as a load that fails there keeps it); a signal that
    # lands between two loads is handled before the next one begins
    pytest.param(INDEX_LOADS, [[[0, False]], [[200000, False]], [[200000, True]]], id="load"),
])
def test_a_handler_that_calls_the_index_runs_after_the_call_let_go(tmp_path, scenario, handler_may_see):
    script = INTERRUPT_DRIVER.format(scenario=scenario.replace("TMP", repr(str(tmp_path))) +
                                     HANDLER_CALLS_INDEX)
    out = run_script(script, timeout=240)
    assert out["full"] > 1.0, out
    assert out["interrupted"], out
    assert out["elapsed"] < out["full"] / 2, out
    assert out["seen"] in handler_may_see
    if scenario is INDEX_BUILD or (scenario is INDEX_LOADS and not out["seen"][0][1]):
        assert out["after"] == [False, True]
    else:
        assert out["after"] == out["before"]


# A handler that returns lets the call finish with its answers. A signal that
# comes again and again costs at most one fresh start of the call (it would
# otherwise keep the call from ever ending), and a wakeup fd of the caller's
# gets a byte for every signal, as without the call.
RETURNING_HANDLER = INDEX_BATCH + """
# The driver sends SIGUSR2 once, a sender SIGUSR1 six times: two signals of
# one kind that arrive together would count as one.
SIGNAL = signal.SIGUSR2
SENT = 6
wakeup_reader, wakeup_writer = os.pipe()
os.set_blocking(wakeup_reader, False)
os.set_blocking(wakeup_writer, False)
signal.set_wakeup_fd(wakeup_writer)
for signal_number in (signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(signal_number, lambda signum, frame: seen.append(signum))
sender = None

def start_long_call():
    global sender
    def send():
        for _ in range(SENT):
            time.sleep(0.1)
            os.kill(os.getpid(), signal.SIGUSR1)
    sender = threading.Thread(target=send)
    sender.start()

answers = check

def check():
    if sender is not None:
        sender.join()
    try:
        woke = sorted(os.read(wakeup_reader, 256))
    except BlockingIOError:
        woke = []
    return [answers(), woke]
"""


def test_a_handler_that_returns_lets_the_call_finish():
    out = run_script(INTERRUPT_DRIVER.format(scenario=RETURNING_HANDLER), timeout=240)
    assert not out["interrupted"], out
    assert out["after"] == [out["before"][0], [signal.SIGUSR1] * 6 + [signal.SIGUSR2]]
    assert signal.SIGUSR2 in out["seen"] and set(out["seen"]) == {signal.SIGUSR1, signal.SIGUSR2}


# set_basis projects every document again from its corpus row: Ctrl-C stops
# it between documents and leaves the old bases and tables.
INDEX_SET_BASIS = """
corpus = rng.standard_normal((250000, 192)).astype(np.float32)
index = qk.KelvaroL2(config_of(192, quant=qk.NONE, stage1_dim=128, stage2_dim=192, k=10))
bases = [np.linalg.qr(rng.standard_normal((192, 192)))[0][:rows].astype(np.float32)
         for rows in (128, 192)]
PROBE_UNITS, MAX_UNITS = 20000, len(corpus)

def make(units):
    index.build_float32(corpus[:units])
    return lambda: index.set_basis(*bases)

def check():
    return [index.basis1()[:2].tolist(), index.residuals2()[:50].tolist(),
            [index.search(q).indices for q in corpus[:3]]]
"""


def test_sigint_stops_set_basis_and_leaves_the_old_tables():
    out = run_script(INTERRUPT_DRIVER.format(scenario=INDEX_SET_BASIS), timeout=240)
    assert out["full"] > 1.0, out
    assert out["interrupted"], out
    assert out["elapsed"] < out["full"] / 2, out
    assert out["after"] == out["before"]


# The main thread's search waits for the lock behind another thread's long
# build; SIGINT stops the wait while the build still runs, and the index
# then answers as a fresh one built alike.
WAIT_BEHIND_BUILD = """
import json, os, signal, threading, time
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of

fields = dict(stage1_dim=256, stage2_dim=256, k=10)
corpus = byte_rows(3, 600000, 512)
index = qk.KelvaroL2(config_of(512, **fields))
start = time.perf_counter()
index.build_numpy(corpus[:20000])
# Rows for a build of about 2.5 s at this machine's speed.
rows = int(min(len(corpus), 20000 * 2.5 / (time.perf_counter() - start)))
query = corpus[1].astype(np.float32)
building, built = threading.Event(), threading.Event()

def build():
    building.set()
    index.build_numpy(corpus[:rows])
    built.set()

builder = threading.Thread(target=build)
builder.start()
building.wait()
time.sleep(0.2)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    index.search(query)
    stopped_while_building = None
except KeyboardInterrupt:
    stopped_while_building = not built.is_set()
builder.join()
fresh = qk.KelvaroL2(config_of(512, **fields))
fresh.build_numpy(corpus[:rows])
print(json.dumps({"stopped_while_building": stopped_while_building,
                  "same": index.search(query).indices == fresh.search(query).indices}))
"""


def test_sigint_stops_a_wait_for_the_index_lock():
    out = run_script(WAIT_BEHIND_BUILD, timeout=240)
    assert out == {"stopped_while_building": True, "same": True}


# ---------------------------------------------------------------------------
# Fork while another thread is inside a call on the index: the child finds
# the index's lock free and the index as a finished call left it, and uses
# it and a new index.

FORK_DURING_CALLS = """
import json, os, threading, time
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of

DIM = 32
cfg = config_of(DIM, quant=qk.NONE, stage1_dim=8, stage2_dim=12, k=10)
corpora = [byte_rows(1, 60000, DIM), byte_rows(2, 60000, DIM)]
queries = np.random.default_rng(3).standard_normal((40, DIM)).astype(np.float32)
rng = np.random.default_rng(4)
bases = [(np.linalg.qr(rng.standard_normal((DIM, DIM)))[0][:8].astype(np.float32),
          np.linalg.qr(rng.standard_normal((DIM, DIM)))[0][:12].astype(np.float32))
         for _ in (0, 1)]
path = os.path.join(TMP, "index.qk")

def built(corpus, basis=None):
    index = qk.KelvaroL2(cfg)
    index.build_numpy(corpus)
    if basis is not None:
        index.set_basis(*basis)
    return index

def answers(index):
    return [index.search(q).indices for q in queries[:3]]

assert built(corpora[0]).save_index(path)
index = built(corpora[0])
# The states a finished call of the other thread may leave the index in.
OPERATIONS = {
    "build": (lambda r: index.build_numpy(corpora[r % 2]),
              [answers(built(corpora[0])), answers(built(corpora[1]))]),
    "load": (lambda r: index.load_index(path), [answers(built(corpora[0]))]),
    "search_batch": (lambda r: index.search_batch(queries, len(queries), 10),
                     [answers(built(corpora[0]))]),
    "set_basis": (lambda r: index.set_basis(*bases[r % 2]),
                  [answers(built(corpora[0]))] +
                  [answers(built(corpora[0], basis)) for basis in bases]),
}
call, states = OPERATIONS[NAME]
stop = threading.Event()

def keep_calling():
    r = 0
    while not stop.is_set():
        call(r)
        r += 1

def child_report():
    report = {"built": index.built(), "n": index.num_vectors(), "answers": answers(index)}
    index.build_numpy(corpora[1])
    report["rebuilt"] = answers(index)
    report["new"] = answers(built(corpora[0]))
    return report

worker = threading.Thread(target=keep_calling)
worker.start()
children = []
for _ in range(3):
    time.sleep(0.2)
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        with os.fdopen(writer, "w") as out:
            out.write(json.dumps(child_report()))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as source:
        children.append(json.loads(source.read()))
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
stop.set()
worker.join()
print(json.dumps({"children": children, "states": states, "fresh": [answers(built(c)) for c in corpora]}))
"""


@pytest.mark.parametrize("name", [
    "build",         # the child's index is built, from one corpus or the other
    "load",          # a load of the same tables
    "search_batch",  # readers of the parent do not hold the child's lock
    "set_basis",     # old or new bases, never half of them
])
def test_a_child_forked_during_another_threads_call_uses_the_index(tmp_path, name):
    script = FORK_DURING_CALLS.replace("TMP", repr(str(tmp_path))).replace("NAME", repr(name))
    out = run_script(script, timeout=240)
    for child in out["children"]:
        assert child["built"] and child["n"] == 60000
        assert child["answers"] in out["states"]
        assert child["rebuilt"] == out["fresh"][1]
        assert child["new"] == out["fresh"][0]


# ---------------------------------------------------------------------------
# Fork after an engine and an index went to the GPU (through the test
# library): the child never calls into the parent's OpenCL runtime. Its
# engines and indexes answer on the CPU with the ids the GPU gave, and a new
# engine that requires the GPU is refused.

GPU_FORK = """
import json, os
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import build_index, config_of

DIM = 24
rng = np.random.default_rng(4)
corpus = rng.standard_normal((3000, DIM)).astype(np.float32)
queries = rng.standard_normal((6, DIM)).astype(np.float32)
cfg = config_of(DIM, quant=qk.NONE, stage1_dim=8, stage2_dim=12, k=5)
engine = qk.SpeedEngine(corpus, DIM, qk.L2, require_gpu=True)
index = build_index(cfg, corpus)
assert index.enable_gpu_stage1()

def answers():
    return {"batch": engine.search_batch(queries, len(queries), 8)["indices"],
            "single": [engine.search(q, 8)["indices"] for q in queries],
            "index": [index.search(q).indices for q in queries]}

parent = answers()
reader, writer = os.pipe()
errors_reader, errors_writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.dup2(errors_writer, 2)
    report = {"answers": answers(), "has_gpu": engine.has_gpu(),
              "backend": engine.backend_name(), "reason": engine.gpu_reason()}
    try:
        qk.SpeedEngine(corpus, DIM, qk.L2, require_gpu=True)
        report["required"] = None
    except RuntimeError as error:
        report["required"] = str(error)
    fresh = qk.SpeedEngine(corpus, DIM, qk.L2)
    report["fresh"] = [fresh.backend_name(), fresh.gpu_reason(),
                       fresh.search_batch(queries, len(queries), 8)["indices"]]
    report["index_switch"] = build_index(cfg, corpus).enable_gpu_stage1()
    with os.fdopen(writer, "w") as out:
        out.write(json.dumps(report))
    os._exit(0)
os.close(writer)
os.close(errors_writer)
with os.fdopen(reader) as source:
    child = json.loads(source.read())
_, status = os.waitpid(pid, 0)
with os.fdopen(errors_reader) as source:
    child["stderr"] = source.read()
print(json.dumps({"parent": parent, "child": child, "status": status, "again": answers(),
                  "backend": engine.backend_name()}))
"""


def test_a_child_forked_after_the_gpu_came_up_answers_on_the_cpu(tmp_path):
    env = {"QUOREL_OPENCL_LIB": os.path.join(BUILD_FOLDER, "libquorel_opencl_shim.so"),
           "POCL_CACHE_DIR": str(tmp_path)}
    out = run_script(GPU_FORK, timeout=240, **env)
    child = out["child"]
    assert out["status"] == 0
    assert child["answers"] == out["parent"]
    assert (child["has_gpu"], child["backend"]) == (False, "cpu")
    assert "forked child" in child["reason"]
    assert child["required"].startswith("SpeedEngine: GPU required but no OpenCL device is available")
    assert "forked child" in child["required"]
    assert child["fresh"] == ["cpu", child["reason"], out["parent"]["batch"]]
    assert child["index_switch"] is False
    assert "[Quorel Kelvaro] GPU unavailable in this forked child" in child["stderr"]
    # The parent keeps its GPU.
    assert out["backend"] == "gpu" and out["again"] == out["parent"]


# ---------------------------------------------------------------------------
# The interpreter exits while daemon threads are inside long calls: the
# process ends with the main thread's status, several times over.

EXIT_WITH_DAEMONS = """
import threading, time
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of

corpus = byte_rows(1, 100000, 64)
queries = np.random.default_rng(2).standard_normal((2000, 64)).astype(np.float32)
index = qk.KelvaroL2(config_of(64, k=10))
index.build_numpy(corpus)
engine = qk.SpeedEngine(corpus.astype(np.float32), 64, 1)
CALLS = {
    "search": lambda: index.search(queries[0]),
    "search_exact": lambda: index.search_exact(queries[0]),
    "search_batch": lambda: index.search_batch(queries, len(queries), 10),
    "engine_search_batch": lambda: engine.search_batch(queries, len(queries), 10),
    "build": lambda: index.build_numpy(corpus.copy()),
}
names = list(CALLS) if NAME == "all" else [NAME] * 3

def keep_calling(call):
    while True:
        call()

for name in names:
    threading.Thread(target=keep_calling, args=(CALLS[name],), daemon=True).start()
time.sleep(0.5)
"""


@pytest.mark.parametrize("name", [
    "search",               # short calls, one after another
    "search_exact",         # a lock-free scan in parallel regions
    "search_batch",         # queries handed to threads, polled between them
    "engine_search_batch",  # the engine's scans of their shares
    "build",                # a writer, and corpora released by later builds
    "all",                  # every kind at once, writers against readers
])
def test_exit_with_daemon_threads_inside_calls_ends_normally(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_FOLDER, os.environ.get("PYTHONPATH", "")]))
    for _ in range(3):
        finished = subprocess.run([sys.executable, "-c", EXIT_WITH_DAEMONS.replace("NAME", repr(name))],
                                  env=env, capture_output=True, text=True, timeout=120)
        assert finished.returncode == 0, finished.stderr
        assert "terminate" not in finished.stderr


# A one-document index file whose stage dimensions s are as large as its
# dimension d allows: small (8 s d bytes), while measuring its bases takes
# s^2 d multiply-adds, the units of work here.
HOSTILE_LOAD = """
import struct

FOLDER = {folder!r}

def hostile_file(s, dim):
    path = os.path.join(FOLDER, f"hostile-{{s}}-{{dim}}.qk")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(b"QKELVAR1" + struct.pack("<4i", dim, 1, s, s))
            for stage in range(2):
                f.write(np.random.default_rng(stage).standard_normal((s, dim)).astype(np.float32).tobytes())
            f.write(np.ones(2 * s + 2 * s + 4, dtype=np.float32).tobytes())
    return path

index = qk.KelvaroL2(config_of(64, quant=qk.NONE))
PROBE_UNITS, MAX_UNITS = 256 ** 3, 4096 ** 2 * 8192

def make(units):
    s = min(4096, max(64, round(units ** (1 / 3))))
    path = hostile_file(s, max(s, units // (s * s)))
    return lambda: index.load_index(path)

def check():
    # After the interrupted load: not built; the next load of a file works.
    was_built = index.built()
    return [was_built, index.load_index(hostile_file(64, 64))]
"""


def test_sigint_stops_the_load_of_a_file_whose_bases_are_costly_to_measure(tmp_path):
    scenario = HOSTILE_LOAD.format(folder=str(tmp_path))
    out = run_script(INTERRUPT_DRIVER.format(scenario=scenario), timeout=300)
    assert out["full"] > 1.0, out
    assert out["interrupted"], out
    assert out["elapsed"] < out["full"] / 2, out
    assert out["after"] == [False, True]
