"""The type stubs and the docstrings, checked against the module as built.

mypy's stubtest sees names and kinds but no argument lists or result types
through pybind11 (its functions carry no __text_signature__), so the argument
names and defaults are compared here with the signatures pybind11 writes into
each docstring, and each annotated result type with what a call returns.
"""
import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _quorel_kelvaro as qk

SOURCE_STUB = Path(__file__).resolve().parents[1] / "src" / "bindings" / "_quorel_kelvaro.pyi"
BUILT_STUB = Path(qk.__file__).resolve().parent / "_quorel_kelvaro.pyi"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"
STUB_TREE = ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))


def test_stubtest_finds_the_stubs_consistent_with_the_module(tmp_path):
    # The build copies the stub beside the module; a stale copy would leave
    # editors reading an older surface than the one checked below.
    assert BUILT_STUB.read_bytes() == SOURCE_STUB.read_bytes(), "rebuild: the stub beside the module is stale"
    stub_dir = tmp_path / "stubs"
    stub_dir.mkdir()
    (stub_dir / SOURCE_STUB.name).write_bytes(SOURCE_STUB.read_bytes())
    env = dict(os.environ, MYPYPATH=str(stub_dir), PYTHONPATH=str(Path(qk.__file__).resolve().parent))
    completed = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_quorel_kelvaro", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stdout + completed.stderr


# --- names, kinds, argument names and defaults ---------------------------------


def _is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def _is_class_var(annotation):
    return isinstance(annotation, ast.Subscript) and getattr(annotation.value, "id", "") == "ClassVar"


def _public_stub_classes():
    return [node for node in STUB_TREE.body
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_")]


def _stub_entries():
    """(qualified name, kind, stub nodes) for every member the stub declares."""
    entries = []
    for node in STUB_TREE.body:
        if isinstance(node, ast.FunctionDef):
            entries.append((node.name, "function", [node]))
        elif isinstance(node, ast.AnnAssign):
            entries.append((node.target.id, "module attribute", [node]))
    for cls in _public_stub_classes():
        methods = {}
        for item in cls.body:
            if isinstance(item, ast.FunctionDef) and _is_property(item):
                entries.append((f"{cls.name}.{item.name}", "read-only property", [item]))
            elif isinstance(item, ast.FunctionDef):
                methods.setdefault(item.name, []).append(item)
            elif isinstance(item, ast.AnnAssign) and _is_class_var(item.annotation):
                entries.append((f"{cls.name}.{item.target.id}", "class attribute", [item]))
            elif isinstance(item, ast.AnnAssign):
                entries.append((f"{cls.name}.{item.target.id}", "read-write property", [item]))
        entries += [(f"{cls.name}.{name}", "method", nodes) for name, nodes in methods.items()]
    return entries


def _runtime(qualified_name):
    owner, _, name = qualified_name.rpartition(".")
    return getattr(getattr(qk, owner) if owner else qk, name)


def _class_attribute(qualified_name):
    owner, _, name = qualified_name.rpartition(".")
    for klass in getattr(qk, owner).__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name]
    raise AttributeError(qualified_name)


_UNNAMED = re.compile(r"arg\d+$")  # pybind11's name for an argument given no py::arg


def _parameters(function_node):
    """[(name, default, positional only)] of a def; "*" stands for *args or **kwargs."""
    arguments = function_node.args
    ordered = [(a, True) for a in arguments.posonlyargs] + [(a, False) for a in arguments.args]
    defaults = [None] * (len(ordered) - len(arguments.defaults)) + [
        ast.literal_eval(d) for d in arguments.defaults]
    parameters = [(argument.arg, default, positional_only)
                  for (argument, positional_only), default in zip(ordered, defaults)]
    if arguments.vararg or arguments.kwarg or arguments.kwonlyargs:
        parameters.append(("*", None, False))
    return parameters


def _same_parameters(stub, runtime):
    """Names and defaults agree; an argument pybind11 left unnamed must be
    positional-only in the stub, whatever name the stub gives it."""
    if len(stub) != len(runtime):
        return False
    for (stub_name, stub_default, stub_positional), (name, default, _) in zip(stub, runtime):
        if stub_default != default:
            return False
        if _UNNAMED.match(name) and not stub_positional:
            return False
        if not _UNNAMED.match(name) and stub_name != name:
            return False
    return True


def _runtime_signatures(routine):
    """The signature lines pybind11 wrote into the docstring, one per overload."""
    lines = routine.__doc__.splitlines()
    name = routine.__name__
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [line.split(". ", 1)[1] for line in lines if re.match(rf"\d+\. {re.escape(name)}\(", line)]
    return [lines[0]]


def _runtime_parameters(signature):
    return _parameters(ast.parse(f"def {signature}: ...").body[0])


@pytest.mark.parametrize("qualified_name, kind, nodes", _stub_entries(),
                         ids=[entry[0] for entry in _stub_entries()])
def test_each_stub_entry_matches_the_module(qualified_name, kind, nodes):
    if kind in ("function", "method"):
        routine = _runtime(qualified_name)
        if "." in qualified_name:
            assert not isinstance(_class_attribute(qualified_name), property), f"{qualified_name} is a property"
        assert callable(routine), f"{qualified_name} is no routine"
        stub = [_parameters(node) for node in nodes]
        runtime = [_runtime_parameters(signature) for signature in _runtime_signatures(routine)]
        assert len(stub) == len(runtime) and all(map(_same_parameters, stub, runtime)), (
            f"{qualified_name}: argument names or defaults differ\nstub:    {stub}\nruntime: {runtime}")
    elif kind.endswith("property"):
        attribute = _class_attribute(qualified_name)
        assert isinstance(attribute, property), f"{qualified_name} is no attribute at run time"
        assert (attribute.fset is None) == (kind == "read-only property"), f"{qualified_name}: {kind}?"
    elif kind == "class attribute":
        value = _runtime(qualified_name)
        member_type = nodes[0].annotation.slice
        if isinstance(member_type, ast.Name):
            assert isinstance(value, getattr(qk, member_type.id)), f"{qualified_name}: not a {member_type.id}"
    else:
        value = _runtime(qualified_name)
        enumeration = getattr(qk, nodes[0].annotation.id)
        assert getattr(enumeration, qualified_name) is value, f"{qualified_name} is not the member itself"


# --- result types ---------------------------------------------------------------
# stubtest cannot see a pybind11 result type, and mypy trusts the stub; so
# each annotated result is compared with what a real call returns.


def _stub_typed_dicts():
    return {node.name: node for node in STUB_TREE.body
            if isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "TypedDict" for b in node.bases)}


def _mismatch(value, annotation, where):
    """Why value does not have the stub's annotated type; None when it has."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return None if value is None else f"{where}: {value!r} is not None"
    if isinstance(annotation, ast.Name):
        builtin = {"int": int, "float": float, "bool": bool, "str": str}.get(annotation.id)
        if builtin is not None:
            return None if type(value) is builtin else f"{where}: {type(value).__name__} is not {annotation.id}"
        typed_dict = _stub_typed_dicts().get(annotation.id)
        if typed_dict is not None:
            fields = [item for item in typed_dict.body if isinstance(item, ast.AnnAssign)]
            keys = [field.target.id for field in fields]
            if not isinstance(value, dict) or list(value) != keys:
                return f"{where}: keys {list(value) if isinstance(value, dict) else value!r}, stub {keys}"
            reasons = [_mismatch(value[field.target.id], field.annotation, f"{where}[{field.target.id!r}]")
                       for field in fields]
            return next((reason for reason in reasons if reason), None)
        return None if isinstance(value, getattr(qk, annotation.id)) else f"{where}: not a {annotation.id}"
    if isinstance(annotation, ast.Subscript):
        outer = ast.unparse(annotation.value)
        if outer == "npt.NDArray":
            dtype = getattr(np, annotation.slice.attr)
            return None if isinstance(value, np.ndarray) and value.dtype == dtype else (
                f"{where}: {type(value).__name__} {getattr(value, 'dtype', '')} is not an array of {dtype.__name__}")
        if outer == "list":
            if type(value) is not list:
                return f"{where}: {type(value).__name__} is not a list"
            reasons = [_mismatch(item, annotation.slice, f"{where}[{i}]") for i, item in enumerate(value)]
            return next((reason for reason in reasons if reason), None)
        if outer == "tuple":
            parts = annotation.slice.elts
            if type(value) is not tuple or len(value) != len(parts):
                return f"{where}: {value!r} is not a tuple of {len(parts)}"
            reasons = [_mismatch(item, part, f"{where}[{i}]") for i, (item, part) in enumerate(zip(value, parts))]
            return next((reason for reason in reasons if reason), None)
    raise AssertionError(f"{where}: no rule for the annotation {ast.unparse(annotation)}")


def _result_annotation(qualified_name):
    owner, _, name = qualified_name.rpartition(".")
    scope = next(node for node in STUB_TREE.body if getattr(node, "name", None) == owner) if owner else STUB_TREE
    for node in scope.body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            return node.returns
        if isinstance(node, ast.AnnAssign) and node.target.id == name:
            return node.annotation
    raise AssertionError(f"{qualified_name} is not in the stub")


@pytest.fixture(scope="module")
def surface():
    """A built index, one not built, an engine and their query, by name."""
    rng = np.random.default_rng(24)
    cfg = qk.Config()
    cfg.dim, cfg.stage1_dim, cfg.stage2_dim, cfg.k = 8, 4, 6, 3
    built = qk.KelvaroL2(cfg)
    built.build_numpy(rng.integers(0, 256, size=(64, 8), dtype=np.uint8))
    engine = qk.SpeedEngine(rng.standard_normal((32, 8)).astype(np.float32), 8, 1)
    query = rng.standard_normal(8).astype(np.float32)
    return {"index": built, "fresh": qk.KelvaroL2(cfg), "engine": engine, "query": query,
            "result": built.search(query), "config": cfg}


# One call per result the stub annotates; calls with several outcomes (an
# index built or not) take the one that fills the most fields.
RESULT_CALLS = [
    ("KelvaroL2.build", lambda s: qk.KelvaroL2(s["config"]).build(bytes(16), 2, 8)),
    ("KelvaroL2.build_numpy", lambda s: qk.KelvaroL2(s["config"]).build_numpy(np.zeros((2, 8), np.uint8))),
    ("KelvaroL2.build_float32", lambda s: qk.KelvaroL2(s["config"]).build_float32(np.ones((2, 8)))),
    ("KelvaroL2.set_basis", lambda s: s["fresh"].set_basis(np.zeros((4, 8)))),
    ("KelvaroL2.search", lambda s: s["index"].search(s["query"])),
    ("KelvaroL2.search_exact", lambda s: s["index"].search_exact(s["query"])),
    ("KelvaroL2.search_audited", lambda s: s["index"].search_audited(s["query"], max_audit_records=4)),
    ("KelvaroL2.audit_json", lambda s: s["index"].audit_json(s["query"])),
    ("KelvaroL2.search_with_commitment", lambda s: s["index"].search_with_commitment(s["query"], max_sample=4)),
    ("KelvaroL2.search_batch", lambda s: s["index"].search_batch(np.stack([s["query"]] * 2), 2, 3)),
    ("KelvaroL2.save_index", lambda s: s["fresh"].save_index("")),
    ("KelvaroL2.load_index", lambda s: qk.KelvaroL2(s["config"]).load_index("")),
    ("KelvaroL2.enable_gpu_stage1", lambda s: s["fresh"].enable_gpu_stage1()),
    ("SpeedEngine.search", lambda s: s["engine"].search(s["query"], 3)),
    ("SpeedEngine.search_batch", lambda s: s["engine"].search_batch(np.stack([s["query"]] * 2), 2, 3)),
    ("SpeedEngine.bound_stage1_gpu", lambda s: s["engine"].bound_stage1_gpu(
        np.zeros((2, 4), np.float32), np.zeros((3, 4), np.float32), np.zeros(3, np.float32),
        np.zeros(3, np.float32), np.zeros((2, 3), np.float32), 1)),
    ("recall_at_k", lambda s: qk.recall_at_k([1, 2], [2], 1)),
    ("ndcg_at_k", lambda s: qk.ndcg_at_k([1, 2], [2], 1)),
    ("l2_sq", lambda s: qk.l2_sq(3, 1.5, 1)),
    ("read_bigann_groundtruth", lambda s: qk.read_bigann_groundtruth(s["groundtruth"], 0)),
    ("gpu_stage1_init", lambda s: qk.gpu_stage1_init(np.zeros(4, np.float32), np.zeros(1, np.float32),
                                                     np.zeros(1, np.float32), 1, 4)),
    ("gpu_stage1_scan", lambda s: qk.gpu_stage1_scan(np.zeros(4, np.float32), 0.0, 0.0, 1.0, 3, 4, 0)),
    ("gpu_stage1_free", lambda s: qk.gpu_stage1_free()),
]


def _accessors():
    """Every argument-free method and every attribute the stub gives a result type."""
    names = []
    for cls in _public_stub_classes():
        if cls.name not in ("Config", "SearchResult", "KelvaroL2", "SpeedEngine"):
            continue
        for node in cls.body:
            if isinstance(node, ast.AnnAssign):
                names.append(f"{cls.name}.{node.target.id}")
            elif isinstance(node, ast.FunctionDef) and len(node.args.args) == 1 and not node.name.startswith("_"):
                names.append(f"{cls.name}.{node.name}")
    return names


@pytest.mark.parametrize("qualified_name, call", RESULT_CALLS, ids=[row[0] for row in RESULT_CALLS])
def test_each_call_returns_the_type_the_stub_declares(qualified_name, call, surface, tmp_path):
    groundtruth = tmp_path / "groundtruth.ivecs"
    np.array([1, 2, 5, 6, 0, 0], dtype="<i4").tofile(groundtruth)
    value = call(dict(surface, groundtruth=str(groundtruth)))
    assert _mismatch(value, _result_annotation(qualified_name), qualified_name) is None


@pytest.mark.parametrize("qualified_name", _accessors())
def test_each_accessor_returns_the_type_the_stub_declares(qualified_name, surface):
    owner, _, name = qualified_name.rpartition(".")
    instance = {"Config": surface["config"], "SearchResult": surface["result"],
                "KelvaroL2": surface["index"], "SpeedEngine": surface["engine"]}[owner]
    value = getattr(instance, name)
    value = value() if callable(value) else value
    assert _mismatch(value, _result_annotation(qualified_name), qualified_name) is None


def test_every_annotated_call_is_exercised():
    # A new method left out of RESULT_CALLS would have its result type unchecked.
    exercised = {row[0] for row in RESULT_CALLS} | set(_accessors())
    declared = {name for name, kind, _ in _stub_entries()
                if kind in ("function", "method") and not name.rpartition(".")[2].startswith("_")}
    assert declared - exercised == set()


# --- docstrings -----------------------------------------------------------------


def _text_blocks(routine):
    """Per overload, the docstring text pybind11 holds besides the signature."""
    lines = routine.__doc__.splitlines()
    name = routine.__name__
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        blocks, current = [], None
        for line in lines[2:]:
            if re.match(rf"\d+\. {re.escape(name)}\(", line):
                current = []
                blocks.append(current)
            elif current is not None:
                current.append(line)
        return ["\n".join(block).strip() for block in blocks]
    return ["\n".join(lines[1:]).strip()]


def _documented_names():
    """Every public class, enumeration, method, property and function."""
    names = []
    for name in sorted(dir(qk)):
        value = getattr(qk, name)
        if name.startswith("_") or not (isinstance(value, type) or callable(value)):
            continue
        names.append(name)
        if isinstance(value, type) and not hasattr(value, "__members__"):
            names += [f"{name}.{member}" for member, attribute in sorted(vars(value).items())
                      if (member == "__init__" or not member.startswith("_"))
                      and (isinstance(attribute, property) or "function" in type(attribute).__name__
                           or type(attribute).__name__ == "instancemethod")]
    return names


@pytest.mark.parametrize("qualified_name", _documented_names())
def test_every_public_callable_says_what_it_does(qualified_name):
    owner, _, name = qualified_name.rpartition(".")
    value = vars(getattr(qk, owner))[name] if owner else getattr(qk, name)
    if isinstance(value, type) and hasattr(value, "__members__"):
        # An enumeration: its own text before pybind11's member list, and a
        # text for every member in that list.
        own, _, members = value.__doc__.partition("Members:")
        assert own.strip(), f"{qualified_name} has no text of its own"
        listed = {line.split(" : ")[0].strip(): line.partition(" : ")[2].strip()
                  for line in members.splitlines() if line.strip()}
        assert listed.keys() == value.__members__.keys()
        assert all(listed.values()), f"{qualified_name}: a member has no text"
    elif isinstance(value, (type, property)):
        assert value.__doc__ and value.__doc__.strip(), f"{qualified_name} has no docstring"
    else:
        routine = getattr(getattr(qk, owner), name) if owner else value
        blocks = _text_blocks(routine)
        assert blocks and all(blocks), f"{qualified_name}: a signature without a text"


def test_the_walk_reaches_every_kind_of_surface():
    # A walk that silently skipped a kind (properties, constructors, module
    # functions, overloads) would pass without checking it.
    names = set(_documented_names())
    assert {"Config.dim", "SearchResult.indices", "KelvaroL2.__init__", "SpeedEngine.__init__",
            "KelvaroL2.search", "l2_sq", "Metric"} <= names
    assert len(_text_blocks(qk.SpeedEngine.__init__)) == 2
