// The module body: docstring, enumerations, records, then the classes and
// functions in registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/docstrings.h"
#include "common/thread_count.h"
#include "index/config.h"
#include "index/records.h"

namespace py = pybind11;
using namespace quorel_kelvaro;
namespace docstrings = quorel_kelvaro::bindings::docstrings;

namespace {

// Each enumeration calls export_values, which also puts its members at module scope (COSINE beside
// Metric.COSINE), so member names must stay distinct across all three enumerations or one
// module-level name would stand for two values.
void register_enumerations(py::module_& m) {
    // Registered before Config so that pybind11 can name Metric, QuantMode and BasisMode in the
    // signatures of Config's attributes when it builds them; a type not yet registered would show
    // there under its C++ name.
    py::enum_<Metric>(m, "Metric",
                      docstrings::kMetric)
        .value("COSINE", Metric::COSINE,
               docstrings::kMetricCosine)
        .value("L2", Metric::L2,
               docstrings::kMetricL2)
        .export_values();
    py::enum_<QuantMode>(m, "QuantMode",
                         docstrings::kQuantMode)
        .value("INT8", QuantMode::INT8,
               docstrings::kQuantModeInt8)
        .value("NONE", QuantMode::NONE,
               docstrings::kQuantModeNone)
        .export_values();
    py::enum_<BasisMode>(m, "BasisMode",
                         docstrings::kBasisMode)
        .value("RANDOM", BasisMode::RANDOM,
               docstrings::kBasisModeRandom)
        .value("PCA_CORPUS", BasisMode::PCA_CORPUS,
               docstrings::kBasisModePcaCorpus)
        .export_values();
}

// py::init<> default-constructs, so a new Config starts from the defaults of Config's own
// initializers. Each def_readwrite converts on assignment through pybind11's casters: a value of
// the wrong type raises TypeError. No range check happens here, so a value is stored exactly as
// the caller set it.
void register_config(py::module_& m) {
    // Config is copied by value into whatever takes it, so later edits to a Python Config object
    // reach only calls made after the edit.
    py::class_<Config>(m, "Config",
                      docstrings::kConfig)
        .def(py::init<>(),
             docstrings::kConfigInit)
        .def_readwrite("dim", &Config::dim,
                       docstrings::kConfigDim)
        .def_readwrite("seed", &Config::seed,
                       docstrings::kConfigSeed)
        .def_readwrite("metric", &Config::metric,
                       docstrings::kConfigMetric)
        .def_readwrite("quant", &Config::quant,
                       docstrings::kConfigQuant)
        .def_readwrite("basis", &Config::basis,
                       docstrings::kConfigBasis)
        .def_readwrite("pca_sample", &Config::pca_sample,
                       docstrings::kConfigPcaSample)
        .def_readwrite("pca_iterations", &Config::pca_iterations,
                       docstrings::kConfigPcaIterations)
        .def_readwrite("stage1_dim", &Config::stage1_dim,
                       docstrings::kConfigStage1Dim)
        .def_readwrite("stage2_dim", &Config::stage2_dim,
                       docstrings::kConfigStage2Dim)
        .def_readwrite("k", &Config::k,
                       docstrings::kConfigK)
        .def_readwrite("k1_fraction", &Config::k1_fraction,
                       docstrings::kConfigK1Fraction)
        .def_readwrite("k2_fraction", &Config::k2_fraction,
                       docstrings::kConfigK2Fraction)
        .def_readwrite("k1_min", &Config::k1_min,
                       docstrings::kConfigK1Min)
        .def_readwrite("k2_min", &Config::k2_min,
                       docstrings::kConfigK2Min)
        .def_readwrite("k2_max", &Config::k2_max,
                       docstrings::kConfigK2Max)
        .def_readwrite("modulation", &Config::modulation,
                       docstrings::kConfigModulation)
        .def_readwrite("postfilter", &Config::postfilter,
                       docstrings::kConfigPostfilter)
        .def_readwrite("normalize_input", &Config::normalize_input,
                       docstrings::kConfigNormalizeInput)
        .def_readwrite("early_exit", &Config::early_exit,
                       docstrings::kConfigEarlyExit)
        .def_readwrite("n_threads", &Config::n_threads,
                       docstrings::kConfigNThreads)
        .def_readwrite("audit_record", &Config::audit_record,
                       docstrings::kConfigAuditRecord)
        .def_readwrite("audit_exhaustive", &Config::audit_exhaustive,
                       docstrings::kConfigAuditExhaustive)
        .def_readwrite("scan_int8", &Config::scan_int8,
                       docstrings::kConfigScanInt8);
}

// Every list attribute converts the record's vector into a new list per read
// (the exclusion lists are made on their first read, records.h).
void register_search_result(py::module_& m) {
    // No constructor is bound, so Python code cannot create a SearchResult; it only receives one
    // from a search. def_readonly makes every plain field unassignable from Python. The audit
    // lists use def_property_readonly because they are member functions of the record rather than
    // fields.
    py::class_<SearchResult>(m, "SearchResult",
                            docstrings::kSearchResult)
        .def_readonly("indices", &SearchResult::indices,
                      docstrings::kResultIndices)
        .def_readonly("k1", &SearchResult::k1,
                      docstrings::kResultK1)
        .def_readonly("k2", &SearchResult::k2,
                      docstrings::kResultK2)
        .def_readonly("k3", &SearchResult::k3,
                      docstrings::kResultK3)
        .def_readonly("latency_ms", &SearchResult::latency_ms,
                      docstrings::kResultLatencyMs)
        .def_readonly("bound_pairs", &SearchResult::bound_pairs,
                      docstrings::kResultBoundPairs)
        .def_readonly("bound_violations", &SearchResult::bound_violations,
                      docstrings::kResultBoundViolations)
        .def_readonly("modulation_gain", &SearchResult::modulation_gain,
                      docstrings::kResultModulationGain)
        .def_readonly("pruned_by_bound", &SearchResult::pruned_by_bound,
                      docstrings::kResultPrunedByBound)
        .def_readonly("pruned_by_prefilter", &SearchResult::pruned_by_prefilter,
                      docstrings::kResultPrunedByPrefilter)
        .def_readonly("exact_evals", &SearchResult::exact_evals,
                      docstrings::kResultExactEvals)
        .def_readonly("audit_threshold", &SearchResult::audit_threshold,
                      docstrings::kResultAuditThreshold)
        .def_property_readonly("audit_ids", &SearchResult::audit_ids,
                      docstrings::kResultAuditIds)
        .def_property_readonly("audit_ubs", &SearchResult::audit_ubs,
                      docstrings::kResultAuditUbs)
        .def_property_readonly("audit_l2_lbs", &SearchResult::audit_l2_lbs,
                      docstrings::kResultAuditL2Lbs)
        .def_property_readonly("audit_residuals", &SearchResult::audit_residuals,
                      docstrings::kResultAuditResiduals)
        .def_readonly("recall_guarantee", &SearchResult::recall_guarantee,
                      docstrings::kResultRecallGuarantee);
}

}  // namespace

// The interpreter enters through the processor check of
// baseline/module_entry.cpp, which calls pybind11's entry point under this
// name once the processor can run the rest of the module.
#define PyInit__quorel_kelvaro quorel_kelvaro_checked_init
// The module name _quorel_kelvaro must match the extension's file name for the import to find it.
// Because of the define above, the body runs only through quorel_kelvaro_checked_init.
PYBIND11_MODULE(_quorel_kelvaro, m) {
    // The docstring is a UTF-8 byte string, which pybind11 turns into a Python str.
    m.doc() = "Quorel Kelvaro \xE2\x80\x94 deterministic vector search with Cauchy-Schwarz bounds";
    // Enumerations come first, then Config, which uses them, then the records, so that each later
    // registration can refer to types that already exist in the module.
    register_enumerations(m);
    register_config(m);
    register_search_result(m);
    // The index class is registered after the records and Config that its methods take and return,
    // which keeps those types named in its signatures.
    bindings::register_index(m);
    // The engine is registered after the index, following the same rule that a type must exist
    // before a later signature refers to it.
    bindings::register_engine(m);
    // The free functions are registered last, after every class whose types may appear in their
    // signatures.
    bindings::register_functions(m);
    // Python forks often (multiprocessing does by default on Linux); a child
    // must not wait for the parent's OpenMP threads.
    keep_forked_children_single_threaded();
}
