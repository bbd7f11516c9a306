// A (score, id) pair and the two orders on pairs: the index's (smaller score,
// then smaller id), its order for similarities (larger score, then smaller
// id) and the engine's (larger score, scores alone). NaN scores rank worst in
// every order, so that a NaN from bad input can never break the ordering that
// the standard algorithms rely on.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorel_kelvaro::kernels {

struct ScoredId {
    float score;
    int32_t id;
};

// Pair order of the index: smaller score first, then smaller id.
inline bool score_then_id_less(const ScoredId& a, const ScoredId& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.id < b.id;
}

// Engine order: larger score first, scores alone (equal scores unordered).
inline bool score_greater(const ScoredId& a, const ScoredId& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
}

// Pair order of the index for similarities: larger score first, then smaller
// id. A total order like score_then_id_less, so the best m of a set do not
// depend on the order in which the set is offered.
inline bool score_greater_then_id_less(const ScoredId& a, const ScoredId& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

}  // namespace quorel_kelvaro::kernels
