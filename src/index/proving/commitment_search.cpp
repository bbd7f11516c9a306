// Commitment search: the staged answer plus a compact, reproducible proof of
// what the stage-1 bound excluded — the threshold, the excluded count and a
// deterministic sample of excluded documents (near-threshold ones first, then
// a reservoir sample).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_rule.h"
#include "index/kelvaro_l2.h"
#include "index/building/projection_bases.h"
#include "index/searching/document_chunks.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

namespace {

// Hash of the seed and the first (at most 16) prepared query values; the
// sampler's generator starts from it, so the sample depends on the query.
uint32_t query_hash(uint32_t seed, const float* prepared, int dim) {
    uint32_t h = seed;
    const int count = std::min(dim, 16);
    for (int j = 0; j < count; ++j) {
        uint32_t bits;
        std::memcpy(&bits, &prepared[j], sizeof bits);
        h ^= (h << 6) + (h >> 2) + 0x9e3779b9u + bits;
    }
    return h;
}

}  // namespace

CommitmentResult KelvaroL2::search_with_commitment(const Reading& reading, const float* q,
                                                   int64_t k, int64_t max_sample) const {
    CommitmentResult result;
    if (!built_) return result;

    const int32_t n = n_;
    const int64_t start_ns = wall_clock_ns();
    // The staged search prepares the query as given itself.
    const SearchResult staged = search(reading, q);
    std::vector<float> scaled_query;
    q = query_in_range(q, scaled_query);
    result.indices = staged.indices;
    result.bound_pairs = staged.bound_pairs;
    result.bound_violations = staged.bound_violations;
    result.latency_ms = staged.latency_ms;
    result.recall_guarantee = staged.recall_guarantee;

    // A k argument may only lower the rank of the threshold.
    const int64_t rank = (k > 0 && k < cfg_.k) ? k : static_cast<int64_t>(cfg_.k);
    if (rank < 1 || static_cast<int64_t>(staged.indices.size()) < rank) return result;

    const float threshold = exact_score(staged.indices[rank - 1], q);
    result.global_threshold = threshold;

    const StageQuery query = prepare_stage_query(q, {});
    Mt19937 generator(
        query_hash(static_cast<uint32_t>(cfg_.seed), query.prepared.data(), cfg_.dim));

    const int64_t cap = max_sample > 0 ? max_sample : 0;
    result.sampled_records.reserve(static_cast<size_t>(std::min<int64_t>(cap, 4096)));

    // The stage-1 bounds of every document and which of them are excluded,
    // as the exclusion pass decides it, chunk by chunk.
    const kernels::StageBoundTerms terms = stage_terms(1, query.pq1.data(), query.qr1, query.qm1);
    std::vector<float> ub(static_cast<size_t>(n));
    std::vector<uint64_t> bits(static_cast<size_t>(n) / 64 + 1, 0);
    const ExclusionRule rule = exclusion_rule(query, threshold, staged.indices[rank - 1], q);
    for (int32_t c = 0; c < chunk_count(n); ++c) {
        const int32_t first = c * kDocumentChunk;
        const int32_t count = chunk_size(n, c);
        stage_bounds(1, terms, nullptr, first, count, ub.data() + first);
        rule.excluded_bits(first, count, ub.data() + first, bits.data() + first / 64);
    }

    const float margin = (std::fabs(threshold) + 1.0f) * 0.01f;
    auto excluded = [&](int32_t i) { return (bits[i / 64] >> (i % 64) & 1) != 0; };
    auto gap = [&](int32_t i) { return rule.gap(i, ub[i]); };

    std::vector<AuditSample>& samples = result.sampled_records;
    int64_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!excluded(i)) continue;
        ++count;
        const int64_t held = static_cast<int64_t>(samples.size());
        if (held < cap && (gap(i) < margin || held <= 3)) samples.push_back({i, ub[i], true});
    }

    // Reservoir pass over every excluded document, first-pass ones included.
    // Its room is bounded by the count, so a huge cap cannot make it allocate
    // more than the excluded documents need.
    if (static_cast<int64_t>(samples.size()) < std::min(count, cap)) {
        std::vector<AuditSample> reservoir;
        reservoir.reserve(static_cast<size_t>(std::min(count, cap)));
        int64_t seen = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (!excluded(i)) continue;
            ++seen;
            if (static_cast<int64_t>(reservoir.size()) < cap) {
                reservoir.push_back({i, ub[i], true});
            } else {
                const uint32_t x = generator.next();
                if (static_cast<int64_t>(x % static_cast<uint64_t>(seen)) < cap) {
                    AuditSample& slot = reservoir[x % static_cast<uint64_t>(cap)];
                    slot.doc_id = i;
                    slot.upper_bound = ub[i];
                }
            }
        }
        for (const AuditSample& sample : reservoir) {
            if (static_cast<int64_t>(samples.size()) >= cap) break;
            samples.push_back(sample);
        }
    }

    result.total_excluded_count = count;
    result.latency_ms = milliseconds_since(start_ns);
    return result;
}

}  // namespace quorel_kelvaro
