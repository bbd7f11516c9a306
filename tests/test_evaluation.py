"""Evaluation functions and the ground-truth reader, through the module."""
import ast
import math
import subprocess
import sys

import numpy as np
import pytest

import _quorel_kelvaro as qk

IDCG_2 = 1.0 + 1.0 / math.log2(3.0)


@pytest.mark.parametrize(
    "result, gt_set, k, expected",
    [
        ([1, 2, 3], [3, 4], 2, 0.5),  # divisor is min(k, len(gt_set))
        ([3, 3], [3], 5, 2.0),  # a repeated id counts twice
        ([1, 2, 3, 4], [4], 1, 1.0),  # entries past the first k still count
        ([], [1], 1, 0.0),  # empty result
        ([1], [], 1, 0.0),  # empty ground truth
        ([1, 2], [1, 2], 0, 0.0),  # k of 0
        ([1, 2], [1, 2], -3, 0.0),  # negative k
        ((1, 2, 3), [3, 4], 2, 0.5),  # a tuple is a sequence of ids
        ([1, 2, 3], (i for i in (3, 4)), 2, 0.5),  # a generator, in the converting pass
        ([-2147483648, 2147483647], [2147483647], 1, 1.0),  # the full int32 range
    ],
)
def test_recall_at_k(result, gt_set, k, expected):
    assert qk.recall_at_k(result, gt_set, k) == expected


@pytest.mark.parametrize(
    "result, gt_set, k, expected",
    [
        ([7, 8], [8], 2, 0.0),  # k' = 1: only position 0 counts, and 7 misses
        ([8, 7], [8, 9], 2, 1.0 / IDCG_2),  # ~0.6131
        ([8], [8, 9], 2, 1.0 / IDCG_2),  # a short result still pays the whole ideal
        ([9, 8], [8, 9], 2, 1.0),  # every position relevant
        ([7, 8], [8, 9], 2, (1.0 / math.log2(3.0)) / IDCG_2),  # a hit at position 1
        ([5, 6, 1], [1, 2], 2, 0.0),  # hits past position k' do not count
        ([], [1], 1, 0.0),  # empty result
        ([1], [], 1, 0.0),  # empty ground truth
        ([1], [1], 0, 0.0),  # k of 0
        ([8, 7], {8, 9}, 2, 1.0 / IDCG_2),  # a set, in the converting pass
    ],
)
def test_ndcg_at_k(result, gt_set, k, expected):
    assert qk.ndcg_at_k(result, gt_set, k) == pytest.approx(expected, rel=1e-15, abs=0.0)


def test_ndcg_of_the_documented_example():
    assert round(qk.ndcg_at_k([8, 7], [8, 9], 2), 4) == 0.6131


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3, 1.5, 1), 2.25),  # one squared difference
        ((3, 1.5, 0), 0.0),  # dim 0 reads nothing
        ((3, 1.5, -1), 0.0),  # negative dim reads nothing
        ((0, 2, 1), 4.0),  # an int is accepted for q
        ((255, 0.1, 1), float((np.float32(255) - np.float32(0.1)) ** 2)),  # q narrowed to float32
    ],
)
def test_l2_sq(args, expected):
    assert qk.l2_sq(*args) == expected


def test_l2_sq_by_keyword():
    assert qk.l2_sq(v_raw=3, q=1.5, dim=1) == 2.25


@pytest.mark.parametrize(
    "function, args",
    [
        (qk.l2_sq, (256, 1.0, 1)),  # v_raw above one byte
        (qk.l2_sq, (-1, 1.0, 1)),  # v_raw below zero
        (qk.l2_sq, (2.0, 1.0, 1)),  # a float is not a byte
        (qk.l2_sq, (3, 1.5, 1.0)),  # a float is not a dim
        (qk.recall_at_k, ("12", [1], 1)),  # a str is not a list of ids
        (qk.recall_at_k, ([1.5], [1], 1)),  # a float is not an id
        (qk.recall_at_k, ([2**31], [1], 1)),  # an id outside int32
        (qk.ndcg_at_k, ([1], b"\x01", 1)),  # bytes are not a list of ids
        (qk.ndcg_at_k, ([1], [1], 2**31)),  # k outside int32
        (qk.read_bigann_groundtruth, (3, 0)),  # a path must be text or bytes
    ],
)
def test_arguments_that_do_not_convert(function, args):
    with pytest.raises(TypeError):
        function(*args)


def test_l2_sq_refuses_more_than_one_value():
    with pytest.raises(RuntimeError, match="one value"):
        qk.l2_sq(3, 1.5, 2)


# ---------------------------------------------------------------------------
# Ground-truth files

IDS = [[10, 11, 12], [20, 21, 22]]
RECORD_BYTES = 2 * 4 * 3


def ground_truth_bytes(nq, k, records):
    """The header (nq, k), then each record's ids followed by as many float32 distances."""
    parts = [np.array([nq, k], dtype="<i4").tobytes()]
    for ids in records:
        parts.append(np.asarray(ids, dtype="<i4").tobytes())
        parts.append(np.arange(len(ids), dtype="<f4").tobytes())
    return b"".join(parts)


COMPLETE = ground_truth_bytes(2, 3, IDS)


@pytest.mark.parametrize(
    "contents, n_queries, expected",
    [
        (COMPLETE, 0, IDS),  # 0 asks for every record
        (COMPLETE, 1, IDS[:1]),  # n_queries below nq cuts
        (COMPLETE, 2, IDS),  # n_queries equal to nq
        (COMPLETE, 5, IDS),  # n_queries above nq is ignored
        (COMPLETE, -1, IDS),  # negative n_queries is ignored
        (COMPLETE + b"\0" * 100, 0, IDS),  # bytes past the last record are ignored
        (COMPLETE[:-4], 0, [IDS[0], []]),  # cut inside the second record's distances
        (COMPLETE[: 8 + RECORD_BYTES + 4], 0, [IDS[0], []]),  # cut inside the second record's ids
        (COMPLETE[:20], 0, [[], []]),  # cut inside the first record
        (ground_truth_bytes(4, 3, IDS), 0, IDS + [[], []]),  # records missing at the end
        (ground_truth_bytes(2, 0, []), 0, [[], []]),  # K = 0
        (ground_truth_bytes(0, 3, []), 0, []),  # no queries
        (COMPLETE[:4], 0, []),  # a 4-byte file: header short
        (b"", 0, []),  # empty file
    ],
)
def test_read_ground_truth(tmp_path, contents, n_queries, expected):
    path = tmp_path / "gt.bin"
    path.write_bytes(contents)
    assert qk.read_bigann_groundtruth(str(path), n_queries) == expected


def test_read_ground_truth_path_forms(tmp_path):
    path = tmp_path / "gt.bin"
    path.write_bytes(COMPLETE)
    assert qk.read_bigann_groundtruth(path=bytes(path), n_queries=0) == IDS
    assert qk.read_bigann_groundtruth(str(tmp_path / "missing.bin"), 0) == []


def test_read_ground_truth_with_records_longer_than_one_read(tmp_path):
    # 70000 ids per record span two internal reads of ids and two of distances.
    k = 70000
    records = [np.arange(k) * 3, np.arange(k) * 5 + 1]
    contents = ground_truth_bytes(2, k, records)
    path = tmp_path / "gt.bin"
    path.write_bytes(contents)
    assert qk.read_bigann_groundtruth(str(path), 0) == [r.tolist() for r in records]
    path.write_bytes(contents[: len(contents) - 4 * 1000])
    got = qk.read_bigann_groundtruth(str(path), 0)
    assert got[0] == records[0].tolist() and got[1] == []


INT32_MAX = 2**31 - 1
ONE_RECORD = ground_truth_bytes(1, 3, IDS[:1])[8:]


@pytest.mark.parametrize(
    "nq, k, body, n_queries",
    [
        (-1, 3, b"", 0),  # negative query count
        (-1, 3, b"", 1),  # negative query count, with n_queries given
        (2, -1, b"", 0),  # negative neighbour count
        (0, -1, b"", 0),  # negative neighbour count with no queries
    ],
)
def test_negative_header_counts_raise_value_error(tmp_path, nq, k, body, n_queries):
    path = tmp_path / "gt.bin"
    path.write_bytes(np.array([nq, k], dtype="<i4").tobytes() + body)
    with pytest.raises(ValueError, match="negative"):
        qk.read_bigann_groundtruth(str(path), n_queries)


# A child process reads the file with its address space capped 256 MiB above
# what it uses after the import, so a reader that believed the header's counts
# fails there with MemoryError instead of exhausting the machine.
READ_UNDER_MEMORY_CAP = """
import resource, sys
import _quorel_kelvaro as qk
size_kib = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:"))
cap = (size_kib + 256 * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    print(repr(("ok", qk.read_bigann_groundtruth(sys.argv[1], int(sys.argv[2])))))
except Exception as error:
    print(repr((type(error).__name__, str(error))))
"""


def read_under_memory_cap(tmp_path, nq, k, body, n_queries):
    path = tmp_path / "gt.bin"
    path.write_bytes(np.array([nq, k], dtype="<i4").tobytes() + body)
    child = subprocess.run(
        [sys.executable, "-c", READ_UNDER_MEMORY_CAP, str(path), str(n_queries)],
        capture_output=True, text=True, check=True,
    )
    return ast.literal_eval(child.stdout)


@pytest.mark.parametrize(
    "nq, k, body",
    [
        (INT32_MAX, 3, ONE_RECORD),  # billions of records claimed, one present
        (INT32_MAX, INT32_MAX, b""),  # both counts absurd
        (INT32_MAX, 0, b""),  # billions of empty records
        (2**20 + 1, 0, b""),  # one empty list past the limit
    ],
)
def test_absurd_header_is_refused(tmp_path, nq, k, body):
    kind, message = read_under_memory_cap(tmp_path, nq, k, body, 0)
    assert kind == "ValueError" and "without ids" in message


@pytest.mark.parametrize(
    "nq, k, body, n_queries, expected",
    [
        (1, INT32_MAX, b"", 0, [[]]),  # a huge K costs nothing when the file holds no ids
        (2, INT32_MAX, ONE_RECORD, 0, [[], []]),  # nor when the file holds a few
        (INT32_MAX, 3, ONE_RECORD, 3, [IDS[0], [], []]),  # n_queries bounds an absurd nq
    ],
)
def test_huge_header_counts_read_what_is_there(tmp_path, nq, k, body, n_queries, expected):
    assert read_under_memory_cap(tmp_path, nq, k, body, n_queries) == ("ok", expected)


def test_many_empty_lists_up_to_the_limit(tmp_path):
    path = tmp_path / "gt.bin"
    path.write_bytes(np.array([2**20, 0], dtype="<i4").tobytes())
    got = qk.read_bigann_groundtruth(str(path), 0)
    assert len(got) == 2**20 and got[0] == [] and got[-1] == []
