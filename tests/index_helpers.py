"""Helpers shared by the test modules: a Config from field values, an index
built over byte or float rows (by dtype, or by the build asked for), random byte rows, and a script's JSON output
at several thread counts.

Imported as `import index_helpers`: pytest puts this folder on sys.path for the
test modules in it, and subprocess scenarios add it to PYTHONPATH.
"""
import json
import os
import subprocess
import sys

import numpy as np

import _quorel_kelvaro as qk


def config_of(dim, **fields):
    """A Config of dimension dim with the given fields set, in the order given."""
    cfg = qk.Config()
    cfg.dim = dim
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def build_index(cfg, corpus):
    """An index of cfg built over corpus: uint8 rows by build_numpy, others by build_float32."""
    index = qk.KelvaroL2(cfg)
    if corpus.dtype == np.uint8:
        index.build_numpy(corpus)
    else:
        index.build_float32(corpus)
    return index


def index_of(corpus, float_build=False, **fields):
    """An index of corpus's dimension with the given Config fields, built by
    build_float32 when float_build is set (any rows), else by build_numpy."""
    index = qk.KelvaroL2(config_of(corpus.shape[1], **fields))
    if float_build:
        index.build_float32(corpus)
    else:
        index.build_numpy(corpus)
    return index


def encoded_query(q):
    """The query as an 8-bit index of a float corpus scores and bounds it:
    the rows' encoding (x + 1) * 127.5 in float32, rounded down, unclamped."""
    q = np.asarray(q, dtype=np.float32)
    return np.floor((q + np.float32(1)) * np.float32(127.5)).astype(np.float32)


def byte_rows(seed, n, dim):
    """n rows of dim uniformly random bytes."""
    return np.random.default_rng(seed).integers(0, 256, size=(n, dim), dtype=np.uint8)


def outputs_at_thread_counts(script, thread_counts, *args):
    """The JSON that script (run with python -c and args) prints, once per
    thread count, each in a fresh process started with OMP_NUM_THREADS set;
    the script can import this module."""
    tests_folder = os.path.dirname(os.path.abspath(__file__))
    outputs = []
    for threads in thread_counts:
        env = dict(os.environ, OMP_NUM_THREADS=threads,
                   PYTHONPATH=os.pathsep.join([tests_folder, os.environ.get("PYTHONPATH", "")]))
        child = subprocess.run([sys.executable, "-c", script, *args], env=env,
                               capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr
        outputs.append(json.loads(child.stdout))
    return outputs
