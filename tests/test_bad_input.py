"""Bad arguments and hostile files: paths holding a NUL byte, paths that name no
regular file, saves that fail part-way or would write a file no load accepts,
queries and corpora holding NaN or infinity, counts out of range and answers
too large for memory. Each call fails with the interpreter's error or a False
result, writes nothing, changes nothing it should not, and leaves every later
valid call working.

Calls that could block (a FIFO without a writer or reader), read without end
(a device), change process-wide state (a file-size limit, a signal action) or
touch the process-wide OpenCL loader run in a child process with a timeout
and a cap on its address space.
"""
import ast
import hashlib
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

DIM, N, K = 16, 200, 5
GROUND_TRUTH = [[3, 1, 4], [1, 5, 9]]


class World:
    """An index saved to a file, an engine over the same rows, a ground-truth
    file, an empty folder and a FIFO nobody writes to, all under `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.corpus = byte_rows(31, N, DIM)
        self.index = build_index(config_of(DIM, stage1_dim=4, stage2_dim=8, k=K), self.corpus)
        self.engine = qk.SpeedEngine(self.corpus.astype(np.float32), DIM, qk.L2)
        self.query = np.random.default_rng(32).uniform(0, 255, DIM).astype(np.float32)
        self.index_file = folder / "index.qk"
        assert self.index.save_index(str(self.index_file))
        self.ground_truth = folder / "gt.bin"
        records = [np.array(ids + list(range(len(ids))), dtype="<i4") for ids in GROUND_TRUTH]
        self.ground_truth.write_bytes(np.array([2, 3], dtype="<i4").tobytes() +
                                      b"".join(r.tobytes() for r in records))
        self.subfolder = folder / "sub"
        self.subfolder.mkdir()
        self.fifo = folder / "fifo"
        os.mkfifo(self.fifo)
        self.dangling = folder / "dangling.qk"
        self.dangling.symlink_to("nowhere.qk")
        self.fifo_link = folder / "fifo-link.qk"
        self.fifo_link.symlink_to("fifo")
        # Links to the good file that belong to another user: directly, and
        # as the second link of a chain that starts with one of the saver's.
        self.foreign_link = folder / "foreign-link.qk"
        self.foreign_link.symlink_to("index.qk")
        self.chain_link = folder / "chain-link.qk"
        self.chain_link.symlink_to("foreign-link.qk")
        # A file anyone may write, of another user's, in a sticky folder all
        # may write (as /tmp): put there for a privileged save to fill.
        self.shared = folder / "shared"
        self.shared.mkdir()
        self.shared.chmod(0o1777)
        self.planted = self.shared / "planted.qk"
        self.planted.write_bytes(b"planted by another user")
        self.planted.chmod(0o666)
        try:
            os.lchown(self.foreign_link, 4321, 4321)
            os.chown(self.planted, 4321, 4321)
        except PermissionError:
            self.foreign_link = None

    def foreign_link_path(self):
        if self.foreign_link is None:
            pytest.skip("only root can make a link that belongs to another user")
        return str(self.foreign_link)

    def planted_path(self):
        if self.foreign_link is None:
            pytest.skip("only root can make a file that belongs to another user")
        return str(self.planted)

    def with_nan(self, position=0, value=np.nan):
        query = self.query.copy()
        query[position] = value
        return query

    def state(self):
        """What a failed call must leave alone: every file and folder below
        `folder`, the index's answer, the engine's answer, the ground truth."""
        files = {}
        for path in sorted(self.folder.rglob("*")):
            # is_file() is false for the FIFO, which must never be opened here,
            # and for a link that leads nowhere.
            content = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None
            files[str(path.relative_to(self.folder))] = (content, path.is_symlink())
        staged = self.index.search(self.query)
        return {
            "files": files,
            "index": (self.index.built(), self.index.num_vectors(), staged.indices,
                      staged.audit_threshold, staged.audit_ids),
            "engine": self.engine.search(self.query, K)["indices"],
            "ground truth": qk.read_bigann_groundtruth(str(self.ground_truth), 0),
        }


def outcome(call, world):
    try:
        value = call(world)
    except Exception as error:  # the type and message are what the table checks
        return ("raised", type(error).__name__, str(error))
    # Objects are named by their type, so a child can print every outcome.
    plain = isinstance(value, (bool, int, float, str, list, dict, tuple, type(None)))
    return ("returned", value if plain else type(value).__name__)


def scenario(case_id, folder, before_call=lambda: None):
    """Runs one case: the state before, the call's outcome, the state after,
    then a valid load of the saved index and the state that follows it."""
    world = World(folder)
    before = world.state()
    before_call()
    result = outcome(CASES[case_id].call, world)
    after = world.state()
    reloaded = world.index.load_index(str(world.index_file))
    after_load = world.state()
    again = folder / "saved again.qk"
    saved = world.index.save_index(str(again)) and again.read_bytes() == world.index_file.read_bytes()
    return {"before": before, "outcome": result, "after": after,
            "valid load": reloaded, "after valid load": after_load, "valid save": saved}


def save_of_another_index(world, dim=DIM, rows=None, **fields):
    """Builds an index of another Config (over the world's rows unless given)
    and saves it over the world's good file."""
    index = qk.KelvaroL2(config_of(dim, **{"stage1_dim": 4, "stage2_dim": 8, **fields}))
    index.build_numpy(world.corpus if rows is None else rows)
    return index.save_index(str(world.index_file))


def save_under_file_size_limit(world):
    """Saves over the good file while no file may grow past half its size.
    With SIGXFSZ ignored the write that crosses the limit fails with EFBIG,
    as on a full disk, instead of ending the process."""
    limit = world.index_file.stat().st_size // 2
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        return world.index.save_index(str(world.index_file))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def float_rows_with(world, row, column, value):
    rows = (world.corpus.astype(np.float32) / 127.5) - 1.0
    rows[row, column] = value
    return rows


class Case:
    def __init__(self, call, expected, isolated=False, unbuilds=False):
        self.call = call
        self.expected = expected  # ("raised", type, message) or ("returned", value)
        self.isolated = isolated
        self.unbuilds = unbuilds  # a failed load leaves the index not built


def refused(message, error="ValueError"):
    return ("raised", error, message)


NUL = refused("embedded null byte")
NOT_FINITE = refused("query must be finite", "RuntimeError")
NOT_LOADED = ("returned", False)
NOT_SAVED = ("returned", False)
OUT_OF_MEMORY = refused("", "MemoryError")
SMALL = np.zeros((2, 3), np.float32), np.zeros(2, np.float32), np.zeros(2, np.float32)
SMALL_BOUND_ROWS = np.zeros((2, 0), np.float32), np.zeros(2, np.float32), np.zeros(2, np.float32)

# id: (call on the world, expected outcome, ...); one line of reason each.
CASES = {
    # Paths holding a NUL byte: the C library would see only the part before it.
    "save, NUL in str path": Case(  # would write sub/a
        lambda w: w.index.save_index(str(w.subfolder / "a") + "\0.qk"), NUL),
    "save, NUL in bytes path": Case(  # bytes take the same route
        lambda w: w.index.save_index(bytes(w.subfolder / "b") + b"\0.qk"), NUL),
    "save, NUL in a pathlib.Path": Case(  # a PathLike takes the same route
        lambda w: w.index.save_index(w.subfolder / "c\0.qk"), NUL),
    "load, NUL after a good path": Case(  # would load index.qk
        lambda w: w.index.load_index(str(w.index_file) + "\0.old"), NUL),
    "ground truth, NUL after a good path": Case(  # would read gt.bin
        lambda w: qk.read_bigann_groundtruth(str(w.ground_truth) + "\0.old", 0), NUL),
    "engine, NUL in opencl_lib": Case(  # would dlopen the shortened name
        lambda w: qk.SpeedEngine(w.corpus.astype(np.float32), DIM, qk.L2, require_gpu=True,
                                 opencl_lib="/no/such/libOpenCL.so\0.1"), NUL, isolated=True),
    "uint8 engine, NUL in opencl_lib": Case(  # the other constructor
        lambda w: qk.SpeedEngine(w.corpus, DIM, qk.L2, opencl_lib="libOpenCL.so.1\0x"), NUL,
        isolated=True),
    "index GPU switch, NUL in opencl_lib": Case(
        lambda w: w.index.enable_gpu_stage1("libOpenCL.so.1\0x"), NUL, isolated=True),
    "GPU stage-1 upload, NUL in opencl_lib": Case(
        lambda w: qk.gpu_stage1_init(*SMALL, 2, 3, opencl_lib="\0"), NUL, isolated=True),
    # Paths naming no regular file.
    "load, FIFO without a writer": Case(  # an open for reading would wait forever
        lambda w: w.index.load_index(str(w.fifo)), NOT_LOADED, isolated=True, unbuilds=True),
    "load, device": Case(
        lambda w: w.index.load_index("/dev/zero"), NOT_LOADED, isolated=True, unbuilds=True),
    "load, directory": Case(
        lambda w: w.index.load_index(str(w.subfolder)), NOT_LOADED, unbuilds=True),
    "ground truth, FIFO without a writer": Case(
        lambda w: qk.read_bigann_groundtruth(str(w.fifo), 0),
        refused("read_bigann_groundtruth: '{fifo}' is not a regular file"), isolated=True),
    "ground truth, endless device": Case(  # would read until memory runs out
        lambda w: qk.read_bigann_groundtruth("/dev/urandom", 0),
        refused("read_bigann_groundtruth: '/dev/urandom' is not a regular file"),
        isolated=True),
    "ground truth, directory": Case(  # would pass for an empty file
        lambda w: qk.read_bigann_groundtruth(str(w.subfolder), 0),
        refused("read_bigann_groundtruth: '{subfolder}' is not a regular file")),
    # Queries holding NaN or infinity, index then engine.
    "search, NaN": Case(lambda w: w.index.search(w.with_nan()), NOT_FINITE),
    "search_exact, +inf": Case(lambda w: w.index.search_exact(w.with_nan(3, np.inf)), NOT_FINITE),
    "search_audited, -inf": Case(
        lambda w: w.index.search_audited(w.with_nan(5, -np.inf)), NOT_FINITE),
    "audit_json, NaN last": Case(lambda w: w.index.audit_json(w.with_nan(DIM - 1)), NOT_FINITE),
    "search_with_commitment, inf in a list": Case(  # checked after the conversion
        lambda w: w.index.search_with_commitment([float("inf")] + w.query.tolist()[1:]),
        NOT_FINITE),
    "index search_batch, NaN in the second query": Case(
        lambda w: w.index.search_batch(np.stack([w.query, w.with_nan(2)]), 2, K), NOT_FINITE),
    "engine search, NaN": Case(lambda w: w.engine.search(w.with_nan(1), K), NOT_FINITE),
    "engine search_batch, inf in the last query": Case(
        lambda w: w.engine.search_batch(np.stack([w.query, w.with_nan(DIM - 1, np.inf)]), 2, K),
        NOT_FINITE),
    # The shape checks come first and keep their messages.
    "search, NaN and one value too many": Case(
        lambda w: w.index.search(np.append(w.with_nan(), 0.0)),
        refused("query must be float32 of length dim", "RuntimeError")),
    "index search_batch, NaN and nq not the row count": Case(
        lambda w: w.index.search_batch(np.stack([w.with_nan()] * 2), 3, K),
        refused("queries must be (nq, dim) float32", "RuntimeError")),
    "engine search, NaN in a short query": Case(
        lambda w: w.engine.search(w.with_nan()[:3], K),
        refused("search: query holds 3 values; expected dim = 16", "RuntimeError")),
    # Save targets that are not regular files: refused before anything is opened.
    "save, FIFO without a reader": Case(  # an open for writing would wait forever
        lambda w: w.index.save_index(str(w.fifo)), NOT_SAVED, isolated=True),
    "save, link to a FIFO": Case(  # the link is followed before the test
        lambda w: w.index.save_index(str(w.fifo_link)), NOT_SAVED, isolated=True),
    "save, directory": Case(lambda w: w.index.save_index(str(w.subfolder)), NOT_SAVED),
    "save, device": Case(  # every write there fails, so the old code also said False
        lambda w: w.index.save_index("/dev/full"), NOT_SAVED, isolated=True),
    "save, link that leads nowhere": Case(  # must not create nowhere.qk
        lambda w: w.index.save_index(str(w.dangling)), NOT_SAVED),
    "save, another user's link to the good file": Case(  # could aim a privileged save anywhere
        lambda w: w.index.save_index(w.foreign_link_path()), NOT_SAVED),
    "save, own link to another user's link": Case(  # every link of the chain is looked at
        lambda w: w.foreign_link_path() and w.index.save_index(str(w.chain_link)), NOT_SAVED),
    "save, another user's file in a sticky shared folder": Case(  # its owner would get the content
        lambda w: w.index.save_index(w.planted_path()), NOT_SAVED),
    "save, a name ending in a slash": Case(
        lambda w: w.index.save_index(str(w.folder / "new.qk") + "/"), NOT_SAVED),
    # A save that fails part-way leaves the old file whole and no temporary behind.
    "save over the good file, file-size limit": Case(
        save_under_file_size_limit, NOT_SAVED, isolated=True),
    # Indexes whose file every load refuses are not saved, and the good file stays.
    "save, empty corpus": Case(lambda w: save_of_another_index(w, rows=w.corpus[:0]), NOT_SAVED),
    "save, dim 0": Case(
        lambda w: save_of_another_index(w, dim=0, rows=np.zeros((5, 0), np.uint8)), NOT_SAVED),
    "save, stage1_dim 0": Case(lambda w: save_of_another_index(w, stage1_dim=0), NOT_SAVED),
    "save, negative stage1_dim": Case(lambda w: save_of_another_index(w, stage1_dim=-2), NOT_SAVED),
    "save, stage1_dim 4097": Case(
        lambda w: save_of_another_index(w, stage1_dim=4097, stage2_dim=0), NOT_SAVED),
    "save, stage2_dim 4097": Case(lambda w: save_of_another_index(w, stage2_dim=4097), NOT_SAVED),
    # Float corpora holding NaN or infinity: refused by row, the old corpus kept.
    "build_float32, NaN in row 17": Case(
        lambda w: w.index.build_float32(float_rows_with(w, 17, 5, np.nan)),
        refused("corpus row 17 holds a value that is not finite")),
    "build_float32, -inf in row 0": Case(
        lambda w: w.index.build_float32(float_rows_with(w, 0, 0, -np.inf)),
        refused("corpus row 0 holds a value that is not finite")),
    "build_float32, +inf as the last value": Case(
        lambda w: w.index.build_float32(float_rows_with(w, N - 1, DIM - 1, np.inf)),
        refused(f"corpus row {N - 1} holds a value that is not finite")),
    "build_float32, NaN in a list of lists": Case(  # checked after the conversion
        lambda w: w.index.build_float32(float_rows_with(w, 42, 7, np.nan).tolist()),
        refused("corpus row 42 holds a value that is not finite")),
    # Counts out of range name the argument and its value.
    "engine, negative dim": Case(
        lambda w: qk.SpeedEngine(w.corpus.astype(np.float32), -1, qk.COSINE),
        refused("dim must not be negative, got -1")),
    "uint8 engine, negative dim": Case(
        lambda w: qk.SpeedEngine(w.corpus, -3, qk.L2), refused("dim must not be negative, got -3")),
    "engine, more rows than an int32 counts": Case(  # no values, so nothing to allocate
        lambda w: qk.SpeedEngine(np.zeros((2**31, 0), np.float32), 0, qk.L2),
        refused("SpeedEngine: corpus_f32 has extent 2147483648 on axis 0; at most 2147483647 fit")),
    "index search_batch, negative nq": Case(  # named as by the engine, not taken for a shape
        lambda w: w.index.search_batch(np.stack([w.query] * 2), -1, K),
        refused("nq must not be negative, got -1")),
    "index search_batch, negative nq and no rows": Case(  # the count is tested before the shape
        lambda w: w.index.search_batch(np.zeros((0, DIM), np.float32), -5, K),
        refused("nq must not be negative, got -5")),
    "engine search_batch, negative nq": Case(
        lambda w: w.engine.search_batch(np.stack([w.query] * 2), -8, 10),
        refused("nq must not be negative, got -8")),
    "engine bound_stage1_gpu, more queries than an int32 counts": Case(
        lambda w: w.engine.bound_stage1_gpu(np.zeros((2**31, 0), np.float32), *SMALL_BOUND_ROWS,
                                            np.zeros((2, 3), np.float32), 0),
        refused("pq_batch has extent 2147483648 on axis 0; at most 2147483647 fit")),
    "GPU stage-1 scan, negative N": Case(
        lambda w: qk.gpu_stage1_scan(np.zeros(3, np.float32), 0.0, 0.0, 0.0, -1, 3, 0),
        refused("N must not be negative, got -1")),
    # An answer too large for memory: 2 x 10^8 ids fit the cap as int32, not as a list.
    "index search_batch, k = 10^8": Case(
        lambda w: w.index.search_batch(np.stack([w.query] * 2), 2, 10**8), OUT_OF_MEMORY,
        isolated=True),
}

# Just before the call, the child caps its address space 1 GiB above what it
# uses, so a reader that allocates without bound fails there instead of
# exhausting the machine. The cap comes after the set-up, whose threads (OpenMP,
# the OpenCL platform) need room for their stacks.
CHILD = """
import resource, sys
from pathlib import Path
import test_bad_input

def cap_address_space():
    size_kib = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:"))
    cap = (size_kib + 1024 * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

print(repr(test_bad_input.scenario(sys.argv[1], Path(sys.argv[2]), cap_address_space)))
"""


def run_isolated(case_id, folder):
    tests = str(Path(__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, os.environ.get("PYTHONPATH", "")]))
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, case_id, str(folder)], env=env,
                               capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case_id}: the call blocked")
    assert child.returncode == 0, f"{case_id}: the child ended with {child.returncode}:\n{child.stderr}"
    return ast.literal_eval(child.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case_id", list(CASES))
def test_bad_input_is_refused_and_changes_nothing(tmp_path, case_id):
    case = CASES[case_id]
    report = run_isolated(case_id, tmp_path) if case.isolated else scenario(case_id, tmp_path)
    expected = tuple(part.format(fifo=tmp_path / "fifo", subfolder=tmp_path / "sub")
                     if isinstance(part, str) else part for part in case.expected)
    assert report["outcome"] == expected
    before, after = report["before"], report["after"]
    assert after["files"] == before["files"], "nothing is written"
    assert after["engine"] == before["engine"] and after["ground truth"] == before["ground truth"]
    if case.unbuilds:
        # A failed load leaves the index not built, answering with the empty record.
        assert after["index"] == (False, N, [], 0.0, [])
    else:
        assert after["index"] == before["index"]
    assert report["valid load"] is True
    assert report["after valid load"] == before
    assert report["valid save"] is True
