"""The README's usage block runs as written against the built module."""
import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    """The bodies of the ```python fences of a Markdown text, in order."""
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.DOTALL | re.MULTILINE)


def test_the_usage_block_runs_as_written(tmp_path):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) == 1, "the README should hold exactly one python usage block"
    script = tmp_path / "usage.py"
    script.write_text(blocks[0], encoding="utf-8")
    # A fresh interpreter, in an empty folder, sees only what a reader's would:
    # the module on PYTHONPATH, no test helpers, no GPU library chosen for it.
    env = {key: value for key, value in os.environ.items() if key != "QUOREL_OPENCL_LIB"}
    child = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip(), "the usage block prints its answers"
