"""The import on processors older and as new as the module's instruction set.

The module is built for x86-64-v3; only its entry point is built for the
baseline. qemu-user emulates a processor model under the interpreter (itself
baseline code, as are NumPy's dispatching builds): on one without AVX2 and FMA the import
must raise ImportError naming what is missing, not die with SIGILL in a static
initialiser or the module's set-up; on one that has them it imports and
answers as on this machine.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _quorel_kelvaro as qk

QEMU = shutil.which("qemu-x86_64")
# Run by its own path, the interpreter finds its environment (NumPy) as here.
PYTHON = sys.executable
MODULE_FOLDER = str(Path(qk.__file__).resolve().parent)

pytestmark = pytest.mark.skipif(
    QEMU is None, reason="qemu-x86_64 (Debian package qemu-user) is not installed: no emulated processor")

ANSWERS = r"""
import json
import numpy as np
import _quorel_kelvaro as qk
rng = np.random.default_rng(5)
cfg = qk.Config()
cfg.dim, cfg.stage1_dim, cfg.stage2_dim, cfg.k = 24, 8, 12, 5
corpus = rng.integers(0, 256, (300, 24), dtype=np.uint8)
queries = rng.standard_normal((3, 24)).astype(np.float32)
index = qk.KelvaroL2(cfg)
index.build_numpy(corpus)
engine = qk.SpeedEngine(corpus.astype(np.float32), 24, 1, n_anchors=4, nprobe=2)
print(json.dumps({
    "staged": [index.search(q).indices for q in queries],
    "exact": [index.search_exact(q).indices for q in queries],
    "batch": index.search_batch(queries, 3, 5),
    "engine": engine.search_batch(queries, 3, 5)["indices"],
    "anchors": engine.search(queries[0], 5)["indices"],
}))
"""


def run_as(cpu, code):
    """The child running code on the emulated cpu (None: this processor)."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("QUOREL_", "OMP_"))}
    env["PYTHONPATH"] = os.pathsep.join([MODULE_FOLDER, os.environ.get("PYTHONPATH", "")])
    # Two threads keep the emulated run short on any machine.
    env["OMP_NUM_THREADS"] = "2"
    command = [PYTHON, "-c", code] if cpu is None else [QEMU, "-cpu", cpu, PYTHON, "-c", code]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module", autouse=True)
def interpreter_runs_on_the_oldest_model():
    # The check is the module's; an interpreter built for a newer processor
    # would die before reaching it.
    child = run_as("core2duo", "pass")
    if child.returncode != 0:
        pytest.skip(f"this interpreter does not run on an emulated core2duo (rc {child.returncode})")


@pytest.mark.parametrize("cpu, lacks", [
    ("Nehalem", ["AVX", "AVX2", "FMA", "BMI1", "BMI2", "F16C", "MOVBE", "LZCNT", "OSXSAVE"]),  # x86-64-v2 only
    ("core2duo", ["AVX2", "FMA", "SSE4.2", "POPCNT"]),  # older still: x86-64-v2 is missing too
    ("Westmere", ["AVX", "AVX2"]),  # adds AES and PCLMUL, which nothing here needs
])
def test_an_older_processor_gets_an_import_error_naming_what_it_lacks(cpu, lacks):
    child = run_as(cpu, "import _quorel_kelvaro")
    assert child.returncode == 1, f"rc {child.returncode}: {child.stderr[-2000:]}"
    last_line = child.stderr.strip().splitlines()[-1]
    assert last_line.startswith("ImportError: _quorel_kelvaro needs an x86-64-v3 processor"), last_line
    named = last_line.partition("this one lacks: ")[2].split(", ")
    assert set(lacks) <= set(named), named
    # A feature the model has is not reported missing.
    assert "SSE3" not in named


def test_the_error_leaves_the_interpreter_running():
    # An ImportError, unlike SIGILL, can be caught and the program go on.
    child = run_as("Nehalem", "try:\n import _quorel_kelvaro\nexcept ImportError:\n print('caught')\n")
    assert child.returncode == 0 and child.stdout == "caught\n", child.stderr[-2000:]


def test_a_processor_with_x86_64_v3_imports_and_answers_as_this_machine():
    emulated = run_as("Haswell", ANSWERS)
    assert emulated.returncode == 0, emulated.stderr[-2000:]
    native = run_as(None, ANSWERS)
    assert native.returncode == 0, native.stderr[-2000:]
    answers = json.loads(emulated.stdout)
    assert answers == json.loads(native.stdout)
    assert all(len(ids) == 5 for ids in answers["exact"])
