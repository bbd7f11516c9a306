// The module body: docstring, enumerations, records, then the classes and
// functions in registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "common/thread_count.h"
#include "index/config.h"
#include "index/records.h"

namespace py = pybind11;
using namespace quorel_kelvaro;

namespace {

void register_enumerations(py::module_& m) {
    py::enum_<Metric>(m, "Metric")
        .value("COSINE", Metric::COSINE)
        .value("L2", Metric::L2)
        .export_values();
    py::enum_<QuantMode>(m, "QuantMode")
        .value("INT8", QuantMode::INT8)
        .value("NONE", QuantMode::NONE)
        .export_values();
    py::enum_<BasisMode>(m, "BasisMode")
        .value("RANDOM", BasisMode::RANDOM)
        .value("PCA_CORPUS", BasisMode::PCA_CORPUS)
        .export_values();
}

void register_config(py::module_& m) {
    py::class_<Config>(m, "Config")
        .def(py::init<>())
        .def_readwrite("dim", &Config::dim)
        .def_readwrite("seed", &Config::seed)
        .def_readwrite("metric", &Config::metric)
        .def_readwrite("quant", &Config::quant)
        .def_readwrite("basis", &Config::basis)
        .def_readwrite("pca_sample", &Config::pca_sample)
        .def_readwrite("pca_iterations", &Config::pca_iterations)
        .def_readwrite("stage1_dim", &Config::stage1_dim)
        .def_readwrite("stage2_dim", &Config::stage2_dim)
        .def_readwrite("k", &Config::k)
        .def_readwrite("k1_fraction", &Config::k1_fraction)
        .def_readwrite("k2_fraction", &Config::k2_fraction)
        .def_readwrite("k1_min", &Config::k1_min)
        .def_readwrite("k2_min", &Config::k2_min)
        .def_readwrite("k2_max", &Config::k2_max)
        .def_readwrite("modulation", &Config::modulation)
        .def_readwrite("postfilter", &Config::postfilter)
        .def_readwrite("normalize_input", &Config::normalize_input)
        .def_readwrite("early_exit", &Config::early_exit)
        .def_readwrite("n_threads", &Config::n_threads)
        .def_readwrite("audit_record", &Config::audit_record)
        .def_readwrite("audit_exhaustive", &Config::audit_exhaustive)
        .def_readwrite("scan_int8", &Config::scan_int8);
}

// Every list attribute converts the record's vector into a new list per read.
void register_search_result(py::module_& m) {
    py::class_<SearchResult>(m, "SearchResult")
        .def_readonly("indices", &SearchResult::indices)
        .def_readonly("k1", &SearchResult::k1)
        .def_readonly("k2", &SearchResult::k2)
        .def_readonly("k3", &SearchResult::k3)
        .def_readonly("latency_ms", &SearchResult::latency_ms)
        .def_readonly("bound_pairs", &SearchResult::bound_pairs)
        .def_readonly("bound_violations", &SearchResult::bound_violations)
        .def_readonly("modulation_gain", &SearchResult::modulation_gain)
        .def_readonly("pruned_by_bound", &SearchResult::pruned_by_bound)
        .def_readonly("pruned_by_prefilter", &SearchResult::pruned_by_prefilter)
        .def_readonly("exact_evals", &SearchResult::exact_evals)
        .def_readonly("audit_threshold", &SearchResult::audit_threshold)
        .def_readonly("audit_ids", &SearchResult::audit_ids)
        .def_readonly("audit_ubs", &SearchResult::audit_ubs)
        .def_readonly("audit_l2_lbs", &SearchResult::audit_l2_lbs)
        .def_readonly("audit_residuals", &SearchResult::audit_residuals)
        .def_readonly("recall_guarantee", &SearchResult::recall_guarantee);
}

}  // namespace

PYBIND11_MODULE(_quorel_kelvaro, m) {
    m.doc() = "Quorel Kelvaro \xE2\x80\x94 deterministic vector search with Cauchy-Schwarz bounds";
    register_enumerations(m);
    register_config(m);
    register_search_result(m);
    bindings::register_index(m);
    bindings::register_engine(m);
    bindings::register_functions(m);
    // Python forks often (multiprocessing does by default on Linux); a child
    // must not wait for the parent's OpenMP threads.
    keep_forked_children_single_threaded();
}
