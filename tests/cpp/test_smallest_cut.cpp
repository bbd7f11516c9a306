// The cuts of the staged search keep exactly the m smallest items in pair
// order (score, then item), whatever the scores: ties, both zeros, NaN and
// infinities, and samples that bracket the cut badly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/pair_order_key.h"
#include "common/scored_id.h"
#include "index/searching/smallest_cut.h"

namespace qk = quorel_kelvaro;
namespace k = quorel_kelvaro::kernels;

namespace {

// The m smallest items by brute force, ascending.
std::vector<int32_t> brute_force(const std::vector<float>& scores, int32_t m) {
    std::vector<k::ScoredId> pairs;
    for (int32_t i = 0; i < static_cast<int32_t>(scores.size()); ++i) pairs.push_back({scores[i], i});
    std::sort(pairs.begin(), pairs.end(), k::score_then_id_less);
    std::vector<int32_t> ids;
    for (int32_t j = 0; j < std::min<int32_t>(m, static_cast<int32_t>(pairs.size())); ++j)
        ids.push_back(pairs[j].id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The cut run as the search runs it: sample, every chunk, the cut, every
// chunk's kept items, then all of them.
std::vector<int32_t> cut(const std::vector<float>& scores, int32_t m, int32_t chunk) {
    const int32_t n = static_cast<int32_t>(scores.size());
    qk::SmallestCut cut(n, m, chunk);
    for (int32_t b = 0; b < cut.sample_blocks(); ++b) {
        const int32_t* items = cut.sample_block_items(b);
        float* out = cut.sample_block_scores(b);
        for (int32_t r = 0; r < cut.sample_block_size(b); ++r) out[r] = scores[items[r]];
    }
    cut.choose_bracket();
    for (int32_t c = 0; c < cut.chunks(); ++c) cut.sort_chunk(c, scores.data() + cut.first_of(c));
    auto score_of = [&](int32_t i) { return scores[i]; };
    cut.choose_cut(score_of);
    for (int32_t c = 0; c < cut.keep_chunks(); ++c) cut.keep_chunk(c, score_of);
    std::vector<int32_t> kept(static_cast<size_t>(n));
    kept.resize(static_cast<size_t>(cut.copy_kept(kept.data())));
    return kept;
}

std::vector<float> scores_of(const char* kind, int32_t n, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> few(0, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> s(static_cast<size_t>(n));
    const std::string name = kind;
    for (int32_t i = 0; i < n; ++i) {
        if (name == "normal") s[i] = normal(rng);
        if (name == "few values") s[i] = static_cast<float>(few(rng));
        if (name == "all equal") s[i] = 0.5f;
        if (name == "zeros of both signs") s[i] = few(rng) < 2 ? 0.0f : -0.0f;
        if (name == "specials") {
            const float pick[] = {nan, inf, -inf, 0.0f, -0.0f, 1e-40f, normal(rng), normal(rng)};
            s[i] = pick[rng() % 8];
        }
        // Scores rising with the item, then a block far below: a sample that
        // sees the block only in part.
        if (name == "sorted with a block") s[i] = (i / 1000) % 7 == 3 ? -1e6f + i : static_cast<float>(i);
        // The best items fall between the evenly spaced sample items, so
        // the bracket misses and the cut is found among every key.
        if (name == "hidden from the sample") s[i] = i % 16 == 1 ? -1e6f - i : static_cast<float>(i);
    }
    return s;
}

}  // namespace

TEST(SmallestCut, KeepsExactlyTheSmallestInPairOrder) {
    std::mt19937 rng(31);
    const char* kinds[] = {"normal", "few values", "all equal", "zeros of both signs", "specials",
                           "sorted with a block", "hidden from the sample"};
    for (const char* kind : kinds) {
        for (const int32_t n : {1, 7, 600, 4096, 4097, 30000}) {
            const std::vector<float> scores = scores_of(kind, n, rng);
            for (const int32_t m : {-1, 0, 1, 2, n / 20, n / 2, n - 1, n, n + 5}) {
                for (const int32_t chunk : {512, 4096}) {
                    EXPECT_EQ(cut(scores, m, chunk), brute_force(scores, std::max(m, 0)))
                        << kind << " n " << n << " m " << m << " chunk " << chunk;
                }
            }
        }
    }
}

TEST(SmallestCut, RadixSelectionAndSortAgreeWithTheStandardOnes) {
    // Each selection starts from a fresh copy: the selection overwrites its keys.
    std::mt19937_64 rng(7);
    for (const size_t count : {1, 2, 63, 64, 65, 300, 5000}) {
        for (const int spread : {0, 1, 8, 64}) {
            // Keys that agree in their high bytes, or in all but a few bits,
            // or in all of them. A shift by 64 would be undefined, so spread 0
            // keeps no random bits at all.
            std::vector<uint64_t> keys(count);
            for (auto& key : keys) {
                const uint64_t random = rng();
                if (spread == 64) key = random;
                else if (spread == 0) key = 0x1234567800000000ull;
                else key = 0x1234567800000000ull | (random >> (64 - spread));
            }
            std::vector<uint64_t> sorted = keys;
            std::sort(sorted.begin(), sorted.end());
            for (const size_t rank : {size_t{0}, count / 3, count - 1}) {
                std::vector<uint64_t> scratch = keys;
                EXPECT_EQ(qk::key_of_rank(scratch.data(), scratch.size(), rank), sorted[rank])
                    << count << " " << spread << " " << rank;
            }
            std::vector<std::pair<uint64_t, int>> entries;
            for (size_t i = 0; i < count; ++i) entries.push_back({keys[i], static_cast<int>(i)});
            qk::sort_by_key(entries);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(entries[i].first, sorted[i]);
                EXPECT_EQ(keys[entries[i].second], entries[i].first);
            }
        }
    }
}

TEST(SmallestCut, OrderKeysFollowThePairOrder) {
    // Pair order: smaller score first, both zeros alike, NaN last, then id.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float scores[] = {-inf, -1e30f, -1.0f, -1e-40f, -0.0f, 0.0f, 1e-40f, 1.0f, 1e30f, inf, nan, -nan};
    for (const float a : scores)
        for (const float b : scores)
            for (const int32_t ia : {0, 5})
                for (const int32_t ib : {0, 5, 70000}) {
                    const k::ScoredId x{a, ia}, y{b, ib};
                    EXPECT_EQ(k::pair_order_key(a, ia) < k::pair_order_key(b, ib), k::score_then_id_less(x, y))
                        << a << " " << ia << " " << b << " " << ib;
                }
    // Eight at once, as the cuts read them.
    alignas(32) uint32_t bits[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits),
                       k::monotone_score_bits8(_mm256_setr_ps(-inf, -1.0f, -0.0f, 0.0f, 1e-40f, inf, nan, -nan)));
    const float eight[] = {-inf, -1.0f, -0.0f, 0.0f, 1e-40f, inf, nan, -nan};
    for (int d = 0; d < 8; ++d) EXPECT_EQ(bits[d], k::monotone_score_bits(eight[d])) << d;
}
