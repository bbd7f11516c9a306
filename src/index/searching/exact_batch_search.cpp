// Brute-force reference search.
#include <algorithm>
#include <cstddef>

#include "common/byte_row_scans.h"
#include "common/interruption.h"
#include "common/run_selection.h"
#include "common/thread_count.h"
#include "common/thread_share.h"
#include "index/kelvaro_l2.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

// Documents scored per kernel call.
constexpr int kDocumentsPerBlock = 256;

// Ids of the m best of n documents (1 <= m <= n) in Order, as Order::select
// puts them first in the array of all n (score, id) pairs in id order.
// score_block(first, count, out) scores documents first..first+count-1 and
// score_one(i) document i, with the same bits. Each thread scans its share of
// the ids and the shares are joined in id order; should a share give up, the
// array is built and selected after all. Throws Interrupted when the scan
// was stopped.
template <class Order, class ScoreBlock, class ScoreOne>
std::vector<int32_t> exact_top(int32_t n, int dim, int64_t m, const ScoreBlock& score_block,
                               const ScoreOne& score_one) {
    using Run = kernels::RunSelection<Order>;
    const bool parallel = kernels::worth_threads(static_cast<int64_t>(n) * std::max(dim, 1));
    const int threads = parallel_threads();
    std::vector<Run> runs(static_cast<size_t>(threads));
    InterruptWatch watch;
    const int parts_used = kernels::run_shares(n, parallel, threads, [&](int part, kernels::Share share) {
        Run& run = runs[part];
        run.start(m, kernels::run_capacity(m, share.end - share.begin));
        float scores[kDocumentsPerBlock];
        for (int64_t first = share.begin; first < share.end; first += kDocumentsPerBlock) {
            if (watch.stop_requested()) break;
            const int count = static_cast<int>(std::min<int64_t>(kDocumentsPerBlock, share.end - first));
            score_block(first, count, scores);
            for (int i = 0; i < count; ++i)
                if (Order::may_be_better(scores[i], run.threshold()))
                    run.offer({scores[i], static_cast<int32_t>(first + i)});
        }
    });
    watch.throw_if_stopped();
    std::vector<ScoredId> pairs;
    if (!kernels::select_from_runs<Order>(parts_used, [&](int i) -> const Run& { return runs[i]; }, m, pairs)) {
        pairs.resize(static_cast<size_t>(n));
#pragma omp parallel for schedule(static) if (parallel)
        for (int32_t i = 0; i < n; ++i) pairs[i] = ScoredId{score_one(i), i};
        Order::select(pairs.data(), n, m);
    }
    std::vector<int32_t> ids(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) ids[i] = pairs[i].id;
    return ids;
}

}  // namespace

SearchResult KelvaroL2::search_exact(const Reading& /*reading*/, const float* q) const {
    SearchResult result;
    if (!built_) return result;
    const int64_t start_ns = wall_clock_ns();
    std::vector<float> scaled_query;
    q = query_in_range(q, scaled_query);
    const int32_t n = n_;
    result.k3 = n;
    result.bound_pairs = n;
    result.recall_guarantee = "exact_global";
    const int64_t m = std::min<int64_t>(std::max(cfg_.k, 0), n);
    if (m > 0) {
        // The row kernels give exact_score's bits; they choose its variant
        // once for the whole scan and keep the query's sum of squares.
        const int d = cfg_.dim;
        auto one = [&](int32_t i) { return exact_score(i, q); };
        if (cfg_.metric == Metric::L2 && scores_read_floats()) {
            auto block = [&](int64_t first, int count, float* out) {
                kernels::l2_sq_float_rows(corpus_f32_ + first * d, count, q, d, out);
            };
            result.indices = exact_top<kernels::LowerScoreFirst>(n, d, m, block, one);
        } else if (cfg_.metric == Metric::L2) {
            auto block = [&](int64_t first, int count, float* out) {
                kernels::l2_sq_bytes_rows(corpus_ + first * d, count, q, d, out);
            };
            result.indices = exact_top<kernels::LowerScoreFirst>(n, d, m, block, one);
        } else {
            const float query_sq = kernels::query_sq_of_cosine_terms(q, d);
            if (scores_read_floats()) {
                // Rows out of range are scored again, scaled, by exact_score.
                const bool scaled_rows = !corpus_row_exponents_.empty();
                auto block = [&](int64_t first, int count, float* out) {
                    kernels::cosine_rows(corpus_f32_ + first * d, count, q, d, query_sq, out);
                    if (scaled_rows)
                        for (int r = 0; r < count; ++r)
                            if (row_exponent(first + r) != 0) out[r] = exact_score(static_cast<int>(first + r), q);
                };
                result.indices = exact_top<kernels::HigherScoreFirst>(n, d, m, block, one);
            } else if (!corpus_row_squares_.empty()) {
                const float* squares = corpus_row_squares_.data();
                auto block = [&](int64_t first, int count, float* out) {
                    kernels::cosine_rows_of_squares(corpus_ + first * d, squares + first, count, q, d,
                                                    query_sq, out);
                };
                result.indices = exact_top<kernels::HigherScoreFirst>(n, d, m, block, one);
            } else {
                auto block = [&](int64_t first, int count, float* out) {
                    kernels::cosine_rows(corpus_ + first * d, count, q, d, query_sq, out);
                };
                result.indices = exact_top<kernels::HigherScoreFirst>(n, d, m, block, one);
            }
        }
    }
    result.latency_ms = milliseconds_since(start_ns);
    return result;
}

}  // namespace quorel_kelvaro
