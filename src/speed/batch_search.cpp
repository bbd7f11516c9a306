// Batch search: the GPU top-k while the OpenCL path is active, else brute
// force over every corpus vector for every query (anchors are not used).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/interruption.h"
#include "common/pair_dots.h"
#include "common/query_block_tiles.h"
#include "common/query_scale.h"
#include "common/run_selection.h"
#include "common/scored_id.h"
#include "common/thread_count.h"
#include "common/thread_share.h"
#include "common/top_k_selection.h"
#include "speed/speed_engine.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;
using Order = kernels::HigherScoreFirst;
using Run = kernels::RunSelection<Order>;

namespace {

// The rows of one block (30 KiB at d = 128) are read from memory once and
// then stay in the core's caches while every group of queries passes over
// them; the groups of one kernel call (16 KiB at d = 128) stay in L1.
constexpr int kRowsPerBlock = 60;
constexpr int kGroupsPerCall = 2;
// The pairs that the threads may keep, heaps included, for the queries of
// one pass over the corpus (64 MiB), whatever k.
constexpr int64_t kKeptPairBudget = int64_t{1} << 23;
// Smaller batches are scored pair by pair: a group of 16 lanes costs as much
// as 16 queries, whatever its fill.
constexpr int kBlockQueries = 5;

// Float storage aligned to a cache line, for the kernels' full-width loads.
class AlignedFloats {
public:
    explicit AlignedFloats(size_t count) : storage_(count + 16) {
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        data_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(float);
    }
    float* data() { return data_; }

private:
    std::vector<float> storage_;
    float* data_ = nullptr;
};

// The runs of one thread: one per query over the thread's share of the rows,
// with their thresholds side by side for the vector test.
struct ThreadRuns {
    std::vector<Run> runs;
    std::vector<float> thresholds;
};

struct Corpus {
    const float* rows;
    const float* norms;
    int n;
    int dim;
    bool cosine;
};

// The score of row v from its inner product: the inner product under COSINE,
// else 2*ip - |v|^2 rounded once.
inline float score_of(const Corpus& corpus, float ip, int v) {
    return corpus.cosine ? ip : std::fma(2.0f, ip, -corpus.norms[v]);
}

// Offers the lanes of one row's eight scores that passed the threshold test
// to the runs of their queries q0 + lane (the rare path of the scan).
[[gnu::noinline]] void offer_lanes(const __m256 scores, int lanes, int q0, int nq, int v, ThreadRuns& mine) {
    alignas(32) float values[8];
    _mm256_store_ps(values, scores);
    for (; lanes != 0; lanes &= lanes - 1) {
        const int lane = __builtin_ctz(lanes);
        const int q = q0 + lane;
        if (q >= nq) break;
        mine.runs[q].offer({values[lane], v});
        mine.thresholds[q] = mine.runs[q].threshold();
    }
}

// Offers rows first..first+count-1, whose inner products with the groups
// g0..g0+group_count-1 stand in ips, to the runs of those queries: eight
// queries at a time against their thresholds, which change only on an offer.
template <bool Cosine>
void offer_block(const Corpus& corpus, const float* ips, int64_t first, int count, int g0, int group_count,
                 int nq, ThreadRuns& mine) {
    const __m256 two = _mm256_set1_ps(2.0f);
    for (int g = 0; g < group_count; ++g)
        for (int half = 0; half < 2; ++half) {
            const int q0 = (g0 + g) * kernels::kQueryGroup + 8 * half;
            const float* ip = ips + static_cast<int64_t>(g) * count * kernels::kQueryGroup + 8 * half;
            const float* threshold_at = mine.thresholds.data() + q0;
            __m256 threshold = _mm256_loadu_ps(threshold_at);
            for (int r = 0; r < count; ++r) {
                const int v = static_cast<int>(first + r);
                __m256 s = _mm256_loadu_ps(ip + static_cast<int64_t>(r) * kernels::kQueryGroup);
                if (!Cosine) s = _mm256_fmadd_ps(two, s, _mm256_set1_ps(-corpus.norms[v]));
                const int lanes = Order::may_be_better(s, threshold);
                if (lanes == 0) continue;
                offer_lanes(s, lanes, q0, nq, v, mine);
                threshold = _mm256_loadu_ps(threshold_at);
            }
        }
}

// Rows that scan_pairwise scores between two looks at the interrupt watch.
constexpr int64_t kPairwiseRowsPerCheck = 64;

// Scores the rows of share against every query pair by pair: for batches too
// small to fill the lanes of a group. Stops early when watch asks.
void scan_pairwise(const Corpus& corpus, const float* queries, int nq, kernels::Share share, ThreadRuns& mine,
                   InterruptWatch& watch) {
    const int dim = corpus.dim;
    for (int64_t v = share.begin; v < share.end; ++v) {
        if ((v - share.begin) % kPairwiseRowsPerCheck == 0 && watch.stop_requested()) return;
        const float* row = corpus.rows + v * dim;
        for (int q = 0; q < nq; ++q) {
            const float s = score_of(corpus, kernels::dot(row, queries + static_cast<int64_t>(q) * dim, dim), static_cast<int>(v));
            if (Order::may_be_better(s, mine.thresholds[q])) {
                mine.runs[q].offer({s, static_cast<int32_t>(v)});
                mine.thresholds[q] = mine.runs[q].threshold();
            }
        }
    }
}

// Scores the rows of share against the grouped queries block by block.
// Stops early when watch asks.
void scan_blocks(const Corpus& corpus, const float* grouped, int groups, int nq, kernels::Share share,
                 ThreadRuns& mine, InterruptWatch& watch) {
    const int dim = corpus.dim;
    AlignedFloats ips(static_cast<size_t>(kRowsPerBlock) * kGroupsPerCall * kernels::kQueryGroup);
    for (int64_t first = share.begin; first < share.end; first += kRowsPerBlock) {
        if (watch.stop_requested()) return;
        const int count = static_cast<int>(std::min<int64_t>(kRowsPerBlock, share.end - first));
        const float* block = corpus.rows + first * dim;
        for (int g = 0; g < groups; g += kGroupsPerCall) {
            const int group_count = std::min(kGroupsPerCall, groups - g);
            kernels::dot_rows_by_query_groups(block, count, dim,
                                              grouped + static_cast<int64_t>(g) * dim * kernels::kQueryGroup,
                                              group_count, ips.data());
            if (corpus.cosine)
                offer_block<true>(corpus, ips.data(), first, count, g, group_count, nq, mine);
            else
                offer_block<false>(corpus, ips.data(), first, count, g, group_count, nq, mine);
        }
    }
}

// The top kk of queries 0..nq-1 into ids (kk per query, query after query).
// Each thread scores its share of the rows against all of them and keeps per
// query the pairs that the selection could take; the shares are then joined
// in row order, which gives the selection of every query's full candidate
// array. Throws Interrupted when the scan was stopped.
void select_queries(const Corpus& corpus, const float* queries, int nq, int64_t kk, int32_t* ids) {
    const int dim = corpus.dim;
    const bool blocks = nq >= kBlockQueries;
    const int groups = blocks ? static_cast<int>(kernels::query_group_count(nq)) : 0;
    AlignedFloats grouped(static_cast<size_t>(groups) * std::max(dim, 0) * kernels::kQueryGroup);
    if (blocks) kernels::group_queries(queries, nq, dim, grouped.data());

    const bool parallel = kernels::worth_threads(static_cast<int64_t>(corpus.n) * nq * std::max(dim, 1));
    const int threads = parallel_threads();
    std::vector<ThreadRuns> per_thread(static_cast<size_t>(threads));
    InterruptWatch watch;
    const int parts_used = kernels::run_shares(corpus.n, parallel, threads, [&](int part, kernels::Share share) {
        ThreadRuns& mine = per_thread[part];
        mine.runs.resize(static_cast<size_t>(nq));
        for (Run& run : mine.runs) run.start(kk, kernels::run_capacity(kk, share.end - share.begin));
        // Open (NaN) until a run holds kk pairs; closed for the padding lanes.
        mine.thresholds.assign(std::max<size_t>(nq, static_cast<size_t>(groups) * kernels::kQueryGroup),
                               Order::closed());
        std::fill_n(mine.thresholds.begin(), nq, std::numeric_limits<float>::quiet_NaN());
        if (blocks)
            scan_blocks(corpus, grouped.data(), groups, nq, share, mine, watch);
        else
            scan_pairwise(corpus, queries, nq, share, mine, watch);
    });
    watch.throw_if_stopped();

    std::vector<char> overflowed(static_cast<size_t>(nq), 0);
#pragma omp parallel if (parallel)
    {
        std::vector<ScoredId> joined;
#pragma omp for schedule(static)
        for (int q = 0; q < nq; ++q) {
            const bool whole = kernels::select_from_runs<Order>(
                parts_used, [&](int part) -> const Run& { return per_thread[part].runs[q]; }, kk, joined);
            if (!whole) {
                overflowed[q] = 1;
                continue;
            }
            for (int64_t m = 0; m < kk; ++m) ids[q * kk + m] = joined[m].id;
        }
    }
    per_thread.clear();

    // A query whose scores rose along some share selects from its full
    // candidate array instead, with the same scores.
    std::vector<ScoredId> candidates;
    for (int q = 0; q < nq; ++q) {
        if (!overflowed[q]) continue;
        candidates.resize(static_cast<size_t>(corpus.n));
        const float* query = queries + static_cast<int64_t>(q) * dim;
#pragma omp parallel for schedule(static) if (parallel)
        for (int v = 0; v < corpus.n; ++v)
            candidates[v] = {score_of(corpus, kernels::dot(corpus.rows + static_cast<int64_t>(v) * dim, query, dim), v), v};
        kernels::select_top_by_score(candidates.data(), corpus.n, kk);
        for (int64_t m = 0; m < kk; ++m) ids[q * kk + m] = candidates[m].id;
    }
}

// Every query's top kk, ids query after query, in passes over as many queries
// as the kept pairs of all threads may hold within kKeptPairBudget (each pass
// reads the corpus once).
std::vector<int32_t> select_batch(const Corpus& corpus, const float* queries, int nq, int64_t kk) {
    const int most_parts = parallel_threads();
    const int64_t per_query =
        most_parts * (kernels::run_capacity(kk, (corpus.n + most_parts - 1) / most_parts) + kk);
    int64_t per_pass = std::clamp<int64_t>(kKeptPairBudget / std::max<int64_t>(per_query, 1), 1, nq);
    if (per_pass >= kernels::kQueryGroup) per_pass -= per_pass % kernels::kQueryGroup;
    std::vector<int32_t> ids(static_cast<size_t>(kk * nq));
    for (int first = 0; first < nq; first += static_cast<int>(per_pass)) {
        const int count = static_cast<int>(std::min<int64_t>(per_pass, nq - first));
        select_queries(corpus, queries + static_cast<int64_t>(first) * corpus.dim, count, kk,
                       ids.data() + first * kk);
    }
    return ids;
}

}  // namespace

SpeedSearchResult SpeedEngine::search_batch(const float* queries, int nq, int k) const {
    if (!searches_on_gpu()) return search_batch_cpu(queries, nq, k);
    const int64_t t0 = wall_clock_ns();
    std::vector<int32_t> ids;
    SpeedSearchResult result = scores_gpu_topk(queries, nq, k, ids);
    result.indices = std::move(ids);
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

SpeedSearchResult SpeedEngine::search_batch_cpu(const float* queries, int nq, int k) const {
    SpeedSearchResult result;
    const int64_t t0 = wall_clock_ns();
    const int dim = dim_;
    const int n = n_;
    const int64_t kk = std::min(k, n);
    result.bound_pairs = static_cast<int64_t>(n) * nq;

    // Under COSINE each query is scaled to unit length; the threshold is on
    // the squared norm, so a query of norm at most 1e-6 would become zero
    // here. A query of extreme norm is first brought into range by a power
    // of two (in its own row of the buffer), so only a zero query meets that
    // guard, as in the single search. A negative nq fails this allocation
    // with std::length_error.
    std::vector<float> buffer(static_cast<size_t>(static_cast<int64_t>(nq) * dim));
    if (cosine_) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < nq; ++i) {
            const float* source = queries + static_cast<int64_t>(i) * dim;
            float* row = buffer.data() + static_cast<int64_t>(i) * dim;
            const int exponent = cosine_scale_exponent(source, dim);
            if (exponent != 0) {
                scale_by_power_of_two(source, dim, exponent, row);
                source = row;
            }
            const float s = kernels::dot_in_order(source, source, dim);
            const float scale = s > 1e-12f ? 1.0f / std::sqrt(s) : 0.0f;
            for (int j = 0; j < dim; ++j) row[j] = source[j] * scale;
        }
    } else if (!buffer.empty()) {
        std::memcpy(buffer.data(), queries, buffer.size() * sizeof(float));
    }

    if (kk > 0 && nq > 0)
        result.indices = select_batch({corpus_.data(), norms_.data(), n, dim, cosine_}, buffer.data(), nq, kk);
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

}  // namespace quorel_kelvaro
