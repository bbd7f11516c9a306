"""The module as a user gets it: a wheel built by pip, installed into a fresh
virtual environment, imported from there and type-checked by mypy with no
MYPYPATH, so that mypy must find the stubs where the wheel put them.

The wheel is built once per session (scikit-build-core compiles the whole
module), without build isolation and without dependencies, so that nothing is
fetched: the build tools are those of this environment, and NumPy, which the
stubs import, is linked into the fresh environment from this one.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCE_STUB = ROOT / "src" / "bindings" / "_quorel_kelvaro.pyi"


def clean_environment():
    """The environment of a user's shell: nothing pointing at the build tree."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME") and not key.startswith("QUOREL_")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(min(4, os.cpu_count() or 1))
    return env


def run(command, **kwargs):
    completed = subprocess.run(command, env=clean_environment(), capture_output=True, text=True,
                               timeout=1800, **kwargs)
    assert completed.returncode == 0, " ".join(map(str, command)) + "\n" + completed.stdout + completed.stderr
    return completed


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """(python of the fresh environment, its site-packages)."""
    folder = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-build-isolation", "--no-deps",
         "--no-index", "-q", "-w", str(folder / "dist"), "-C", f"build-dir={folder / 'build'}"])
    wheel, = (folder / "dist").glob("*.whl")
    venv = folder / "venv"
    run([sys.executable, "-m", "venv", str(venv)])
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel)])
    site_packages = Path(run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"])
                         .stdout.strip())
    numpy_folder = Path(np.__file__).resolve().parent
    for name in ("numpy", "numpy.libs"):
        if (numpy_folder.parent / name).exists():
            (site_packages / name).symlink_to(numpy_folder.parent / name)
    return python, site_packages


def test_the_wheel_installs_the_module_and_its_stub_package(installed):
    python, site_packages = installed
    found = run([str(python), "-c", "import _quorel_kelvaro as qk; print(qk.__file__); print(qk.l2_sq(3, 1.5, 1))"],
                cwd=site_packages.parent).stdout.splitlines()
    assert Path(found[0]).parent == site_packages and found[1] == "2.25"
    assert (site_packages / "_quorel_kelvaro-stubs" / "__init__.pyi").read_bytes() == SOURCE_STUB.read_bytes()
    # A loose stub at the top of site-packages is read by no type checker.
    assert not (site_packages / "_quorel_kelvaro.pyi").exists()


# Each program is checked as a user's module; the expected text is a piece of
# mypy's error on the marked line, None where the program must pass.
PROGRAMS = {
    "right annotations pass": ("""
import pathlib
import numpy as np
import numpy.typing as npt
import _quorel_kelvaro as qk
index = qk.KelvaroL2(qk.Config())
count: int = index.num_vectors()
basis: npt.NDArray[np.float32] = index.basis1()
saved: bool = index.save_index(pathlib.Path("index.qk"))
ids: list[list[int]] = qk.read_bigann_groundtruth(b"gt.ivecs", 2)
hit: float = index.search(np.zeros(128, np.float32)).indices[0] + 0.5
""", None),
    "an int result annotated as str": ("""
import _quorel_kelvaro as qk
count: str = qk.KelvaroL2(qk.Config()).num_vectors()  # error
""", 'expression has type "int", variable has type "str"'),
    "an array result annotated as a list": ("""
import _quorel_kelvaro as qk
rows: list[float] = qk.KelvaroL2(qk.Config()).residuals1()  # error
""", "ndarray"),
    "a path that is no path": ("""
import _quorel_kelvaro as qk
qk.KelvaroL2(qk.Config()).load_index(3)  # error
""", 'incompatible type "int"'),
    "a Metric member where the Config wants a QuantMode": ("""
import _quorel_kelvaro as qk
config = qk.Config()
config.quant = qk.Metric.L2  # error
""", '"Metric"'),
    "a missing argument": ("""
import _quorel_kelvaro as qk
qk.recall_at_k([1], [1])  # error
""", "Missing positional argument"),
    "a dict key the result does not have": ("""
import numpy as np
import _quorel_kelvaro as qk
engine = qk.SpeedEngine(np.zeros((2, 4), np.float32), 4, 0)
engine.search(np.zeros(4, np.float32), 1)["ids"]  # error
""", '"ids"'),
}


@pytest.fixture(scope="session")
def mypy_errors(installed, tmp_path_factory):
    """mypy's error lines per program, from one run over all of them."""
    python, _ = installed
    folder = tmp_path_factory.mktemp("user_code")
    names = {}
    for i, (reason, (program, _)) in enumerate(PROGRAMS.items()):
        (folder / f"program_{i}.py").write_text(program.lstrip("\n"), encoding="utf-8")
        names[f"program_{i}.py"] = reason
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", str(python), "--strict", "--no-incremental",
         "--cache-dir", str(folder / ".mypy_cache"), *sorted(names)],
        cwd=folder, env=clean_environment(), capture_output=True, text=True, timeout=600)
    assert completed.returncode in (0, 1), completed.stdout + completed.stderr
    errors = {reason: [] for reason in PROGRAMS}
    for line in completed.stdout.splitlines():
        match = re.match(r"(program_\d+\.py):(\d+): error: (.*)", line)
        if match:
            errors[names[match.group(1)]].append((int(match.group(2)), match.group(3)))
    return errors


@pytest.mark.parametrize("reason", list(PROGRAMS))
def test_mypy_reads_the_installed_stubs(reason, mypy_errors):
    program, expected = PROGRAMS[reason]
    found = mypy_errors[reason]
    if expected is None:
        assert found == [], found
        return
    marked = program.lstrip("\n").splitlines().index(
        next(line for line in program.splitlines() if line.endswith("# error"))) + 1
    assert [line for line, _ in found] == [marked], found
    assert expected in found[0][1], found
