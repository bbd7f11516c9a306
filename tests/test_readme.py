"""The README against the built module: its usage block runs as written, and
its list of the surface names the calls, arguments, defaults and fields the
module has."""
import os
import pathlib
import re
import subprocess
import sys

import _quorel_kelvaro as qk

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    """The bodies of the ```python fences of a Markdown text, in order."""
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.DOTALL | re.MULTILINE)


def test_the_usage_block_runs_as_written(tmp_path):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "the README shows its usage in a python block"
    # The blocks in order, as a reader would paste them into one session.
    script = tmp_path / "usage.py"
    script.write_text("\n".join(blocks), encoding="utf-8")
    # A fresh interpreter, in an empty folder, sees only what a reader's would:
    # the module on PYTHONPATH, no test helpers, no GPU library chosen for it.
    env = {key: value for key, value in os.environ.items() if key != "QUOREL_OPENCL_LIB"}
    child = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip(), "the usage block prints its answers"


def surface_bullets():
    """The bullets of the README's section on the surface, each as one line."""
    text = README.read_text(encoding="utf-8")
    section = text.split("## The surface\n", 1)[1].split("\n## ", 1)[0]
    bullets = section.strip().split("\n\n")[0]
    return [" ".join(bullet.split()) for bullet in ("\n" + bullets).split("\n- ")[1:]]


def documented_calls(bullet):
    """The `name(arguments)` of a bullet as (name, [(argument, default or None)])."""
    calls = []
    for name, arguments in re.findall(r"`(\w+)\(([^)`]*)\)`", bullet):
        listed = [a.strip() for a in arguments.split(",") if a.strip()]
        calls.append((name, [tuple(a.split("=", 1)) if "=" in a else (a, None) for a in listed]))
    return calls


def signatures(function):
    """Each signature of a bound function as [(argument, default or None)],
    without self, from the signature lines that pybind11 writes."""
    lines = [line for line in (function.__doc__ or "").splitlines()
             if re.match(r"^(\d+\. )?\w+\(.*\) -> ", line)]
    found = []
    for line in lines:
        inside = line.split("(", 1)[1].rsplit(") ->", 1)[0]
        names = re.findall(r"(?:^|, )(\w+): ", inside)
        defaults = []
        for at, name in enumerate(names):
            start = inside.index(f"{name}: ") if at == 0 else inside.index(f", {name}: ")
            end = inside.index(f", {names[at + 1]}: ") if at + 1 < len(names) else len(inside)
            piece = inside[start:end]
            defaults.append(piece.rsplit(" = ", 1)[1] if " = " in piece else None)
        found.append([(n, d) for n, d in zip(names, defaults) if n != "self"])
    return found


def same_default(documented, bound):
    if documented is None or bound is None:
        return documented is bound
    return documented.replace('"', "'") == bound


def owner_of(bullet):
    for name in ("KelvaroL2", "SpeedEngine"):
        if bullet.startswith(f"`{name}("):
            return getattr(qk, name)
    return qk if bullet.startswith("Functions:") else None


def test_every_documented_call_matches_the_module():
    checked = 0
    for bullet in surface_bullets():
        owner = owner_of(bullet)
        if owner is None:
            continue
        for position, (name, arguments) in enumerate(documented_calls(bullet)):
            constructor = owner is not qk and position == 0
            function = owner.__init__ if constructor else getattr(owner, name, None)
            assert function is not None, f"{name} is documented but not in the module"
            bound = signatures(function)
            # A constructor taking the Config by position shows its name as arg0.
            if constructor and owner is qk.KelvaroL2:
                bound = [[("config" if n == "arg0" else n, d) for n, d in s] for s in bound]
            assert any(len(s) == len(arguments) and
                       all(n == a and same_default(da, d) for (n, d), (a, da) in zip(s, arguments))
                       for s in bound), f"{name}({arguments}) documented, the module has {bound}"
            checked += 1
    assert checked > 30


def test_documented_fields_and_members_are_the_modules():
    bullets = {bullet.split("`")[1].split("(")[0]: bullet for bullet in surface_bullets()}
    public = lambda obj: {n for n in dir(obj) if not n.startswith("_")}
    listed = lambda bullet: set(re.findall(r"`(\w+)`", bullet))
    config_fields = listed(bullets["Config"])
    assert config_fields == public(qk.Config())
    assert f"{len(config_fields)} read-write fields" in bullets["Config"]
    assert listed(bullets["SearchResult"]) - {"SearchResult"} == public(qk.SearchResult)
    for enumeration in ("Metric", "QuantMode", "BasisMode"):
        members = set(getattr(qk, enumeration).__members__)
        assert members <= listed(bullets["Metric"]), enumeration
        assert all(getattr(qk, member) is getattr(getattr(qk, enumeration), member) for member in members)
