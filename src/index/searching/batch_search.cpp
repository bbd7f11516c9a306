// The batch of staged searches. Each query goes through the stages of
// search, with the same bounds, cuts and re-rank, so its row holds the ids
// that search returns; only the order of the work changes. The queries go
// in blocks: the stage-1 bounds of a block are formed for each block of
// documents against all of its queries (every document's projection read
// once per block of queries), the stage-2 bounds of the block's survivors
// range of documents by range of documents, and the rest query by query.
// Nothing of the exclusion pass runs: the batch returns only ids.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

#include <omp.h>

#include "common/interruption.h"
#include "common/thread_count.h"
#include "common/thread_share.h"
#include "common/stage_bound_tiles.h"
#include "index/kelvaro_l2.h"
#include "index/searching/document_chunks.h"
#include "index/searching/phased_run.h"
#include "index/searching/smallest_cut.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

// Queries of a block at most, and the room their stage-1 cuts may take (one
// id and one key a document per query): a corpus too large for that takes
// smaller blocks.
constexpr int kBlockQueries = 128;
constexpr int64_t kCutRoomBytes = int64_t{512} << 20;
// Documents per chunk of the stage-1 cuts, as in search: the keys of a chunk
// for all the queries of a block (2 MiB) are cut while the shared cache
// still holds them.
constexpr int32_t kCutChunk = 4096;
// Units of the stage-1 scan per thread at least: with one unit a chunk, a
// corpus of a few dozen chunks leaves most threads idle for the phase's last
// round. The block's queries then go in parts, each unit one chunk for the
// queries of one part (multiples of four, the tile kernel's query tile).
constexpr int kScanUnitsPerThread = 8;
constexpr int kMostScanParts = 4;
// Stage-1 survivors per unit of the stage-2 cut, as in search.
constexpr int32_t kStageTwoChunk = 512;
// Documents per range of the stage-2 pass: the rows of a range that some
// query of the block keeps are read from memory once for all of them.
constexpr int32_t kStageTwoRange = 512;

template <typename T>
int32_t length_of(const std::vector<T>& v) {
    return static_cast<int32_t>(v.size());
}

}  // namespace

class BatchSearch {
public:
    BatchSearch(const KelvaroL2& index, const float* queries, int nq, int k)
        : index_(index), cfg_(index.cfg_), queries_(queries), nq_(nq), k_(k), n_(index.n_),
          k1_(index.stage1_keep()), has_stage2_(cfg_.stage2_dim >= 1),
          cuts_stage1_(k1_ > 0 && k1_ < n_),
          exact_(cfg_.postfilter || cfg_.audit_exhaustive),
          early_(cfg_.early_exit && !cfg_.audit_exhaustive),
          modulate_(has_stage2_ && cfg_.modulation && (early_ || !exact_)),
          spread_(modulate_ ? std::max(index.stage1_facts().mean_residual, 1e-9f) : 0.0f) {
        const int64_t per_query = cuts_stage1_ ? static_cast<int64_t>(n_) * (sizeof(int32_t) + sizeof(uint64_t)) : 1;
        block_ = static_cast<int>(std::clamp<int64_t>(kCutRoomBytes / per_query, 1, kBlockQueries));
        block_ = std::min(block_, nq_);
        slots_.resize(static_cast<size_t>(block_));
        if (cuts_stage1_)
            for (Slot& slot : slots_) {
                slot.below.reset(new int32_t[static_cast<size_t>(n_)]);
                slot.candidates.reset(new uint64_t[static_cast<size_t>(n_)]);
            }
        scratch_.resize(static_cast<size_t>(parallel_threads()));
    }

    // nq rows of k ids, padded with -1; throws Interrupted when stopped.
    // Each block of queries runs as the phases of one parallel region
    // (phased_run.h): threads that the machine keeps waiting hold up no
    // phase they have not started.
    std::vector<int32_t> run() {
        std::vector<int32_t> ids(static_cast<size_t>(nq_) * static_cast<size_t>(k_), 0);
        InterruptWatch watch;
        auto stopped = [&] { return watch.stop_requested(); };
        for (int first = 0; first < nq_ && !stopped(); first += block_) {
            const int count = std::min(block_, nq_ - first);
            const Phase phases[] = {
                {"prepare the queries", [&] { return count; },
                 [&](int s) { prepare_query(first, s); }, [&] { gather_query_block(count); }},
                {"sample the stage-1 keys",
                 [&] { return cuts_stage1_ ? slots_[0].cut1.sample_blocks() : 0; },
                 [&](int b) { sample_block(b, count); }, nullptr},
                {"choose the stage-1 brackets", [&] { return cuts_stage1_ ? count : 0; },
                 [&](int s) { slots_[s].cut1.choose_bracket(); }, nullptr},
                {"scan stage 1", [&] { return cuts_stage1_ ? chunk_count(n_, kCutChunk) * scan_parts_ : 0; },
                 [&](int u) {
                     if (!stopped()) scan_chunk(u / scan_parts_, u % scan_parts_, count);
                 },
                 nullptr},
                {"keep the stage-1 survivors", [&] { return count; },
                 [&](int s) {
                     if (!stopped()) keep_survivors(s);
                 },
                 nullptr},
                {"scan stage 2 range by range", [&] { return has_stage2_ ? chunk_count(n_, kStageTwoRange) : 0; },
                 [&](int r) {
                     if (!stopped()) scan_range(r, count);
                 },
                 nullptr},
                {"answer the queries", [&] { return count; },
                 [&](int s) {
                     if (!stopped()) answer_query(first, s, ids);
                 },
                 nullptr},
            };
            const int64_t work = static_cast<int64_t>(std::max(n_, 1)) * count * std::max(cfg_.stage1_dim, 1);
            const int threads = kernels::worth_threads(work) ? parallel_threads() : 1;
            scan_parts_ = scan_parts(threads, count);
            run_phases(phases, static_cast<int>(std::size(phases)), threads);
        }
        watch.throw_if_stopped();
        return ids;
    }

private:
    using StageQuery = KelvaroL2::StageQuery;

    // One query of the block: the query as the scores read it, its stage
    // values, its stage-1 cut with the room it uses, its survivors (ascending
    // ids) and their stage-2 keys.
    struct Slot {
        std::vector<float> scaled;
        const float* q = nullptr;
        StageQuery stage;
        kernels::StageBoundTerms terms1, terms2;
        SmallestCut cut1;
        std::unique_ptr<int32_t[]> below;
        std::unique_ptr<uint64_t[]> candidates;
        std::vector<int32_t> survivors;
        std::vector<float> keys2;
    };

    // Working storage of one thread, kept over the blocks: the values of a
    // block of documents as the tile kernel reads them with their residual
    // and effective norms (zero past the block's documents), the keys of a
    // chunk for every query of a block, every stage-1 key of one query (for
    // a bracket that missed), and the stage-1 bounds by id that the early
    // exit reads (only the pool's entries are written, and only those read).
    struct Scratch {
        std::vector<float> values, e, vn, keys, all_keys;
        std::unique_ptr<float[]> ub;
    };

    // The storage of the calling thread: its number in the team of the
    // phases, or 0 when they run on the calling thread alone.
    Scratch& scratch() {
        const int thread = omp_get_level() > outer_level_ ? omp_get_thread_num() : 0;
        return scratch_[static_cast<size_t>(thread)];
    }

    Scratch& document_scratch() {
        Scratch& mine = scratch();
        if (mine.values.empty()) {
            mine.values.resize(static_cast<size_t>(kernels::kStageBlockDocuments) * std::max(cfg_.stage1_dim, 1));
            mine.e.resize(kernels::kStageBlockDocuments);
            mine.vn.resize(kernels::kStageBlockDocuments);
        }
        return mine;
    }

    // The stage values of the block's query s and its stage-1 cut.
    void prepare_query(int first, int s) {
        Slot& slot = slots_[s];
        slot.q = index_.query_in_range(queries_ + static_cast<std::ptrdiff_t>(first + s) * cfg_.dim, slot.scaled);
        slot.stage = index_.prepare_stage_query(slot.q, {});
        const StageQuery& stage = slot.stage;
        slot.terms1 = index_.stage_terms(1, stage.pq1.data(), stage.qr1, stage.qm1);
        if (has_stage2_) slot.terms2 = index_.stage_terms(2, stage.pq2.data(), stage.qr2, stage.qm2);
        slot.cut1 = SmallestCut(n_, k1_, kCutChunk, slot.below.get(), slot.candidates.get());
    }

    // The block's queries as the stage-1 tile kernel reads them.
    void gather_query_block(int count) {
        if (!cuts_stage1_) return;
        const int s1 = cfg_.stage1_dim;
        projections_.resize(static_cast<size_t>(count) * s1);
        query_residuals_.resize(count);
        query_margins_.resize(count);
        query_squared_norms_.resize(count);
        for (int s = 0; s < count; ++s) {
            std::copy_n(slots_[s].stage.pq1.data(), s1, projections_.data() + static_cast<std::ptrdiff_t>(s) * s1);
            query_residuals_[s] = slots_[s].terms1.qr;
            query_margins_[s] = slots_[s].terms1.qm;
            query_squared_norms_[s] = slots_[s].stage.qn2;
        }
        query_block_ = kernels::StageQueryBlock{projections_.data(), query_residuals_.data(), query_margins_.data(),
                                                query_squared_norms_.data(), count};
        form_ = kernels::StageKeyForm{s1, index_.bounds_read_codes(), cfg_.metric == Metric::L2,
                                      slots_[0].terms1.margin};
    }

    // The stage-1 keys of count documents (at most kStageBlockDocuments;
    // ids[r], or first + r when ids is null) for every query of `queries`:
    // keys[s * stride + r] for its query s.
    void stage1_keys(const int32_t* ids, int64_t first, int count, Scratch& mine,
                     const kernels::StageQueryBlock& queries, float* keys, int64_t stride) const {
        const int s1 = cfg_.stage1_dim;
        if (form_.codes)
            kernels::transpose_stage_codes(index_.pr1_q8_, index_.scale1_, s1, ids, first, count, mine.values.data());
        else
            kernels::transpose_stage_floats(index_.pr1_f_, s1, ids, first, count, mine.values.data());
        std::fill(mine.e.begin(), mine.e.end(), 0.0f);
        std::fill(mine.vn.begin(), mine.vn.end(), 0.0f);
        for (int r = 0; r < count; ++r) {
            const int64_t id = ids != nullptr ? ids[r] : first + r;
            mine.e[r] = index_.e1_[id];
            mine.vn[r] = index_.vn_eff_[id];
        }
        const kernels::StageDocumentBlock documents{mine.values.data(), mine.e.data(), mine.vn.data(), count};
        kernels::stage_keys_by_queries(documents, queries, form_, keys, stride);
    }

    // The keys of sample block b of every query's stage-1 cut. The sample's
    // documents are the same for every query (they depend on N alone), so
    // they are read once for the block.
    void sample_block(int32_t b, int count) {
        Scratch& mine = document_scratch();
        constexpr int64_t stride = SmallestCut::kSampleBlock + kernels::kStageLanes;
        mine.keys.resize(std::max(mine.keys.size(), static_cast<size_t>(count) * stride));
        const SmallestCut& shape = slots_[0].cut1;
        const int size = shape.sample_block_size(b);
        stage1_keys(shape.sample_block_items(b), 0, size, mine, query_block_, mine.keys.data(), stride);
        for (int s = 0; s < count; ++s)
            std::copy_n(mine.keys.data() + s * stride, size, slots_[s].cut1.sample_block_scores(b));
    }

    // Parts of the block's queries in the stage-1 scan: one, unless the
    // corpus has too few chunks to keep `threads` threads busy. A key's bits
    // do not depend on the queries it is formed beside.
    int scan_parts(int threads, int count) const {
        if (!cuts_stage1_ || threads <= 1) return 1;
        const int64_t chunks = chunk_count(n_, kCutChunk);
        const int64_t wanted = (static_cast<int64_t>(threads) * kScanUnitsPerThread + chunks - 1) / chunks;
        return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(wanted, count / 4), 1, kMostScanParts));
    }

    // The block's queries of part `part`: [first, end), whole tiles of four
    // but for the last part.
    std::pair<int, int> part_queries(int part, int count) const {
        const int tiles = (count + 3) / 4;
        const kernels::Share share = kernels::share_of(tiles, scan_parts_, part);
        return {static_cast<int>(share.begin) * 4, std::min(count, static_cast<int>(share.end) * 4)};
    }

    // The stage-1 keys of chunk c for the block's queries of part `part`,
    // sorted against each query's bracket.
    void scan_chunk(int32_t c, int part, int count) {
        Scratch& mine = document_scratch();
        constexpr int64_t stride = kCutChunk + kernels::kStageLanes;
        const auto [first_query, end_query] = part_queries(part, count);
        const int queries = end_query - first_query;
        if (queries <= 0) return;
        mine.keys.resize(std::max(mine.keys.size(), static_cast<size_t>(queries) * stride));
        const int s1 = cfg_.stage1_dim;
        const kernels::StageQueryBlock block{projections_.data() + static_cast<std::ptrdiff_t>(first_query) * s1,
                                             query_residuals_.data() + first_query,
                                             query_margins_.data() + first_query,
                                             query_squared_norms_.data() + first_query, queries};
        const int32_t chunk_first = c * kCutChunk;
        const int32_t size = std::min(kCutChunk, n_ - chunk_first);
        for (int32_t at = 0; at < size; at += kernels::kStageBlockDocuments)
            stage1_keys(nullptr, chunk_first + at, std::min<int32_t>(kernels::kStageBlockDocuments, size - at), mine,
                        block, mine.keys.data() + at, stride);
        for (int s = 0; s < queries; ++s)
            slots_[first_query + s].cut1.sort_chunk(c, mine.keys.data() + s * stride);
    }

    // The stage-1 cut of the block's query s and its survivors. A bracket
    // that missed needs every key of the query again: they are formed once,
    // on demand.
    void keep_survivors(int s) {
        Slot& slot = slots_[s];
        std::vector<float>& all_keys = scratch().all_keys;
        bool formed = false;
        auto key_of = [&](int32_t i) {
            if (!formed) {
                all_keys.resize(static_cast<size_t>(n_));
                index_.stage_bounds(1, slot.terms1, nullptr, 0, n_, all_keys.data());
                index_.stage_sort_keys(nullptr, 0, n_, all_keys.data(), slot.stage.qn2, all_keys.data());
                formed = true;
            }
            return all_keys[i];
        };
        slot.cut1.choose_cut(key_of);
        for (int32_t c = 0; c < slot.cut1.keep_chunks(); ++c) slot.cut1.keep_chunk(c, key_of);
        // The cut keeps k1 documents, or all of them when it cuts nothing.
        slot.survivors.resize(static_cast<size_t>(cuts_stage1_ ? k1_ : k1_ > 0 ? std::max(n_, 0) : 0));
        slot.survivors.resize(static_cast<size_t>(slot.cut1.copy_kept(slot.survivors.data())));
        if (has_stage2_) slot.keys2.resize(slot.survivors.size());
    }

    // The stage-2 keys of every query's survivors among the documents of
    // range r: the rows that any query keeps are read from memory once for
    // all of them.
    void scan_range(int32_t r, int count) {
        const int32_t low = r * kStageTwoRange, high = low + chunk_size(n_, r, kStageTwoRange);
        for (int s = 0; s < count; ++s) {
            Slot& slot = slots_[s];
            const auto begin = std::lower_bound(slot.survivors.begin(), slot.survivors.end(), low);
            const auto end = std::lower_bound(begin, slot.survivors.end(), high);
            const int size = static_cast<int>(end - begin);
            if (size == 0) continue;
            const int32_t* ids = &*begin;
            float* keys = slot.keys2.data() + (begin - slot.survivors.begin());
            index_.stage_bounds(2, slot.terms2, ids, 0, size, keys);
            index_.stage_sort_keys(ids, 0, size, keys, slot.stage.qn2, keys);
        }
    }

    // The rest of the search of the block's query s: the stage-2 cut, the
    // pool and its blend, the re-rank, and the query's row of ids.
    void answer_query(int first, int s, std::vector<int32_t>& ids) {
        Slot& slot = slots_[s];
        std::vector<ScoredId> pool = has_stage2_ ? stage2_pool(slot) : stage1_pool(slot);
        if (modulate_) {
            std::vector<ScoredId> blended(pool.size());
            std::vector<double> change(pool.size());
            index_.blend_pool(slot.stage, spread_, pool.data(), 0, length_of(pool), blended.data(), change.data());
            pool = std::move(blended);
        }
        float* ub = nullptr;
        if (exact_ && early_) {
            Scratch& mine = scratch();
            if (!mine.ub) mine.ub.reset(new float[static_cast<size_t>(std::max(n_, 1))]);
            ub = mine.ub.get();
            fill_stage1_bounds(slot, pool, ub);
        }
        SearchResult result;
        if (index_.begin_ranking(slot.q, slot.stage, ub, pool, exact_, result)) {
            std::vector<ScoredId> scored(pool.size());
            index_.score_pool(slot.q, pool, 0, static_cast<int64_t>(pool.size()), scored.data());
            index_.finish_ranking(scored, result);
        }
        const size_t copied = std::min(result.indices.size(), static_cast<size_t>(k_));
        int32_t* row = ids.data() + static_cast<std::ptrdiff_t>(first + s) * k_;
        std::copy_n(result.indices.begin(), copied, row);
        std::fill(row + copied, row + k_, -1);
    }

    // The pool of a search without stage 2: the survivors with their
    // stage-1 keys.
    std::vector<ScoredId> stage1_pool(const Slot& slot) const {
        const int32_t count = length_of(slot.survivors);
        std::vector<float> keys(static_cast<size_t>(count));
        index_.stage_bounds(1, slot.terms1, slot.survivors.data(), 0, count, keys.data());
        index_.stage_sort_keys(slot.survivors.data(), 0, count, keys.data(), slot.stage.qn2, keys.data());
        std::vector<ScoredId> pool(static_cast<size_t>(count));
        for (int32_t j = 0; j < count; ++j) pool[j] = ScoredId{keys[j], slot.survivors[j]};
        return pool;
    }

    // The pool of a search with stage 2: the survivors that its cut keeps,
    // with their stage-2 keys.
    std::vector<ScoredId> stage2_pool(const Slot& slot) const {
        const int32_t count = length_of(slot.survivors);
        const float* keys2 = slot.keys2.data();
        SmallestCut cut(count, index_.stage2_keep(k1_), kStageTwoChunk);
        for (int32_t b = 0; b < cut.sample_blocks(); ++b) {
            const int32_t* items = cut.sample_block_items(b);
            float* scores = cut.sample_block_scores(b);
            for (int32_t r = 0; r < cut.sample_block_size(b); ++r) scores[r] = keys2[items[r]];
        }
        cut.choose_bracket();
        for (int32_t c = 0; c < cut.chunks(); ++c) cut.sort_chunk(c, keys2 + cut.first_of(c));
        auto key_of = [&](int32_t j) { return keys2[j]; };
        cut.choose_cut(key_of);
        for (int32_t c = 0; c < cut.keep_chunks(); ++c) cut.keep_chunk(c, key_of);
        std::vector<int32_t> kept(static_cast<size_t>(count));
        kept.resize(static_cast<size_t>(cut.copy_kept(kept.data())));
        std::vector<ScoredId> pool(kept.size());
        for (size_t j = 0; j < kept.size(); ++j) pool[j] = ScoredId{keys2[kept[j]], slot.survivors[kept[j]]};
        return pool;
    }

    // ub[id] = the stage-1 bound of every pool entry's document.
    void fill_stage1_bounds(const Slot& slot, const std::vector<ScoredId>& pool, float* ub) const {
        const int32_t count = length_of(pool);
        std::vector<int32_t> pool_ids(static_cast<size_t>(count));
        for (int32_t j = 0; j < count; ++j) pool_ids[j] = pool[j].id;
        std::vector<float> bounds(static_cast<size_t>(count));
        index_.stage_bounds(1, slot.terms1, pool_ids.data(), 0, count, bounds.data());
        for (int32_t j = 0; j < count; ++j) ub[pool_ids[j]] = bounds[j];
    }

    const KelvaroL2& index_;
    const Config& cfg_;
    const float* const queries_;
    const int nq_, k_;
    const int32_t n_, k1_;
    const bool has_stage2_, cuts_stage1_, exact_, early_, modulate_;
    // The mean stage-1 residual norm that the blend weighs against.
    const float spread_;
    int block_ = 1;
    // Parts of the block's queries in the stage-1 scan (scan_parts).
    int scan_parts_ = 1;
    std::vector<Slot> slots_;
    std::vector<Scratch> scratch_;
    // The nesting level of the caller, below that of the phases' team.
    const int outer_level_ = omp_get_level();
    // The block's queries as the stage-1 tile kernel reads them.
    std::vector<float> projections_, query_residuals_, query_margins_, query_squared_norms_;
    kernels::StageQueryBlock query_block_;
    kernels::StageKeyForm form_;
};

// Searches that scan stage 1 on the device run one query at a time, one
// query per hand-out, as search runs them (the device's keys are its own);
// every other batch goes through the blocks above. The searches only read
// the index, all under the caller's one Reading; an interrupt leaves the
// queries not yet answered unanswered.
std::vector<int32_t> KelvaroL2::search_batch(const Reading& reading, const float* queries, int nq,
                                             int k) const {
    if (!built_ || nq <= 0 || k <= 0) return {};
    if (!gpu_stage1_on_) return BatchSearch(*this, queries, nq, k).run();
    const std::ptrdiff_t d = cfg_.dim;
    std::vector<int32_t> ids(static_cast<size_t>(nq) * static_cast<size_t>(k), 0);
    InterruptWatch watch;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < nq; ++i) {
        if (watch.stop_requested()) continue;
        const SearchResult answer = search(reading, queries + i * d);
        const size_t copied = std::min(answer.indices.size(), static_cast<size_t>(k));
        int32_t* row = ids.data() + static_cast<std::ptrdiff_t>(i) * k;
        std::copy_n(answer.indices.begin(), copied, row);
        std::fill(row + copied, row + k, -1);
    }
    watch.throw_if_stopped();
    return ids;
}

}  // namespace quorel_kelvaro
