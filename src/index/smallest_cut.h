// The cuts of a staged search: the m smallest of n scored items in the pair
// order (score, then id; kernels::pair_order_key), decided chunk by chunk as
// the scores are computed.
//
// Ids are distinct, so the m smallest form one set whatever the method, and
// the items come back in ascending order of their index. A sample of the
// keys gives a bracket [low, high] expected to hold the m-th smallest key;
// each chunk lists its items below the bracket (all of them kept) and inside
// it (the candidates); the m-th smallest key overall is then found among the
// candidates alone. When the bracket misses (an unlucky sample) every key is
// gathered again and the cut found among all of them, so the sample only
// decides the speed. The chunks are fixed by n, and every item is decided by
// its own key, so the result depends neither on the number of threads nor on
// which thread takes which chunk.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "common/kernels.h"

namespace quorel_kelvaro {

// Items per chunk: the unit of work of the cuts, the stage scans and the
// exclusion pass.
constexpr int32_t kCutChunk = 4096;

inline int32_t chunk_count(int32_t n) { return n <= 0 ? 0 : (n - 1) / kCutChunk + 1; }
inline int32_t chunk_size(int32_t n, int32_t c) { return std::min(kCutChunk, n - c * kCutChunk); }

class SmallestCut {
public:
    // Sample items per unit of sampling work.
    static constexpr int32_t kSampleBlock = 256;

    SmallestCut() = default;
    // The m smallest of n; m <= 0 keeps nothing and m >= n keeps all.
    SmallestCut(int32_t n, int32_t m) : n_(std::max(n, 0)), m_(m) {
        cuts_ = m_ > 0 && m_ < n_;
        if (!cuts_) return;
        slots_.reset(new int32_t[static_cast<size_t>(n_)]);
        below_.assign(static_cast<size_t>(chunk_count(n_)), 0);
        inside_.assign(static_cast<size_t>(chunk_count(n_)), 0);
        if (n_ <= kCutChunk) return;  // one chunk: every item is a candidate
        // Evenly spaced items, about one in sixteen, at most 4096.
        const int32_t sample = std::min<int32_t>(4096, std::max<int32_t>(256, n_ / 16));
        positions_.resize(static_cast<size_t>(sample));
        for (int32_t j = 0; j < sample; ++j)
            positions_[j] = static_cast<int32_t>(static_cast<int64_t>(j) * n_ / sample);
        sampled_scores_.resize(static_cast<size_t>(sample));
    }

    int32_t chunks() const { return chunk_count(n_); }
    int32_t first_of(int32_t c) const { return c * kCutChunk; }
    int32_t size_of(int32_t c) const { return chunk_size(n_, c); }

    // The sample, in blocks: its items and where their scores go.
    int32_t sample_blocks() const {
        return static_cast<int32_t>((positions_.size() + kSampleBlock - 1) / kSampleBlock);
    }
    int32_t sample_block_size(int32_t b) const {
        return std::min<int32_t>(kSampleBlock, static_cast<int32_t>(positions_.size()) - b * kSampleBlock);
    }
    const int32_t* sample_block_items(int32_t b) const { return positions_.data() + b * kSampleBlock; }
    float* sample_block_scores(int32_t b) { return sampled_scores_.data() + b * kSampleBlock; }

    // The bracket from the sample's scores (once every block is scored).
    template <typename IdOf>
    void choose_bracket(const IdOf& id_of) {
        const int32_t sample = static_cast<int32_t>(positions_.size());
        if (sample == 0) return;
        std::vector<uint64_t> keys(static_cast<size_t>(sample));
        for (int32_t j = 0; j < sample; ++j)
            keys[j] = kernels::pair_order_key(sampled_scores_[j], id_of(positions_[j]));
        // The m-th smallest has sample rank about m * sample / n; four
        // standard deviations of that rank either side, and a few more.
        const double share = static_cast<double>(m_) / n_;
        const double centre = share * sample;
        const double spread = 4.0 * std::sqrt(sample * share * (1.0 - share)) + 8.0;
        const int64_t low_rank = static_cast<int64_t>(std::floor(centre - spread));
        const int64_t high_rank = static_cast<int64_t>(std::ceil(centre + spread));
        size_t from = 0;
        if (low_rank >= 0) {
            low_ = key_of_rank(keys, 0, static_cast<size_t>(low_rank));
            from = static_cast<size_t>(low_rank) + 1;
        }
        if (high_rank < sample) high_ = key_of_rank(keys, from, static_cast<size_t>(high_rank));
    }

    // Sorts the items of chunk c, with their scores, against the bracket.
    template <typename IdOf>
    void sort_chunk(int32_t c, const float* scores, const IdOf& id_of) {
        if (!cuts_) return;
        const int32_t first = first_of(c), count = size_of(c);
        int32_t* slot = slots_.get() + first;
        int32_t taken = 0, candidates = 0;
        auto place = [&](int32_t r) {
            const uint64_t key = kernels::pair_order_key(scores[r], id_of(first + r));
            if (key < low_)
                slot[taken++] = first + r;
            else if (key <= high_)
                slot[count - 1 - candidates++] = first + r;
        };
        // A score whose monotone bits exceed those of high lies above the
        // bracket whatever its id; eight such scores are passed over at once.
        const __m256i high_bits =
            _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(high_ >> 32) ^ 0x80000000u));
        const __m256i sign = _mm256_set1_epi32(INT32_MIN);
        int32_t r = 0;
        for (; r + 8 <= count; r += 8) {
            const __m256i bits = kernels::monotone_score_bits8(_mm256_loadu_ps(scores + r));
            const __m256i above = _mm256_cmpgt_epi32(_mm256_xor_si256(bits, sign), high_bits);
            for (unsigned lanes = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above))) & 0xFFu;
                 lanes != 0; lanes &= lanes - 1)
                place(r + __builtin_ctz(lanes));
        }
        for (; r < count; ++r) place(r);
        below_[c] = taken;
        inside_[c] = candidates;
    }

    // The kept items in ascending order, once every chunk is sorted;
    // score_of(i) gives item i's score again.
    template <typename ScoreOf, typename IdOf>
    std::vector<int32_t> kept(const ScoreOf& score_of, const IdOf& id_of) const {
        std::vector<int32_t> out;
        if (m_ <= 0) return out;
        if (!cuts_) {
            out.resize(static_cast<size_t>(n_));
            std::iota(out.begin(), out.end(), 0);
            return out;
        }
        auto key_of = [&](int32_t i) { return kernels::pair_order_key(score_of(i), id_of(i)); };
        out.reserve(static_cast<size_t>(m_));
        const int64_t below_total = std::accumulate(below_.begin(), below_.end(), int64_t{0});
        const int64_t inside_total = std::accumulate(inside_.begin(), inside_.end(), int64_t{0});
        if (below_total >= m_ || below_total + inside_total < m_) {
            // The bracket missed: the cut among every key.
            std::vector<uint64_t> keys(static_cast<size_t>(n_));
            for (int32_t i = 0; i < n_; ++i) keys[i] = key_of(i);
            const uint64_t cut = key_of_rank(keys, 0, static_cast<size_t>(m_ - 1));
            for (int32_t i = 0; i < n_; ++i)
                if (key_of(i) <= cut) out.push_back(i);
            return out;
        }
        std::vector<uint64_t> candidate_keys;
        candidate_keys.reserve(static_cast<size_t>(inside_total));
        for (int32_t c = 0; c < chunks(); ++c) {
            const int32_t* back = slots_.get() + first_of(c) + size_of(c) - 1;
            for (int32_t t = 0; t < inside_[c]; ++t) candidate_keys.push_back(key_of(back[-t]));
        }
        const uint64_t cut =
            key_of_rank(candidate_keys, 0, static_cast<size_t>(m_ - below_total - 1));
        // Per chunk, the items below (ascending from the front) merged with
        // the candidates up to the cut (ascending from the back).
        for (int32_t c = 0; c < chunks(); ++c) {
            const int32_t* front = slots_.get() + first_of(c);
            const int32_t* back = front + size_of(c) - 1;
            int32_t t = 0;
            for (int32_t b = 0; b < below_[c]; ++b) {
                for (; t < inside_[c] && back[-t] < front[b]; ++t)
                    if (key_of(back[-t]) <= cut) out.push_back(back[-t]);
                out.push_back(front[b]);
            }
            for (; t < inside_[c]; ++t)
                if (key_of(back[-t]) <= cut) out.push_back(back[-t]);
        }
        return out;
    }

private:
    // The key of rank `rank` (0-based) of keys[from, end), rearranging them.
    static uint64_t key_of_rank(std::vector<uint64_t>& keys, size_t from, size_t rank) {
        std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(from),
                         keys.begin() + static_cast<std::ptrdiff_t>(rank), keys.end());
        return keys[rank];
    }

    int32_t n_ = 0;
    int32_t m_ = 0;
    bool cuts_ = false;  // 0 < m < n
    std::vector<int32_t> positions_;
    std::vector<float> sampled_scores_;
    uint64_t low_ = 0;
    uint64_t high_ = ~uint64_t{0};
    // Per chunk, the items below the bracket from the front of its slice,
    // the candidates from the back.
    std::unique_ptr<int32_t[]> slots_;
    std::vector<int32_t> below_, inside_;
};

}  // namespace quorel_kelvaro
