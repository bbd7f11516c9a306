"""Saving and loading an index: layout, round trips, and files that must be refused."""
import ast
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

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


BUILD_DIR = os.path.dirname(os.path.abspath(qk.__file__))
WITHOUT_UNNAMED_FILES = os.path.join(BUILD_DIR, "libquorel_no_unnamed_files.so")
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def child_env(unnamed_files=True):
    """The environment of a child saver: this folder importable and, for a
    file system without unnamed files, the preload library that removes them."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, os.environ.get("PYTHONPATH", "")]))
    if not unnamed_files:
        if not os.path.exists(WITHOUT_UNNAMED_FILES):
            pytest.skip("the preload library without unnamed files is not built")
        # After whatever is preloaded already (a sanitizer's runtime must come first).
        env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                   WITHOUT_UNNAMED_FILES]))
    return env


def beside(target):
    """Names in the target's folder other than the target's."""
    return sorted(p.name for p in target.parent.iterdir() if p.name != target.name)


# Loads argv[1] and saves it to argv[2]: once under a file-size limit of
# argv[4] bytes that ends the process part-way ("limited"), or once and then
# again and again until it is killed ("loop", printing "saved" after the first).
SAVER = """
import resource, signal, sys
import _quorel_kelvaro as qk
from index_helpers import config_of

index = qk.KelvaroL2(config_of(int(sys.argv[5]), quant=qk.QuantMode.NONE))
assert index.load_index(sys.argv[1])
if sys.argv[3] == "limited":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    limit = int(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    index.save_index(sys.argv[2])
    print("the save returned")
else:
    assert index.save_index(sys.argv[2])
    print("saved", flush=True)
    while True:
        index.save_index(sys.argv[2])
"""


def two_index_files(folder, corpus):
    """Files of two indexes of equal sizes and different bases: (old, new)."""
    files = []
    for seed in (1, 2):
        path = folder / f"seed-{seed}.qk"
        assert built_index(corpus, seed=seed).save_index(str(path))
        files.append(path)
    assert files[0].read_bytes() != files[1].read_bytes()
    return files


KILLED_SAVES = [
    # the new file has no name until it is complete: nothing is left
    pytest.param(True, "index.qk", 0, id="unnamed files"),
    # a named temporary is left by each kill, and removed by the next save
    pytest.param(False, "index.qk", 1, id="named temporaries"),
    # a name too long for a suffix takes the hashed form, found again the same way
    pytest.param(False, "n" * 250 + ".qk", 1, id="named temporaries, long name"),
    pytest.param(True, "n" * 250 + ".qk", 0, id="unnamed files, long name"),
]


@pytest.mark.parametrize("unnamed_files, name, left_per_kill", KILLED_SAVES)
def test_killed_saves_leave_no_pile_of_temporaries(tmp_path, corpus, unnamed_files, name,
                                                   left_per_kill):
    sources = tmp_path / "sources"
    sources.mkdir()
    old, new = two_index_files(sources, corpus)
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / name
    target.write_bytes(old.read_bytes())
    limit = old.stat().st_size // 2
    for kill in range(3):
        child = subprocess.run([sys.executable, "-c", SAVER, str(new), str(target), "limited",
                                str(limit), str(DIM)],
                               env=child_env(unnamed_files), capture_output=True, text=True,
                               timeout=120)
        assert child.returncode == -signal.SIGXFSZ, child.stdout + child.stderr
        assert target.read_bytes() == old.read_bytes(), kill
        assert len(beside(target)) == left_per_kill, kill
    # One save that completes removes what the killed ones left, whichever way it writes.
    index = qk.KelvaroL2(make_config())
    assert index.load_index(str(new)) and index.save_index(str(target))
    assert target.read_bytes() == new.read_bytes()
    assert beside(target) == []


@pytest.mark.parametrize("unnamed_files", [
    pytest.param(True, id="unnamed files"),  # a kill leaves a file only between link and rename
    pytest.param(False, id="named temporaries"),  # a kill mid-write leaves the one being written
])
def test_saves_killed_at_random_moments_leave_a_whole_file_and_at_most_one_other(
        tmp_path, unnamed_files):
    # About 40 MB, so that a save takes long enough for kills to land inside it.
    rows = byte_rows(17, 200_000, 32)
    cfg = dict(quant=qk.QuantMode.NONE, stage1_dim=16, stage2_dim=32)
    sources = tmp_path / "sources"
    sources.mkdir()
    files = []
    for seed in (3, 4):
        files.append(sources / f"seed-{seed}.qk")
        assert build_index(config_of(32, seed=seed, **cfg), rows).save_index(str(files[-1]))
    old, new = (f.read_bytes() for f in files)
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / "index.qk"
    target.write_bytes(old)
    rng = np.random.default_rng(29)
    for kill in range(12):
        child = subprocess.Popen([sys.executable, "-c", SAVER, str(files[1]), str(target), "loop",
                                  "0", "32"],
                                 env=child_env(unnamed_files), stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([child.stdout], [], [], 120)
            assert ready and child.stdout.readline() == "saved\n", kill
            time.sleep(rng.uniform(0.0, 0.4))
        finally:
            child.kill()
            child.wait(timeout=60)
            child.stdout.close()
        # The first save of each child removed what the one before left.
        assert target.read_bytes() in (old, new), kill
        assert len(beside(target)) <= 1, (kill, beside(target))
    index = qk.KelvaroL2(config_of(32, **cfg))
    assert index.load_index(str(files[1])) and index.save_index(str(target))
    assert target.read_bytes() == new and beside(target) == []


# Loads argv[1] and saves it over argv[2] argv[3] times, printing the results.
REPEATED_SAVES = """
import sys
import _quorel_kelvaro as qk
from index_helpers import config_of
index = qk.KelvaroL2(config_of(int(sys.argv[4]), quant=qk.QuantMode.NONE))
assert index.load_index(sys.argv[1])
print(all(index.save_index(sys.argv[2]) for _ in range(int(sys.argv[3]))))
"""


@pytest.mark.parametrize("unnamed_files", [
    pytest.param(True, id="unnamed files"),  # each names its file through a temporary name
    pytest.param(False, id="named temporaries"),  # each may find the others' temporaries
])
def test_concurrent_saves_never_remove_each_others_temporaries(tmp_path, corpus, unnamed_files):
    sources = tmp_path / "sources"
    sources.mkdir()
    files = two_index_files(sources, corpus)
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / "index.qk"
    target.write_bytes(files[0].read_bytes())
    savers = [subprocess.Popen([sys.executable, "-c", REPEATED_SAVES, str(files[i % 2]),
                                str(target), "40", str(DIM)],
                               env=child_env(unnamed_files), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True) for i in range(4)]
    for saver in savers:
        out, err = saver.communicate(timeout=300)
        assert (saver.returncode, out) == (0, "True\n"), err
    assert target.read_bytes() in (files[0].read_bytes(), files[1].read_bytes())
    assert beside(target) == []


# Holds an exclusive lock on argv[1], as a live save holds its temporary,
# until its standard input closes.
LOCK_HOLDER = """
import fcntl, sys
held = open(sys.argv[1], "rb")
fcntl.flock(held, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""

# Loads argv[1] and saves it over argv[2], printing the result.
SAVE_ONCE = """
import sys
import _quorel_kelvaro as qk
from index_helpers import config_of
index = qk.KelvaroL2(config_of(int(sys.argv[3]), quant=qk.QuantMode.NONE))
print(index.load_index(sys.argv[1]) and index.save_index(sys.argv[2]))
"""

# Entries beside the target "index.qk": (name, kind, removed by a save); one line of reason each.
NEIGHBOURS = [
    ("index.qk.qkelvaro-Strays", "index part", True),  # left by a killed save
    ("index.qk.qkelvaro-empty0", "empty", True),  # killed before its first write
    ("qkelvaro-{hash}-Strays", "index part", False),  # the hashed form of another name
    ("index.qk.qkelvaro-Locked", "locked", False),  # a live process is writing it
    ("index.qk.qkelvaro-Notes1", "other bytes", False),  # not the start of an index file
    ("index.qk.qkelvaro-Short", "index part", False),  # five letters: no temporary's name
    ("index.qk.qkelvaro-Dots.1", "index part", False),  # a dot is no letter or digit
    ("index.qk.qkelvaro-Longer1", "index part", False),  # seven letters: no temporary's name
    ("index.qk.backup", "index part", False),  # the user's copy
    ("other.qk.qkelvaro-Abc123", "index part", False),  # another target's temporary
    ("index.qk.qkelvaro-Folder", "folder", False),  # not a file
    ("index.qk.qkelvaro-Pipe00", "fifo", False),  # not a file, and never waited on
    ("index.qk.qkelvaro-Link00", "link", False),  # followed nowhere: the file it names stays
]


def test_a_save_removes_only_what_killed_saves_of_its_target_left(tmp_path, corpus):
    sources = tmp_path / "sources"
    sources.mkdir()
    old, new = two_index_files(sources, corpus)
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / "index.qk"
    target.write_bytes(old.read_bytes())
    part = new.read_bytes()[:5000]
    outside = sources / "outside.qk"
    outside.write_bytes(part)
    for name, kind, _ in NEIGHBOURS:
        path = folder / name.format(hash="0123456789abcdef")
        if kind == "folder":
            path.mkdir()
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "link":
            path.symlink_to(outside)
        else:
            path.write_bytes({"index part": part, "locked": part, "empty": b"",
                              "other bytes": b"notes of the user"}[kind])
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER,
                               str(folder / "index.qk.qkelvaro-Locked")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        save = [sys.executable, "-c", SAVE_ONCE, str(new), str(target), str(DIM)]
        child = subprocess.run(save, env=child_env(), capture_output=True, text=True, timeout=120)
        assert child.stdout == "True\n", child.stderr
        assert target.read_bytes() == new.read_bytes()
        for name, kind, removed in NEIGHBOURS:
            path = folder / name.format(hash="0123456789abcdef")
            assert os.path.lexists(path) != removed, name
        assert outside.read_bytes() == part
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
        holder.stdout.close()
    # Once its process is gone, the locked one is a stray too.
    child = subprocess.run(save, env=child_env(), capture_output=True, text=True, timeout=120)
    assert child.stdout == "True\n", child.stderr
    assert not os.path.lexists(folder / "index.qk.qkelvaro-Locked")


OTHER_USER, SHARED_GROUP, OTHER_GROUP = 4321, 5555, 7777
# Drops every capability that overrides file permissions, so that a root child
# is bound by them as any user is; it is a member of SHARED_GROUP only.
BOUND_BY_PERMISSIONS = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown,"
                        "-fsetid", "--inh-caps=-all", f"--groups={SHARED_GROUP}"]
OVERRIDING_CAPABILITIES = 0b11111  # chown, dac_override, dac_read_search, fowner, fsetid

# Prints whether the child still holds a capability that overrides file
# permissions, then saves the index of argv[1] to each later path in turn and
# prints the list of results.
BOUND_SAVER = """
import os, sys
import _quorel_kelvaro as qk
from index_helpers import config_of
capabilities = next(int(line.split()[1], 16) for line in open("/proc/self/status")
                    if line.startswith("CapEff:"))
print(capabilities & int(sys.argv[2]))
os.umask(0o022)
index = qk.KelvaroL2(config_of(int(sys.argv[3]), quant=qk.QuantMode.NONE))
assert index.load_index(sys.argv[1])
print([index.save_index(path) for path in sys.argv[4:]])
"""

# Each target: (name, (owner, group, mode) of the old file or None for none,
# how the save names it, expected (owner, group, mode) after the save or None
# for a refusal that leaves the old file as it was). The saver is root without
# the overriding capabilities, so it can give away neither owner nor group.
BOUND_SAVES = [
    # a read-only file protects its content from its own owner's careless save
    ("read-only own file", (0, 0, 0o444), "file", None),
    # another user's private file: no write access, no replacement
    ("another user's private file", (OTHER_USER, SHARED_GROUP, 0o600), "file", None),
    # readable by the saver's group, not writable: refused, the group keeps its access
    ("another user's group-readable file", (OTHER_USER, SHARED_GROUP, 0o640), "file", None),
    # writable through the group: the group is kept, the old owner keeps only the others' read
    ("another user's group-writable file", (OTHER_USER, SHARED_GROUP, 0o664), "file",
     (0, SHARED_GROUP, 0o664)),
    # writable by anyone: neither owner nor group can be kept, and everyone keeps read-write
    ("a file anyone may write", (OTHER_USER, OTHER_GROUP, 0o666), "file", (0, 0, 0o666)),
    # the others could write but not the group: no class may gain, so all read only
    ("others write, the group only reads", (OTHER_USER, OTHER_GROUP, 0o646), "file",
     (0, 0, 0o644)),
    # the saver's own file keeps owner, group and permissions
    ("own file", (0, 0, 0o640), "file", (0, 0, 0o640)),
    # own file in a group the saver is in: both kept
    ("own file, shared group", (0, SHARED_GROUP, 0o660), "file", (0, SHARED_GROUP, 0o660)),
    # own file in a group the saver is not in: that group's read-write becomes the others' none
    ("own file, foreign group", (0, OTHER_GROUP, 0o660), "file", (0, 0, 0o600)),
    # a new file takes the umask
    ("new file", None, "file", (0, 0, 0o644)),
    # the saver's own link is followed and stays; the file it names is replaced
    ("own link to own file", (0, 0, 0o640), "own link", (0, 0, 0o640)),
    # another user's link could point a privileged save anywhere: not followed
    ("another user's link to own file", (0, 0, 0o640), "foreign link", None),
    # writable file in a folder the saver may not write: nothing can be made there
    ("a file anyone may write, in another user's folder", (OTHER_USER, OTHER_GROUP, 0o666),
     "foreign folder", None),
]


def bound_save_command(source, targets):
    """The child saver of source to every target, bound by file permissions."""
    return [*BOUND_BY_PERMISSIONS, sys.executable, "-c", BOUND_SAVER, source,
            str(OVERRIDING_CAPABILITIES), str(DIM), *targets]


def test_saves_replace_only_what_the_saver_may_write(tmp_path, corpus):
    if os.geteuid() != 0:
        pytest.skip("the targets need another user's files, which only root can make")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed, so no child can be bound by file permissions")
    sources = tmp_path / "sources"
    sources.mkdir()
    old, new = two_index_files(sources, corpus)
    folder = tmp_path / "targets"
    folder.mkdir()
    foreign_folder = tmp_path / "foreign"
    foreign_folder.mkdir()
    paths = []
    for i, (name, old_file, named_by, _) in enumerate(BOUND_SAVES):
        file = (foreign_folder if named_by == "foreign folder" else folder) / f"target-{i}.qk"
        if old_file is not None:
            file.write_bytes(old.read_bytes())
            os.chown(file, old_file[0], old_file[1])
            file.chmod(old_file[2])
        path = file
        if named_by.endswith("link"):
            path = folder / f"link-{i}.qk"
            path.symlink_to(file.name)
            if named_by == "foreign link":
                os.lchown(path, OTHER_USER, OTHER_GROUP)
        paths.append((file, path))
    os.chown(foreign_folder, OTHER_USER, OTHER_GROUP)
    files_before = sorted(p.name for p in folder.iterdir())
    try:
        child = subprocess.run(
            bound_save_command(str(new), [str(path) for _, path in paths]),
            env=child_env(), capture_output=True, text=True, timeout=300)
    except OSError as error:
        pytest.skip(f"setpriv cannot run here: {error}")
    if child.returncode != 0 and "setpriv" in child.stderr:
        pytest.skip(f"setpriv cannot drop the capabilities here: {child.stderr.strip()}")
    assert child.returncode == 0, child.stderr
    held, results = child.stdout.splitlines()
    if int(held) != 0:
        pytest.skip("the child still holds capabilities that override file permissions")
    results = ast.literal_eval(results)
    for (name, old_file, named_by, expected), (file, path), saved in zip(BOUND_SAVES, paths,
                                                                         results):
        assert saved == (expected is not None), name
        if expected is None and old_file is None:
            assert not file.exists(), name
            continue
        info = file.stat()
        owner = (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode))
        content = file.read_bytes()
        if expected is None:
            assert (content, owner) == (old.read_bytes(), old_file), name
        else:
            assert (content, owner) == (new.read_bytes(), expected), name
        if named_by.endswith("link"):
            assert path.is_symlink() and os.readlink(path) == file.name, name
    # Nothing is left beside the targets, refused or saved.
    assert sorted(p.name for p in folder.iterdir()) == sorted(set(files_before) | {
        file.name for (_, old_file, named_by, expected), (file, _) in zip(BOUND_SAVES, paths)
        if named_by != "foreign folder" and expected is not None})
    assert sorted(p.name for p in foreign_folder.iterdir()) == [
        file.name for (_, _, named_by, _), (file, _) in zip(BOUND_SAVES, paths)
        if named_by == "foreign folder"]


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
