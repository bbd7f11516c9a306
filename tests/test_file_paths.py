"""The path argument of save_index, load_index and read_bigann_groundtruth:
str, bytes and every os.PathLike (pathlib.Path among them) name the same file,
as with open(); anything else is refused with TypeError, and a NUL anywhere
with ValueError "embedded null byte"."""
import os
import pathlib

import numpy as np
import pytest

import _quorel_kelvaro as qk
from index_helpers import build_index, byte_rows, config_of

DIM = 12
IDS = [[4, 8, 15], [16, 23, 42]]


class BytesPathLike:
    """An os.PathLike whose path is bytes, as os.fsencode gives it."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


class ReturnsNumber:
    def __fspath__(self):
        return 7


class RaisesOnFspath:
    def __fspath__(self):
        raise PermissionError("no path for you")


@pytest.fixture(scope="module")
def built():
    return build_index(config_of(DIM, stage1_dim=4, stage2_dim=6, k=3), byte_rows(3, 60, DIM))


def write_ground_truth(path):
    """nq and K, then per query its K ids and K distances."""
    path.write_bytes(np.array([len(IDS), len(IDS[0])], dtype="<i4").tobytes() + b"".join(
        np.array(ids, "<i4").tobytes() + np.full(len(ids), 0.5, "<f4").tobytes() for ids in IDS))


def non_ascii(path):
    named = path.with_name("índice ñ " + path.name)
    return named, pathlib.Path(named)


# Each kind turns the absolute path of a file in tmp_path into the file it
# names and the argument naming it.
PATH_KINDS = {
    "str": lambda path: (path, str(path)),  # as before
    "bytes": lambda path: (path, os.fsencode(path)),  # as before
    "pathlib.Path": lambda path: (path, pathlib.Path(path)),  # the reported refusal
    "pathlib.PurePosixPath": lambda path: (path, pathlib.PurePosixPath(path)),  # a PathLike of no file system
    "a PathLike of bytes": lambda path: (path, BytesPathLike(path)),  # __fspath__ may give bytes too
    "a relative pathlib.Path": lambda path: (path, pathlib.Path(path.name)),  # from the working folder
    "a non-ASCII pathlib.Path": non_ascii,  # its name in UTF-8, as a str gives it
}


@pytest.mark.parametrize("kind", list(PATH_KINDS))
def test_every_path_kind_reaches_the_same_file(kind, built, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    reference = tmp_path / "reference.qk"
    assert built.save_index(str(reference))

    saved, argument = PATH_KINDS[kind](tmp_path / "saved.qk")
    assert built.save_index(argument) is True
    assert saved.read_bytes() == reference.read_bytes()

    loaded = qk.KelvaroL2(built.config())
    assert loaded.load_index(argument) is True
    assert np.array_equal(loaded.basis1(), built.basis1())
    assert np.array_equal(loaded.residuals1(), built.residuals1())

    truth, argument = PATH_KINDS[kind](tmp_path / "truth.ivecs")
    write_ground_truth(truth)
    assert qk.read_bigann_groundtruth(argument, 0) == IDS
    assert qk.read_bigann_groundtruth(path=argument, n_queries=1) == IDS[:1]


CALLS = {
    "save_index": lambda index, path: index.save_index(path),
    "load_index": lambda index, path: index.load_index(path),
    "read_bigann_groundtruth": lambda index, path: qk.read_bigann_groundtruth(path, 0),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("argument, error, message", [
    (3, TypeError, "incompatible function arguments"),  # a number is no path
    (None, TypeError, "incompatible function arguments"),  # nor is None
    (ReturnsNumber(), TypeError, "incompatible function arguments"),  # __fspath__ must give str or bytes
    (RaisesOnFspath(), PermissionError, "no path for you"),  # its own error passes through, as from open()
    (pathlib.Path("index\0.qk"), ValueError, "embedded null byte"),  # the C library would stop at the NUL
    (BytesPathLike("index\0.qk"), ValueError, "embedded null byte"),  # the same for bytes
], ids=["int", "None", "fspath gives an int", "fspath raises", "NUL in a Path", "NUL in a bytes PathLike"])
def test_what_is_no_path_is_refused(call, argument, error, message, built, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        CALLS[call](built, argument)
    assert list(tmp_path.iterdir()) == [], "nothing is written"
    assert built.built()
