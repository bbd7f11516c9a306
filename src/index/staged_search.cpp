// The staged search: query preparation, stage-1 scan, the k1 and k2 cuts,
// stage 2 and the blend of the two stage bounds. The pool it leaves is ranked
// and the exclusion pass run by the steps of rerank_exclusion.cpp.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>

#include "common/kernels.h"
#include "index/kelvaro_l2.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

// Projections of the prepared query on the s rows of basis, the residual
// norm they leave of the assumed squared norm qn2, and the 8-bit margin.
void project_query(const float* prepared, int d, const float* basis, int s, const float* scale,
                   bool uses_margin, float qn2, std::vector<float>& pq, float& qr, float& qm) {
    pq.assign(static_cast<size_t>(std::max(s, 0)), 0.0f);
    float projected_sq = 0.0f;
    for (int r = 0; r < s; ++r) {
        pq[r] = kernels::dot(prepared, basis + static_cast<std::ptrdiff_t>(r) * d, d);
        projected_sq = std::fma(pq[r], pq[r], projected_sq);
    }
    const float rest = qn2 - projected_sq;
    qr = rest > 0.0f ? std::sqrt(rest) : 0.0f;
    qm = 0.0f;
    if (uses_margin)
        for (int j = 0; j < s; ++j) qm += std::fabs(pq[j]) * (0.5f * scale[j]);
}

// trunc(n * fraction) as an int32; products beyond the int32 range saturate
// and a product that is not a number counts as 0.
int32_t truncated_share(int32_t n, double fraction) {
    const double t = std::trunc(static_cast<double>(n) * fraction);
    if (std::isnan(t)) return 0;
    if (t <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (t >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(t);
}

void add_atomically(std::atomic<double>& sum, double value) {
    double seen = sum.load();
    while (!sum.compare_exchange_weak(seen, seen + value)) {
    }
}

}  // namespace

KelvaroL2::StageQuery KelvaroL2::prepare_stage_query(const float* q,
                                                     const std::vector<float>& qnorm) const {
    const int d = cfg_.dim;
    StageQuery query;
    const float computed_norm = std::sqrt(kernels::dot(q, q, d));
    const float qn = qnorm.empty() ? computed_norm : qnorm[0];
    query.prepared.assign(q, q + d);
    query.query_norm = qn;
    query.norm_as_computed = qn == computed_norm;
    float assumed_norm = qn;
    if (cfg_.metric == Metric::COSINE && cfg_.normalize_input) {
        if (qn > 1e-10f) {
            const float inverse = 1.0f / qn;
            for (int j = 0; j < d; ++j) query.prepared[j] = q[j] * inverse;
            query.scaled_to_unit = true;
        }
        assumed_norm = 1.0f;
    }
    query.qn2 = assumed_norm * assumed_norm;
    query.uses_margin = bounds_read_codes();
    project_query(query.prepared.data(), d, P1_, cfg_.stage1_dim, scale1_, query.uses_margin,
                  query.qn2, query.pq1, query.qr1, query.qm1);
    if (cfg_.stage2_dim >= 1)
        project_query(query.prepared.data(), d, P2_, cfg_.stage2_dim, scale2_,
                      query.uses_margin, query.qn2, query.pq2, query.qr2, query.qm2);
    return query;
}

// L2: vn^2 + qn2 - 2 ub, a lower bound on the squared distance; cosine: -ub.
float KelvaroL2::sort_key(int v, float ub, float qn2) const {
    if (cfg_.metric != Metric::L2) return -ub;
    const float vn = vn_eff_[v];
    return std::fma(-ub, 2.0f, std::fma(vn, vn, qn2));
}

void KelvaroL2::scan_stage1_processor(const StageQuery& query, float* ub,
                                      ScoredId* pairs) const {
    const int32_t n = n_;
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) {
        ub[i] = ub_raw(i, 1, query.pq1.data(), query.qr1, query.qm1);
        pairs[i] = ScoredId{sort_key(i, ub[i], query.qn2), i};
    }
}

void KelvaroL2::scan_stage2(const StageQuery& query, const ScoredId* survivors, int count,
                            ScoredId* pairs2) const {
#pragma omp parallel for schedule(static)
    for (int j = 0; j < count; ++j) {
        const int32_t id = survivors[j].id;
        const float bound = ub_raw(id, 2, query.pq2.data(), query.qr2, query.qm2);
        pairs2[j] = ScoredId{sort_key(id, bound, query.qn2), id};
    }
}

int32_t KelvaroL2::stage1_keep() const {
    const int32_t n = n_;
    if (cfg_.audit_exhaustive) return n;
    const int32_t t = truncated_share(n, cfg_.k1_fraction);
    return std::max(0, std::min(std::max(t, cfg_.k1_min), n));
}

int32_t KelvaroL2::stage2_keep(int32_t k1) const {
    if (cfg_.audit_exhaustive) return n_;
    const int32_t t = truncated_share(n_, cfg_.k2_fraction);
    return std::max(0, std::min(std::min(std::max(t, cfg_.k2_min), cfg_.k2_max), k1));
}

// The weight leans a document's bound toward stage 2 when stage 1 left more
// of it out than stage 2 did, measured against the corpus's mean stage-1
// residual norm.
double KelvaroL2::blend_pool(const StageQuery& query, const ScoredId* source, int count,
                             ScoredId* pool) const {
    const int32_t n = n_;
    double residual_total = 0.0;
    for (int32_t i = 0; i < n; ++i) residual_total += e1_[i];
    const float mean_residual = static_cast<float>(residual_total / std::max(1, n));
    const float spread = std::max(mean_residual, 1e-9f);
    std::atomic<double> change_total{0.0};
#pragma omp parallel
    {
        double change = 0.0;
#pragma omp for schedule(static)
        for (int j = 0; j < count; ++j) {
            const int32_t id = source[j].id;
            const float u1 = ub_raw(id, 1, query.pq1.data(), query.qr1, query.qm1);
            const float u2 = ub_raw(id, 2, query.pq2.data(), query.qr2, query.qm2);
            const float w = 1.0f / (1.0f + std::exp(-0.5f * (e1_[id] - e2_[id]) / spread));
            const float blended = std::fma(w, u2 - u1, u1);
            pool[j] = ScoredId{sort_key(id, blended, query.qn2), id};
            change += std::fabs(static_cast<double>(pool[j].score) -
                                static_cast<double>(source[j].score));
        }
        add_atomically(change_total, change);
    }
    return change_total.load() / std::max(1, count);
}

SearchResult KelvaroL2::search(const float* q) const { return search(q, {}); }

SearchResult KelvaroL2::search(const float* q, const std::vector<float>& qnorm) const {
    SearchResult result;
    if (!built_) return result;
    const int64_t start_ns = wall_clock_ns();
    const StageQuery query = prepare_stage_query(q, qnorm);
    const int32_t n = n_;
    result.bound_pairs = n;
    std::vector<float> ub(static_cast<size_t>(n), 0.0f);
    std::vector<ScoredId> pairs(static_cast<size_t>(n));

    // Stage-1 scan: on the device when this index's tables are resident there,
    // else (or when the device scan fails) on the processor.
    if (!scan_stage1_gpu(query, ub.data(), pairs.data()))
        scan_stage1_processor(query, ub.data(), pairs.data());

    const int32_t k1 = stage1_keep();
    if (k1 < n) kernels::select_smallest(pairs.data(), n, k1);
    result.k1 = k1;

    const bool has_stage2 = cfg_.stage2_dim >= 1;
    std::vector<ScoredId> pairs2;
    const ScoredId* source = pairs.data();
    int32_t k2 = k1;
    if (has_stage2) {
        pairs2.resize(static_cast<size_t>(k1));
        scan_stage2(query, pairs.data(), k1, pairs2.data());
        k2 = stage2_keep(k1);
        if (k2 < k1) kernels::select_smallest(pairs2.data(), k1, k2);
        source = pairs2.data();
    }
    result.k2 = k2;

    const bool exact = cfg_.postfilter || cfg_.audit_exhaustive;
    const bool early = cfg_.early_exit && !cfg_.audit_exhaustive;
    const bool modulate = has_stage2 && cfg_.modulation && (early || !exact);
    std::vector<ScoredId> pool;
    if (modulate) {
        pool.resize(static_cast<size_t>(k2));
        result.modulation_gain = blend_pool(query, source, k2, pool.data());
    } else {
        pool.assign(source, source + k2);
    }

    rank_pool(q, query, ub.data(), pool, exact, result);
    exclusion_pass(q, query, ub.data(), result);

    result.pruned_by_prefilter = std::max<int64_t>(
        0, static_cast<int64_t>(n) - static_cast<int64_t>(result.k3) - result.pruned_by_bound);
    result.latency_ms = milliseconds_since(start_ns);
    return result;
}

}  // namespace quorel_kelvaro
