"""The module surface: entry, enumerations, Config, SearchResult, index object."""
import subprocess
import sys

import numpy as np
import pytest

import _quorel_kelvaro as qk

CONFIG_DEFAULTS = [
    ("dim", 128),
    ("seed", 42),
    ("pca_sample", 10000),
    ("pca_iterations", 200),
    ("metric", qk.Metric.COSINE),
    ("quant", qk.QuantMode.INT8),
    ("basis", qk.BasisMode.RANDOM),
    ("stage1_dim", 64),
    ("stage2_dim", 128),
    ("k", 10),
    ("k1_fraction", 0.05),
    ("k2_fraction", 0.01),
    ("k1_min", 100),
    ("k2_min", 10),
    ("k2_max", 2000),
    ("modulation", True),
    ("postfilter", True),
    ("normalize_input", True),
    ("early_exit", False),
    ("n_threads", 0),
    ("audit_record", False),
    ("audit_exhaustive", False),
    ("scan_int8", False),
]

CONFIG_REGISTRATION_ORDER = [
    "dim", "seed", "metric", "quant", "basis", "pca_sample", "pca_iterations",
    "stage1_dim", "stage2_dim", "k", "k1_fraction", "k2_fraction", "k1_min",
    "k2_min", "k2_max", "modulation", "postfilter", "normalize_input",
    "early_exit", "n_threads", "audit_record", "audit_exhaustive", "scan_int8",
]

SEARCH_RESULT_FIELDS = [
    "indices", "k1", "k2", "k3", "latency_ms", "bound_pairs", "bound_violations",
    "modulation_gain", "pruned_by_bound", "pruned_by_prefilter", "exact_evals",
    "audit_threshold", "audit_ids", "audit_ubs", "audit_l2_lbs", "audit_residuals",
    "recall_guarantee",
]


def test_docstring_has_the_em_dash():
    assert qk.__doc__ == "Quorel Kelvaro \u2014 deterministic vector search with Cauchy-Schwarz bounds"


@pytest.mark.parametrize(
    "enum, member, value",
    [
        (qk.Metric, "COSINE", 0),
        (qk.Metric, "L2", 1),
        (qk.QuantMode, "INT8", 0),  # INT8 comes first
        (qk.QuantMode, "NONE", 1),
        (qk.BasisMode, "RANDOM", 0),
        (qk.BasisMode, "PCA_CORPUS", 1),
    ],
)
def test_enumeration_members_are_exported(enum, member, value):
    item = getattr(enum, member)
    assert getattr(qk, member) is item
    assert int(item) == value and item.value == value and item.__index__() == value
    assert item.name == member
    # pybind11 enumerations make a new instance per conversion: equal, not identical.
    assert enum(value) == item
    assert enum.__members__[member] is item


def test_enumerations_are_not_arithmetic():
    with pytest.raises(TypeError):
        qk.Metric.L2 + 1


def test_config_defaults_in_field_order():
    cfg = qk.Config()
    assert [(name, getattr(cfg, name)) for name in dict(CONFIG_DEFAULTS)] == CONFIG_DEFAULTS


def test_config_attributes_registered_in_order():
    names = [n for n in qk.Config.__dict__ if n in dict(CONFIG_DEFAULTS)]
    assert names == CONFIG_REGISTRATION_ORDER


def test_config_rejects_arguments_and_plain_int_metric():
    with pytest.raises(TypeError):
        qk.Config(1)
    cfg = qk.Config()
    with pytest.raises(TypeError):
        cfg.metric = 1
    cfg.metric = qk.L2
    assert cfg.metric == qk.Metric.L2
    cfg.k1_fraction = 2  # an int is accepted for a float
    assert cfg.k1_fraction == 2.0


def test_search_result_cannot_be_constructed():
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        qk.SearchResult()


def test_search_result_attributes_registered_in_order():
    names = [n for n in qk.SearchResult.__dict__ if n in SEARCH_RESULT_FIELDS]
    assert names == SEARCH_RESULT_FIELDS


@pytest.mark.parametrize(
    "s1, s2, dim, expected",
    [
        (64, 128, 128, 128),  # already above s1
        (64, 64, 128, 65),  # raised to s1 + 1
        (64, 0, 128, 0),  # no second stage
        (64, -5, 128, -5),  # negative also means no second stage
        (64, 32, 64, 64),  # raised, but capped by dim
        (64, 1, 200, 65),  # any value up to s1 is raised
        (2**31 - 1, 5, 128, 128),  # s1 + 1 beyond the int32 range: dim is the smaller
    ],
)
def test_stage2_dim_adjustment(s1, s2, dim, expected):
    cfg = qk.Config()
    cfg.stage1_dim, cfg.stage2_dim, cfg.dim = s1, s2, dim
    index = qk.KelvaroL2(cfg)
    assert index.config().stage2_dim == expected
    assert cfg.stage2_dim == s2  # the caller's Config is not touched


@pytest.mark.parametrize("dim, s1, s2, excludes", [
    (300, 260, 280, True),  # both stages past 256 rows: nothing needs fewer
    (16, 20, 24, False),  # more rows than dim: no orthonormal basis, so no exclusion is proved
])
def test_stage_dimensions_of_any_size_build_search_and_save(dim, s1, s2, excludes, tmp_path):
    n, k = 300, 5
    cfg = qk.Config()
    cfg.dim, cfg.stage1_dim, cfg.stage2_dim, cfg.k = dim, s1, s2, k
    # Pools of the whole corpus: the staged answer must be the exact one.
    cfg.k1_min = cfg.k2_min = cfg.k2_max = n
    index = qk.KelvaroL2(cfg)
    corpus = np.random.default_rng(dim).integers(0, 256, (n, dim), dtype=np.uint8)
    index.build_numpy(corpus)
    assert index.basis1().shape == (s1, dim) and index.basis2().shape == (s2, dim)
    query = corpus[7].astype(np.float32) + 0.5
    staged = index.search(query)
    assert staged.indices == index.search_exact(query).indices and len(staged.indices) == k
    assert (staged.pruned_by_bound > 0) == excludes
    assert not set(staged.audit_ids) & set(staged.indices)
    assert index.save_index(tmp_path / "index.qk")
    loaded = qk.KelvaroL2(cfg)
    loaded.build_numpy(corpus)
    assert loaded.load_index(tmp_path / "index.qk")
    assert loaded.search(query).indices == staged.indices


def test_fresh_index_accessors():
    cfg = qk.Config()
    cfg.dim = 17
    index = qk.KelvaroL2(cfg)
    assert index.num_vectors() == 0
    assert index.built() is False
    assert index.build_seconds() == 0.0
    assert index.dim() == 17
    assert callable(index.num_vectors)


def test_config_is_copied_both_ways():
    cfg = qk.Config()
    index = qk.KelvaroL2(cfg)
    cfg.k = 99
    assert index.config().k == 10
    copy = index.config()
    copy.k = 5
    assert index.config().k == 10


def test_index_constructor_is_positional_only():
    with pytest.raises(TypeError):
        qk.KelvaroL2(cfg=qk.Config())
    with pytest.raises(TypeError):
        qk.KelvaroL2(None)
    with pytest.raises(TypeError):
        qk.KelvaroL2()


def test_second_import_returns_the_cached_module():
    code = (
        "import sys, _quorel_kelvaro as a\n"
        "cls = a.KelvaroL2\n"
        "del sys.modules['_quorel_kelvaro']\n"
        "import _quorel_kelvaro as b\n"
        "assert a is b and b.KelvaroL2 is cls\n"
        "print('same')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "same"


def test_surface_in_registration_order():
    public = lambda namespace: [n for n in namespace if not n.startswith("_")]
    assert public(qk.__dict__) == [
        "Metric", "COSINE", "L2", "QuantMode", "INT8", "NONE", "BasisMode", "RANDOM",
        "PCA_CORPUS", "Config", "SearchResult", "KelvaroL2", "SpeedEngine", "recall_at_k",
        "ndcg_at_k", "l2_sq", "read_bigann_groundtruth", "gpu_stage1_init", "gpu_stage1_scan",
        "gpu_stage1_free",
    ]
    assert public(qk.KelvaroL2.__dict__) == [
        "build", "build_numpy", "build_float32", "set_basis", "search", "search_exact",
        "search_audited", "audit_json", "search_with_commitment", "search_batch", "save_index",
        "load_index", "num_vectors", "dim", "config", "build_seconds", "built",
        "enable_gpu_stage1", "basis1", "basis2", "residuals1", "residuals2",
    ]
    assert public(qk.SpeedEngine.__dict__) == [
        "search", "search_batch", "num_vectors", "dim", "has_gpu", "backend_name", "gpu_reason",
        "bound_stage1_gpu",
    ]


def test_search_result_lists_are_fresh_copies_and_fields_read_only():
    import numpy as np

    cfg = qk.Config()
    cfg.dim = 8
    index = qk.KelvaroL2(cfg)
    index.build_numpy(np.random.default_rng(0).integers(0, 256, (40, 8), dtype=np.uint8))
    result = index.search(np.ones(8, dtype=np.float32))
    for name in ("indices", "audit_ids", "audit_ubs", "audit_residuals"):
        first, second = getattr(result, name), getattr(result, name)
        assert first == second and first is not second
        first.append(-1)
        assert getattr(result, name) == second
    assert isinstance(result.recall_guarantee, str)
    for name in SEARCH_RESULT_FIELDS:
        with pytest.raises(AttributeError):
            setattr(result, name, getattr(result, name))
