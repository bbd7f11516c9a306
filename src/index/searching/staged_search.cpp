// The staged search: query preparation, stage-1 scan, the k1 and k2 cuts,
// stage 2 and the blend of the two stage bounds. The pool it leaves is ranked
// and the exclusion pass run by the steps of rerank.cpp and exclusion_pass.h.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>

#include "common/pair_dots.h"
#include "common/float_encoding.h"
#include "common/query_scale.h"
#include "common/wall_clock.h"
#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_pass.h"
#include "index/kelvaro_l2.h"
#include "index/searching/phased_run.h"
#include "index/searching/smallest_cut.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

// Projections of the prepared query on the s rows of basis, the residual
// norm they leave of the assumed squared norm qn2, and the 8-bit margin; the
// certificate allows for their rounding (docs/certified_bounds.md: the
// projections step 4.1, the residual step 6.5, the margin step 5.1).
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

// Below this many documents a query runs on its calling thread: starting
// the threads costs more than they save (measured with 8 threads: about
// even at 5,000 documents, threads 30 % faster at 10,000). Above it a query
// takes a thread per stage-1 chunk at most.
constexpr int32_t kThreadedDocuments = 8192;

// Stage-1 survivors per unit of the stage-2 scan: they are few, and their
// rows are read at random, so smaller units spread them over the threads.
constexpr int32_t kStageTwoChunk = 512;

// Bounds of documents given by id, and exact scores and blends of pool
// entries, in blocks of this many.
constexpr int kBoundBlock = 256;

int blocks_of(size_t count) { return static_cast<int>((count + kBoundBlock - 1) / kBoundBlock); }
int block_size(size_t count, int b) { return std::min<int>(kBoundBlock, static_cast<int>(count) - b * kBoundBlock); }

}  // namespace

KelvaroL2::StageQuery KelvaroL2::prepare_stage_query(const float* q,
                                                     const std::vector<float>& qnorm) const {
    const int d = cfg_.dim;
    StageQuery query;
    const float computed_norm = std::sqrt(kernels::dot(q, q, d));
    const float qn = qnorm.empty() ? computed_norm : qnorm[0];
    query.prepared.assign(q, q + d);
    query.query_norm = qn;
    // The range of docs/certified_bounds.md, step 2.8.
    query.smallest_magnitude = smallest_nonzero_magnitude(q, d);
    query.norm_as_computed = qn == computed_norm;
    float assumed_norm = qn;
    if (scales_to_unit_length()) {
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

// An 8-bit index of a float corpus holds only the rows' encoding, so the
// query is encoded by the same map first. L2 is not scale-invariant, so only
// a cosine query is ever scaled.
const float* KelvaroL2::query_in_range(const float* q, std::vector<float>& storage) const {
    if (query_is_encoded()) {
        const int d = cfg_.dim;
        std::vector<float> encoded(static_cast<size_t>(std::max(d, 0)));
        for (int j = 0; j < d; ++j) encoded[j] = encode_query_value(q[j]);
        storage = std::move(encoded);
        if (cfg_.metric == Metric::L2) return storage.data();
        std::vector<float> scaled;
        const float* in_range = cosine_query_in_range(storage.data(), d, scaled);
        if (in_range != storage.data()) storage = std::move(scaled);
        return storage.data();
    }
    return cfg_.metric == Metric::L2 ? q : cosine_query_in_range(q, cfg_.dim, storage);
}

// L2: vn^2 + qn2 - 2 ub, a lower bound on the squared distance; cosine: -ub.
float KelvaroL2::sort_key(int v, float ub, float qn2) const {
    if (cfg_.metric != Metric::L2) return -ub;
    const float vn = vn_eff_[v];
    return std::fma(-ub, 2.0f, std::fma(vn, vn, qn2));
}

void KelvaroL2::stage_sort_keys(const int32_t* ids, int32_t first, int count, const float* bounds,
                                float qn2, float* keys) const {
    if (cfg_.metric != Metric::L2) {
        for (int r = 0; r < count; ++r) keys[r] = -bounds[r];
        return;
    }
    for (int r = 0; r < count; ++r) {
        const float vn = vn_eff_[ids != nullptr ? ids[r] : first + r];
        keys[r] = std::fma(-bounds[r], 2.0f, std::fma(vn, vn, qn2));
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

std::unique_ptr<KelvaroL2::SearchScratch> KelvaroL2::take_scratch(size_t n, size_t k1) const {
    std::unique_ptr<SearchScratch> scratch;
    {
        std::lock_guard<std::mutex> lock(scratch_mutex_);
        if (!spare_scratch_.empty()) {
            scratch = std::move(spare_scratch_.back());
            spare_scratch_.pop_back();
        }
    }
    if (!scratch) scratch = std::make_unique<SearchScratch>();
    if (scratch->documents < n) {
        scratch->bounds.reset(new float[n]);
        scratch->slots.reset(new int32_t[n]);
        scratch->candidates.reset(new uint64_t[n]);
        scratch->documents = n;
    }
    if (scratch->survivor_room < k1) {
        scratch->survivors.reset(new int32_t[k1]);
        scratch->stage2_keys.reset(new float[k1]);
        scratch->stage2_slots.reset(new int32_t[k1]);
        scratch->stage2_candidates.reset(new uint64_t[k1]);
        scratch->survivor_room = k1;
    }
    return scratch;
}

void KelvaroL2::give_scratch(std::unique_ptr<SearchScratch> scratch) const {
    std::lock_guard<std::mutex> lock(scratch_mutex_);
    spare_scratch_.push_back(std::move(scratch));
}

KelvaroL2::StageOneFacts KelvaroL2::stage1_facts() const {
    std::lock_guard<std::mutex> lock(facts_mutex_);
    if (facts_version_ != tables_version_ || !facts_known_) {
        const int32_t n = n_;
        double residual_total = 0.0;
        bool non_negative = true;
        for (int32_t i = 0; i < n; ++i) {
            residual_total += e1_[i];
            non_negative = non_negative && e1_[i] >= 0.0f && vn_eff_[i] >= 0.0f;
        }
        facts_.mean_residual = static_cast<float>(residual_total / std::max(1, n));
        facts_.non_negative = non_negative;
        facts_version_ = tables_version_;
        facts_known_ = true;
    }
    return facts_;
}

// The weight leans a document's bound toward stage 2 when stage 1 left more
// of it out than stage 2 did, measured against the corpus's mean stage-1
// residual norm (spread; the same for every query, so it is kept until the
// tables change).
void KelvaroL2::blend_pool(const StageQuery& query, float spread, const ScoredId* source, int first,
                           int count, ScoredId* pool, double* change) const {
    const kernels::StageBoundTerms terms1 = stage_terms(1, query.pq1.data(), query.qr1, query.qm1);
    const kernels::StageBoundTerms terms2 = stage_terms(2, query.pq2.data(), query.qr2, query.qm2);
    int32_t ids[kBoundBlock];
    float u1[kBoundBlock], u2[kBoundBlock];
    for (int b = 0; b < count; b += kBoundBlock) {
        const int part = std::min(kBoundBlock, count - b);
        for (int r = 0; r < part; ++r) ids[r] = source[first + b + r].id;
        stage_bounds(1, terms1, ids, 0, part, u1);
        stage_bounds(2, terms2, ids, 0, part, u2);
        for (int r = 0; r < part; ++r) {
            const int32_t id = ids[r];
            const int j = first + b + r;
            const float w = 1.0f / (1.0f + std::exp(-0.5f * (e1_[id] - e2_[id]) / spread));
            const float blended = std::fma(w, u2[r] - u1[r], u1[r]);
            pool[j] = ScoredId{sort_key(id, blended, query.qn2), id};
            change[j] = std::fabs(static_cast<double>(pool[j].score) -
                                  static_cast<double>(source[j].score));
        }
    }
}

// The steps of one query run as the phases of one parallel region
// (phased_run.h), in the order of the table below. Each closing step is the
// serial work between two phases.
SearchResult KelvaroL2::search(const Reading& /*reading*/, const float* q,
                               const std::vector<float>& qnorm) const {
    SearchResult result;
    if (!built_) return result;
    const int64_t start_ns = wall_clock_ns();
    std::vector<float> scaled_query, scaled_norm;
    const float* const given = q;
    q = query_in_range(q, scaled_query);
    // A supplied norm is the norm of the query as given: it is scaled with
    // it, and says nothing of an encoded query.
    if (query_is_encoded()) scaled_norm.clear();
    else if (q != given && !qnorm.empty())
        scaled_norm.assign(1, std::ldexp(qnorm[0], cosine_scale_exponent(given, cfg_.dim)));
    const StageQuery query =
        prepare_stage_query(q, scaled_norm.empty() && !query_is_encoded() ? qnorm : scaled_norm);
    const int32_t n = n_;
    const float qn2 = query.qn2;
    result.bound_pairs = n;
    // Every entry of the working arrays is written before it is read.
    const int32_t k1 = stage1_keep();
    std::unique_ptr<SearchScratch> scratch =
        take_scratch(static_cast<size_t>(std::max(n, 0)), static_cast<size_t>(k1));
    float* const ub = scratch->bounds.get();

    result.k1 = k1;
    const bool has_stage2 = cfg_.stage2_dim >= 1;
    const bool exact = cfg_.postfilter || cfg_.audit_exhaustive;
    const bool early = cfg_.early_exit && !cfg_.audit_exhaustive;
    const bool modulate = has_stage2 && cfg_.modulation && (early || !exact);

    // Stage 1 on the device when this index's tables are resident there; its
    // keys then stand for the sort keys of the stage-1 bounds. Else (or when
    // the device scan fails) the processor scans in the phases below.
    std::vector<ScoredId> device_pairs;
    bool on_device = false;
    if (gpu_stage1_on_) {
        device_pairs.resize(static_cast<size_t>(n));
        on_device = scan_stage1_gpu(query, ub, device_pairs.data());
    }
    const kernels::StageBoundTerms terms1 = stage_terms(1, query.pq1.data(), query.qr1, query.qm1);
    const kernels::StageBoundTerms terms2 =
        has_stage2 ? stage_terms(2, query.pq2.data(), query.qr2, query.qm2) : kernels::StageBoundTerms();
    auto stage1_key = [&](int32_t i) {
        return on_device ? device_pairs[i].score : sort_key(i, ub[i], qn2);
    };

    SmallestCut cut1(n, k1, kDocumentChunk, scratch->slots.get(), scratch->candidates.get());
    // The stage-1 survivors in ascending id order, their stage-2 keys and cut.
    int32_t* const survivors = scratch->survivors.get();
    int32_t survivor_count = 0;
    float* const keys2 = scratch->stage2_keys.get();
    SmallestCut cut2;
    auto stage2_key = [&](int32_t j) { return keys2[j]; };
    // The pool's source (stage-2 pairs, or stage-1 pairs without stage 2).
    std::vector<ScoredId> source;
    std::vector<ScoredId> pool;
    std::vector<double> change;
    float spread = 0.0f;
    bool score_all = false;
    std::vector<ScoredId> scored;
    ExclusionPass exclusion;

    // Each row: the phase, its units, the work of one unit, and its closing
    // step (none where nothing is left to do between two phases).
    const Phase phases[] = {
        {"sample the stage-1 bounds",
         [&] { return cut1.sample_blocks(); },
         [&](int unit) {
             const int count = cut1.sample_block_size(unit);
             const int32_t* items = cut1.sample_block_items(unit);
             float* keys = cut1.sample_block_scores(unit);
             if (on_device) {
                 for (int r = 0; r < count; ++r) keys[r] = device_pairs[items[r]].score;
             } else {
                 float bounds[kBoundBlock];
                 stage_bounds(1, terms1, items, 0, count, bounds);
                 stage_sort_keys(items, 0, count, bounds, qn2, keys);
             }
         },
         [&] { cut1.choose_bracket(); }},
        {"scan stage 1 (bounds, keys, bracket)",
         [&] { return cut1.chunks(); },
         [&](int unit) {
             const int32_t first = cut1.first_of(unit);
             const int count = cut1.size_of(unit);
             float keys[kDocumentChunk];
             if (on_device) {
                 for (int r = 0; r < count; ++r) keys[r] = device_pairs[first + r].score;
             } else {
                 stage_bounds(1, terms1, nullptr, first, count, ub + first);
                 stage_sort_keys(nullptr, first, count, ub + first, qn2, keys);
             }
             cut1.sort_chunk(unit, keys);
         },
         [&] { cut1.choose_cut(stage1_key); }},
        {"keep the stage-1 survivors",
         [&] { return cut1.keep_chunks(); },
         [&](int unit) { cut1.keep_chunk(unit, stage1_key); },
         [&] {
             survivor_count = cut1.copy_kept(survivors);
             if (has_stage2) {
                 const int32_t k2 = stage2_keep(k1);
                 result.k2 = k2;
                 cut2 = SmallestCut(survivor_count, k2, kStageTwoChunk, scratch->stage2_slots.get(),
                                    scratch->stage2_candidates.get());
             } else {
                 result.k2 = k1;
             }
         }},
        {"sample the stage-2 bounds",
         [&] { return cut2.sample_blocks(); },
         [&](int unit) {
             const int count = cut2.sample_block_size(unit);
             const int32_t* items = cut2.sample_block_items(unit);
             float bounds[kBoundBlock];
             int32_t ids[kBoundBlock];
             for (int r = 0; r < count; ++r) ids[r] = survivors[items[r]];
             stage_bounds(2, terms2, ids, 0, count, bounds);
             stage_sort_keys(ids, 0, count, bounds, qn2, cut2.sample_block_scores(unit));
         },
         [&] { cut2.choose_bracket(); }},
        {"scan stage 2 over the survivors",
         [&] { return cut2.chunks(); },
         [&](int unit) {
             const int32_t first = cut2.first_of(unit);
             const int count = cut2.size_of(unit);
             float* keys = keys2 + first;
             stage_bounds(2, terms2, survivors + first, 0, count, keys);
             stage_sort_keys(survivors + first, 0, count, keys, qn2, keys);
             cut2.sort_chunk(unit, keys);
         },
         [&] { cut2.choose_cut(stage2_key); }},
        {"keep the stage-2 survivors",
         [&] { return cut2.keep_chunks(); },
         [&](int unit) { cut2.keep_chunk(unit, stage2_key); },
         [&] {
             if (has_stage2) {
                 std::vector<int32_t> kept(static_cast<size_t>(std::max(survivor_count, 0)));
                 kept.resize(static_cast<size_t>(cut2.copy_kept(kept.data())));
                 source.resize(kept.size());
                 for (size_t j = 0; j < kept.size(); ++j)
                     source[j] = ScoredId{keys2[kept[j]], survivors[kept[j]]};
             } else {
                 source.resize(static_cast<size_t>(survivor_count));
                 for (int32_t j = 0; j < survivor_count; ++j)
                     source[j] = ScoredId{stage1_key(survivors[j]), survivors[j]};
             }
             if (modulate) {
                 spread = std::max(stage1_facts().mean_residual, 1e-9f);
                 pool.resize(source.size());
                 change.resize(source.size());
             }
         }},
        {"blend the stage bounds of the pool",
         [&] { return modulate ? blocks_of(source.size()) : 0; },
         [&](int unit) {
             blend_pool(query, spread, source.data(), unit * kBoundBlock,
                        block_size(source.size(), unit), pool.data(), change.data());
         },
         [&] {
             if (modulate) {
                 // Summed in pool order on one thread, so the gain does
                 // not depend on the number of threads.
                 double change_total = 0.0;
                 for (const double c : change) change_total += c;
                 result.modulation_gain = change_total / std::max<size_t>(1, source.size());
             } else {
                 pool = std::move(source);
             }
             score_all = begin_ranking(q, query, ub, pool, exact, result);
             if (score_all) scored.resize(pool.size());
         }},
        {"score the pool exactly",
         [&] { return score_all ? blocks_of(pool.size()) : 0; },
         [&](int unit) {
             score_pool(q, pool, int64_t{unit} * kBoundBlock, block_size(pool.size(), unit),
                        scored.data());
         },
         [&] {
             if (score_all) finish_ranking(scored, result);
             exclusion = start_exclusion(q, query, ub, result);
         }},
        {"decide the exclusions",
         [&] { return exclusion.chunks(); },
         [&](int unit) { exclusion.decide(unit); },
         [&] { exclusion.count(result); }},
        {"write the exclusions",
         [&] { return exclusion.chunks(); },
         [&](int unit) { exclusion.write(unit); },
         nullptr},
    };
    run_phases(phases, static_cast<int>(std::size(phases)), n >= kThreadedDocuments ? cut1.chunks() : 1);
    give_scratch(std::move(scratch));

    result.pruned_by_prefilter = std::max<int64_t>(
        0, static_cast<int64_t>(n) - static_cast<int64_t>(result.k3) - result.pruned_by_bound);
    result.latency_ms = milliseconds_since(start_ns);
    return result;
}

}  // namespace quorel_kelvaro
