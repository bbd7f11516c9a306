// Top-k selection fused into a scan that several threads share.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/scored_id.h"
#include "common/top_k_selection.h"

namespace quorel_kelvaro::kernels {

// The array of (score, id) pairs that the selection would sort is never
// built. It is cut into contiguous runs (one per thread, or one per probed
// list); each run is scanned in array order and keeps every pair that is
// better than the m-th best pair of the run before it (and its first m
// pairs). Joined in run order, the kept pairs give exactly the selection of
// the whole array, ties included, however the array was cut:
//
// The selection (std::partial_sort: select_top_by_score, sort_smallest)
// heapifies the first m pairs, then visits the others in array order and
// changes its state only for a pair that is better than the top of its heap,
// and that top is the m-th best of all the pairs before it. A pair that is not
// better than the m-th best of the earlier pairs of its own run is not better
// than the m-th best of all earlier pairs, so the selection passes over it
// without any change; dropping it changes no step. Every run keeps its first
// m pairs, so the first m pairs of the array are still the first m of the
// joined list, and they form the same first heap.
//
// A run keeps about m * (1 + ln(length / m)) pairs when scores come in no
// particular order, but all of them when the scores rise along the run; a run
// that would keep more than its capacity gives up (overflowed) and the caller
// selects that array the plain way.

// The engine's order: the larger score first, scores alone (select_top_by_score).
struct HigherScoreFirst {
    static bool better(const ScoredId& a, const ScoredId& b) { return score_greater(a, b); }
    static void select(ScoredId* pairs, int64_t count, int64_t m) { select_top_by_score(pairs, count, m); }
    // Lanes whose score may be better than the threshold (a NaN threshold
    // lets everything through); the exact test is offer's.
    static int may_be_better(__m256 scores, __m256 threshold) {
        return _mm256_movemask_ps(_mm256_cmp_ps(scores, threshold, _CMP_NLE_UQ));
    }
    static bool may_be_better(float score, float threshold) { return !(score <= threshold); }
    static constexpr float closed() { return std::numeric_limits<float>::infinity(); }
};

// The index's order: the smaller score first, then the smaller id (sort_smallest).
struct LowerScoreFirst {
    static bool better(const ScoredId& a, const ScoredId& b) { return score_then_id_less(a, b); }
    static void select(ScoredId* pairs, int64_t count, int64_t m) { sort_smallest(pairs, count, m); }
    static int may_be_better(__m256 scores, __m256 threshold) {
        return _mm256_movemask_ps(_mm256_cmp_ps(scores, threshold, _CMP_NGT_UQ));
    }
    static bool may_be_better(float score, float threshold) { return !(score > threshold); }
    static constexpr float closed() { return -std::numeric_limits<float>::infinity(); }
};

// Capacity of a run of length pairs: every pair when the run is short, else
// several times the count that scores in no particular order keep.
inline int64_t run_capacity(int64_t m, int64_t length) {
    if (m <= 0 || length <= 0) return 0;
    const double ratio = static_cast<double>(length) / static_cast<double>(m);
    const double expected = static_cast<double>(m) * (1.0 + std::log(std::max(ratio, 1.0)));
    return std::min<int64_t>(length, static_cast<int64_t>(4.0 * expected) + 256);
}

template <class Order>
class RunSelection {
public:
    // Starts a run that keeps pairs for a selection of m (m >= 1) and gives up
    // beyond capacity kept pairs.
    void start(int64_t m, int64_t capacity) {
        m_ = m;
        capacity_ = capacity;
        overflowed_ = false;
        threshold_ = std::numeric_limits<float>::quiet_NaN();
        heap_.clear();
        kept_.clear();
    }

    // A score that passes this for the threshold may be kept (NaN while the
    // run holds fewer than m pairs); a score that fails it is not.
    float threshold() const { return threshold_; }

    // The pairs of the run must be offered in array order; offering a pair
    // whose score fails the threshold is allowed and changes nothing.
    void offer(ScoredId pair) {
        if (overflowed_) return;
        if (static_cast<int64_t>(heap_.size()) < m_) {
            heap_.push_back(pair);
            std::push_heap(heap_.begin(), heap_.end(), Order::better);
        } else if (Order::better(pair, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), Order::better);
            heap_.back() = pair;
            std::push_heap(heap_.begin(), heap_.end(), Order::better);
        } else {
            return;
        }
        if (static_cast<int64_t>(kept_.size()) >= capacity_) {
            overflowed_ = true;
            threshold_ = Order::closed();
            std::vector<ScoredId>().swap(kept_);
            return;
        }
        kept_.push_back(pair);
        if (static_cast<int64_t>(heap_.size()) == m_) threshold_ = heap_.front().score;
    }

    bool overflowed() const { return overflowed_; }
    const std::vector<ScoredId>& kept() const { return kept_; }

private:
    int64_t m_ = 0;
    int64_t capacity_ = 0;
    bool overflowed_ = false;
    float threshold_ = 0.0f;
    std::vector<ScoredId> heap_;  // the run's best m so far, the worst on top
    std::vector<ScoredId> kept_;
};

// Joins the kept pairs of runs 0..run_count-1 (run_at(i) gives run i) in run
// order into joined and puts the selection of m there, as Order::select on
// the whole array puts it (m at most the array's length). False, with joined
// unspecified, when a run overflowed.
template <class Order, class RunAt>
bool select_from_runs(int run_count, RunAt run_at, int64_t m, std::vector<ScoredId>& joined) {
    size_t total = 0;
    for (int i = 0; i < run_count; ++i) {
        if (run_at(i).overflowed()) return false;
        total += run_at(i).kept().size();
    }
    joined.clear();
    joined.reserve(total);
    for (int i = 0; i < run_count; ++i) {
        const auto& kept = run_at(i).kept();
        joined.insert(joined.end(), kept.begin(), kept.end());
    }
    Order::select(joined.data(), static_cast<int64_t>(joined.size()), m);
    return true;
}

}  // namespace quorel_kelvaro::kernels
