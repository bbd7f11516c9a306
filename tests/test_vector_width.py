"""The eight-lane and the sixteen-lane kernels give the same bits: an index and
an engine give the same tables, file and answers whether QUOREL_FORCE_EIGHT_LANES
holds the process at eight lanes or not. On a processor without AVX-512 both
runs would take the eight-lane path and compare it with itself, so the tests
report a skip there."""
import json
import os
import subprocess
import sys

import pytest


def processor_has_avx512():
    """AVX-512F as the kernel reports it: present and enabled in the register state."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            return any(line.startswith("flags") and "avx512f" in line.split() for line in cpuinfo)
    except OSError:
        return False


pytestmark = pytest.mark.skipif(
    not processor_has_avx512(),
    reason="the processor has no AVX-512F: the sixteen-lane kernels cannot run here")

TABLES_AND_ANSWERS = r"""
import hashlib, json, sys
import numpy as np
import _quorel_kelvaro as qk
from index_helpers import byte_rows, config_of, build_index

folder = sys.argv[1]
out = {}
rng = np.random.default_rng(31)
# Dimensions and stage sizes off every multiple of 8 and 16, so that the
# partial basis groups, the tail coordinates and the padding queries all run.
corpus = byte_rows(30, 3000, 100)
floats = rng.standard_normal((3000, 100)).astype(np.float32)
queries = rng.standard_normal((37, 100)).astype(np.float32)
for name, rows, fields in [
        ("bytes_int8", corpus, {}),
        ("floats_none", floats, {"quant": qk.QuantMode.NONE}),
        ("bytes_l2_pca", corpus, {"metric": qk.Metric.L2, "basis": qk.BasisMode.PCA_CORPUS})]:
    index = build_index(config_of(100, stage1_dim=24, stage2_dim=40, **fields), rows)
    path = f"{folder}/{name}.idx"
    assert index.save_index(path)
    with open(path, "rb") as f:
        out[name + " file"] = hashlib.sha256(f.read()).hexdigest()
    out[name + " bases"] = hashlib.sha256(index.basis1().tobytes() + index.basis2().tobytes()).hexdigest()
    out[name + " answers"] = index.search_batch(queries, len(queries), 10)
for metric in (0, 1):
    engine = qk.SpeedEngine(floats, 100, metric)
    out[f"engine {metric} batch"] = engine.search_batch(queries, len(queries), 20)["indices"]
print(json.dumps(out))
"""


def tables_and_answers(folder, force):
    tests_folder = os.path.dirname(os.path.abspath(__file__))
    env = {key: value for key, value in os.environ.items()
           if key not in ("QUOREL_FORCE_EIGHT_LANES", "QUOREL_OPENCL_LIB")}
    env["PYTHONPATH"] = os.pathsep.join([tests_folder, os.environ.get("PYTHONPATH", "")])
    if force is not None:
        env["QUOREL_FORCE_EIGHT_LANES"] = force
    folder.mkdir()
    child = subprocess.run([sys.executable, "-c", TABLES_AND_ANSWERS, str(folder)], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize("force", [
    "1",  # held at eight lanes
    "0",  # not forcing: the processor's own choice, as with the variable unset
])
def test_forcing_eight_lanes_changes_no_bit(tmp_path, force):
    chosen = tables_and_answers(tmp_path / "chosen", None)
    forced = tables_and_answers(tmp_path / "forced", force)
    assert chosen.keys() == forced.keys()
    for key in chosen:
        assert forced[key] == chosen[key], key
