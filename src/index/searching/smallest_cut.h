// The cuts of a staged search: the m smallest of n scored items in the pair
// order (score, then id; kernels::pair_order_key), decided chunk by chunk as
// the scores are computed.
//
// Items are numbered in ascending order of their ids and are distinct, so
// the m smallest form one set, returned in ascending order. A sampled
// bracket of keys lets each chunk keep the items below it and list those
// inside it, among which the cut is found; a bracket that misses only costs
// a second look at every key (docs/smallest_cut.md, steps 1 to 6). The
// chunks are fixed by n and every item is decided by its own key (step 7),
// so the result depends neither on the number of threads nor on
// which thread takes which chunk.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "common/left_pack.h"
#include "common/pair_order_key.h"
#include "index/searching/document_chunks.h"

namespace quorel_kelvaro {

// The key of rank `rank` (0-based) among count keys, which it overwrites.
// Radix selection on the highest eight bits in which the keys differ, then
// again on the keys left, so no comparison of keys is there to be
// mispredicted; the last few keys are left to nth_element.
inline uint64_t key_of_rank(uint64_t* keys, size_t count, size_t rank) {
    while (count > 64) {
        uint64_t differ = 0;
        for (size_t i = 0; i < count; ++i) differ |= keys[i] ^ keys[0];
        if (differ == 0) return keys[0];
        const int shift = std::max(0, 63 - __builtin_clzll(differ) - 7);
        size_t counts[256] = {0};
        for (size_t i = 0; i < count; ++i) ++counts[(keys[i] >> shift) & 0xFF];
        size_t below = 0;
        uint64_t bucket = 0;
        while (below + counts[bucket] <= rank) below += counts[bucket++];
        // The bucket's keys to the front (each written before it is judged:
        // the write never passes the key being read).
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t key = keys[i];
            keys[kept] = key;
            kept += ((key >> shift) & 0xFF) == bucket ? 1 : 0;
        }
        count = kept;
        rank -= below;
    }
    std::nth_element(keys, keys + rank, keys + count);
    return keys[rank];
}

// Sorts (key, value) entries by key, ascending: radix sort a byte at a time
// from the lowest, passing over the bytes in which all keys agree.
template <typename Value>
void sort_by_key(std::vector<std::pair<uint64_t, Value>>& entries) {
    if (entries.size() < 2) return;
    uint64_t differ = 0;
    for (const auto& entry : entries) differ |= entry.first ^ entries[0].first;
    std::vector<std::pair<uint64_t, Value>> other(entries.size());
    for (int shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xFF) == 0) continue;
        size_t starts[256] = {0};
        for (const auto& entry : entries) ++starts[(entry.first >> shift) & 0xFF];
        size_t at = 0;
        for (size_t& start : starts) {
            const size_t size = start;
            start = at;
            at += size;
        }
        for (const auto& entry : entries) other[starts[(entry.first >> shift) & 0xFF]++] = entry;
        entries.swap(other);
    }
}


class SmallestCut {
public:
    // Sample items per unit of sampling work.
    static constexpr int32_t kSampleBlock = 256;

    SmallestCut() = default;
    // The m smallest of n, decided in chunks of `chunk` items (at most
    // kDocumentChunk); m <= 0 keeps nothing and m >= n keeps all. below and
    // candidates: room for n ids and n keys that the cut may use, or null
    // for its own.
    SmallestCut(int32_t n, int32_t m, int32_t chunk, int32_t* below = nullptr,
                uint64_t* candidates = nullptr)
        : n_(std::max(n, 0)), m_(m), chunk_(chunk) {
        cuts_ = m_ > 0 && m_ < n_;
        if (!cuts_) return;
        if (below == nullptr) {
            own_below_ids_.reset(new int32_t[static_cast<size_t>(n_)]);
            below = own_below_ids_.get();
        }
        if (candidates == nullptr) {
            own_candidate_keys_.reset(new uint64_t[static_cast<size_t>(n_)]);
            candidates = own_candidate_keys_.get();
        }
        below_ids_ = below;
        candidate_keys_ = candidates;
        below_counts_.assign(static_cast<size_t>(chunks()), 0);
        inside_counts_.assign(static_cast<size_t>(chunks()), 0);
        kept_counts_.assign(static_cast<size_t>(chunks()), 0);
        if (n_ <= chunk_) return;  // one chunk: every item is a candidate
        // Evenly spaced items, about one in sixteen, at most 4096.
        const int32_t sample = std::min<int32_t>(4096, std::max<int32_t>(256, n_ / 16));
        positions_.resize(static_cast<size_t>(sample));
        for (int32_t j = 0; j < sample; ++j)
            positions_[j] = static_cast<int32_t>(static_cast<int64_t>(j) * n_ / sample);
        sampled_scores_.resize(static_cast<size_t>(sample));
    }

    int32_t chunks() const { return chunk_count(n_, chunk_); }
    int32_t first_of(int32_t c) const { return c * chunk_; }
    int32_t size_of(int32_t c) const { return chunk_size(n_, c, chunk_); }

    // The sample, in blocks: its items and where their scores go.
    int32_t sample_blocks() const {
        return static_cast<int32_t>((positions_.size() + kSampleBlock - 1) / kSampleBlock);
    }
    int32_t sample_block_size(int32_t b) const {
        return std::min<int32_t>(kSampleBlock, static_cast<int32_t>(positions_.size()) - b * kSampleBlock);
    }
    const int32_t* sample_block_items(int32_t b) const { return positions_.data() + b * kSampleBlock; }
    float* sample_block_scores(int32_t b) { return sampled_scores_.data() + b * kSampleBlock; }

    // The bracket from the sample's scores (once every block is scored;
    // docs/smallest_cut.md, step 2).
    void choose_bracket() {
        const int32_t sample = static_cast<int32_t>(positions_.size());
        if (sample == 0) return;
        std::vector<uint64_t> keys(static_cast<size_t>(sample));
        for (int32_t j = 0; j < sample; ++j)
            keys[j] = kernels::pair_order_key(sampled_scores_[j], positions_[j]);
        // The m-th smallest has sample rank about m * sample / n; four
        // standard deviations of that rank either side, and a few more.
        const double share = static_cast<double>(m_) / n_;
        const double centre = share * sample;
        const double spread = 4.0 * std::sqrt(sample * share * (1.0 - share)) + 8.0;
        const int64_t low_rank = static_cast<int64_t>(std::floor(centre - spread));
        const int64_t high_rank = static_cast<int64_t>(std::ceil(centre + spread));
        if (low_rank >= 0) {
            std::vector<uint64_t> scratch = keys;
            low_ = key_of_rank(scratch.data(), scratch.size(), static_cast<size_t>(low_rank));
        }
        if (high_rank < sample)
            high_ = key_of_rank(keys.data(), keys.size(), static_cast<size_t>(high_rank));
    }

    // Sorts the items of chunk c, with their scores, against the bracket:
    // the items below it and the keys inside it go to the chunk's slices
    // (step 3).
    void sort_chunk(int32_t c, const float* scores) {
        if (!cuts_) return;
        const int32_t first = first_of(c), count = size_of(c);
        int32_t* below = below_ids_ + first;
        uint64_t* inside = candidate_keys_ + first;
        int32_t taken = 0, candidates = 0;
        auto place = [&](int32_t r) {
            const uint64_t key = kernels::pair_order_key(scores[r], first + r);
            if (key < low_)
                below[taken++] = first + r;
            else if (key <= high_)
                inside[candidates++] = key;
        };
        // Eight scores at once by their monotone bits alone: those below the
        // bits of low lie below the bracket and those above the bits of high
        // above it, whatever their items; those strictly between lie inside.
        // Only a score with the very bits of low or high needs its item.
        const __m256i sign = _mm256_set1_epi32(INT32_MIN);
        const uint32_t low_bits = static_cast<uint32_t>(low_ >> 32);
        const uint32_t high_bits = static_cast<uint32_t>(high_ >> 32);
        const __m256i low_signed = _mm256_set1_epi32(static_cast<int32_t>(low_bits ^ 0x80000000u));
        const __m256i high_signed = _mm256_set1_epi32(static_cast<int32_t>(high_bits ^ 0x80000000u));
        const __m256i low_equal = _mm256_set1_epi32(static_cast<int32_t>(low_bits));
        const __m256i high_equal = _mm256_set1_epi32(static_cast<int32_t>(high_bits));
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        int32_t r = 0;
        for (; r + 8 <= count; r += 8) {
            const __m256i bits = kernels::monotone_score_bits8(_mm256_loadu_ps(scores + r));
            const __m256i order = _mm256_xor_si256(bits, sign);
            auto mask_of = [](__m256i m) {
                return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
            };
            const unsigned under = mask_of(_mm256_cmpgt_epi32(low_signed, order));
            const unsigned over = mask_of(_mm256_cmpgt_epi32(order, high_signed));
            const unsigned edge = mask_of(_mm256_or_si256(_mm256_cmpeq_epi32(bits, low_equal),
                                                          _mm256_cmpeq_epi32(bits, high_equal)));
            if ((over | under) == 0xFFu && edge == 0) {
                // Left-pack the items below: at most eight written, never
                // past r + 8 <= count.
                const __m256i order_of_lanes = _mm256_cvtepu8_epi32(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kernels::kLeftPack.order[under])));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + taken),
                                    _mm256_add_epi32(_mm256_permutevar8x32_epi32(lanes, order_of_lanes),
                                                     _mm256_set1_epi32(first + r)));
                taken += __builtin_popcount(under);
                continue;
            }
            for (unsigned rest = ~over & 0xFFu; rest != 0; rest &= rest - 1) place(r + __builtin_ctz(rest));
        }
        for (; r < count; ++r) place(r);
        below_counts_[c] = taken;
        inside_counts_[c] = candidates;
    }

    // Once every chunk is sorted: the key of the m-th smallest item, from
    // the candidates, or from every key when the bracket missed (score_of(i)
    // gives item i's score again; steps 4 and 5).
    template <typename ScoreOf>
    void choose_cut(const ScoreOf& score_of) {
        if (!cuts_) return;
        const int64_t below_total = std::accumulate(below_counts_.begin(), below_counts_.end(), int64_t{0});
        const int64_t inside_total = std::accumulate(inside_counts_.begin(), inside_counts_.end(), int64_t{0});
        missed_ = below_total >= m_ || below_total + inside_total < m_;
        if (missed_) {
            std::vector<uint64_t> keys(static_cast<size_t>(n_));
            for (int32_t i = 0; i < n_; ++i) keys[i] = kernels::pair_order_key(score_of(i), i);
            cut_ = key_of_rank(keys.data(), keys.size(), static_cast<size_t>(m_ - 1));
            return;
        }
        std::vector<uint64_t> candidate_keys;
        candidate_keys.reserve(static_cast<size_t>(inside_total));
        for (int32_t c = 0; c < chunks(); ++c)
            candidate_keys.insert(candidate_keys.end(), candidate_keys_ + first_of(c),
                                  candidate_keys_ + first_of(c) + inside_counts_[c]);
        cut_ = key_of_rank(candidate_keys.data(), candidate_keys.size(),
                           static_cast<size_t>(m_ - below_total - 1));
    }

    // Chunks to keep from, once the cut is chosen (none when nothing is cut).
    int32_t keep_chunks() const { return cuts_ ? chunks() : 0; }

    // The kept items of chunk c in ascending order, to the front of its
    // slice: the items below and the candidates up to the cut marked in a
    // bitmap of the chunk, then read out (step 6).
    template <typename ScoreOf>
    void keep_chunk(int32_t c, const ScoreOf& score_of) {
        const int32_t first = first_of(c), count = size_of(c);
        const int32_t words = (count - 1) / 64 + 1;
        uint64_t marks[kDocumentChunk / 64] = {};
        auto mark = [&](int32_t item, bool kept) {
            marks[(item - first) / 64] |= static_cast<uint64_t>(kept) << ((item - first) % 64);
        };
        if (missed_) {
            for (int32_t i = first; i < first + count; ++i)
                mark(i, kernels::pair_order_key(score_of(i), i) <= cut_);
        } else {
            const int32_t* below = below_ids_ + first;
            for (int32_t b = 0; b < below_counts_[c]; ++b) mark(below[b], true);
            const uint64_t* inside = candidate_keys_ + first;
            for (int32_t t = 0; t < inside_counts_[c]; ++t)
                mark(static_cast<int32_t>(inside[t] & 0xFFFFFFFFu), inside[t] <= cut_);
        }
        int32_t* to = below_ids_ + first;
        for (int32_t w = 0; w < words; ++w)
            for (uint64_t word = marks[w]; word != 0; word &= word - 1)
                *to++ = first + w * 64 + __builtin_ctzll(word);
        kept_counts_[c] = static_cast<int32_t>(to - (below_ids_ + first));
    }

    // The kept items in ascending order into out, once every chunk is kept:
    // m of them, or all n when m >= n, or none when m <= 0. Returns how many.
    int32_t copy_kept(int32_t* out) const {
        if (m_ <= 0) return 0;
        if (!cuts_) {
            std::iota(out, out + n_, 0);
            return n_;
        }
        for (int32_t c = 0; c < chunks(); ++c)
            out = std::copy_n(below_ids_ + first_of(c), kept_counts_[c], out);
        return m_;
    }

private:
    int32_t n_ = 0;
    int32_t m_ = 0;
    int32_t chunk_ = kDocumentChunk;
    bool cuts_ = false;  // 0 < m < n
    std::vector<int32_t> positions_;
    std::vector<float> sampled_scores_;
    uint64_t low_ = 0;
    uint64_t high_ = ~uint64_t{0};
    // Per chunk, from the front of its slice: the ids of the items below the
    // bracket (then of the kept items) and the keys of the candidates.
    int32_t* below_ids_ = nullptr;
    uint64_t* candidate_keys_ = nullptr;
    std::unique_ptr<int32_t[]> own_below_ids_;
    std::unique_ptr<uint64_t[]> own_candidate_keys_;
    // Per chunk: how many items lie below the bracket, how many candidates
    // inside it, and how many items are kept.
    std::vector<int32_t> below_counts_, inside_counts_, kept_counts_;
    bool missed_ = false;
    uint64_t cut_ = 0;
};

}  // namespace quorel_kelvaro
