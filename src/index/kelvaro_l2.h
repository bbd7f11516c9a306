// The bounded, deterministic vector index.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/fork_gate.h"
#include "common/scored_id.h"
#include "common/stage_bound_terms.h"
#include "common/writer_first_mutex.h"
#include "index/config.h"
#include "index/records.h"

namespace quorel_kelvaro {

class SpeedEngine;
class ExclusionRule;
class StageBoundCertificate;
class ExactScoreBound;
class ExclusionPass;
class StageProjector;
class InterruptWatch;
class BatchSearch;

class KelvaroL2 {
public:
    // Copies the Config; when 0 < stage2_dim <= stage1_dim, stage2_dim becomes
    // min(stage1_dim + 1, dim). The index starts not built, with no tables.
    explicit KelvaroL2(const Config& cfg);
    // Frees the owned tables and the GPU engine; never the borrowed corpus or
    // the process-wide GPU stage-1 buffers.
    ~KelvaroL2();
    KelvaroL2(const KelvaroL2&) = delete;
    KelvaroL2& operator=(const KelvaroL2&) = delete;

    // Searches of one index run side by side; a call that changes the index
    // runs alone. Every public operation below takes the index's lock itself,
    // or runs under one the caller holds when given one of these: a Reading
    // (shared: searches, save_index, the getters and table views) or a
    // Writing (exclusive: builds, load_index, set_basis, enable_gpu_stage1).
    // Holding one, a caller may check sizes and state and then act on them
    // with nothing changing in between. Take one per call and never a second
    // on the same thread: a writer waiting between the two would stall both.
    // Both hold a pass of the fork gate (common/fork_gate.h) around the lock,
    // and the wait for the lock gives up with Interrupted when the caller's
    // poll reports an interrupt.
    class Reading {
    public:
        explicit Reading(const KelvaroL2& index) : lock_(index.state_mutex_) {}

    private:
        ForkGate::Pass pass_;
        std::shared_lock<WriterFirstMutex> lock_;
    };
    class Writing {
    public:
        explicit Writing(KelvaroL2& index) : lock_(index.state_mutex_) {}

    private:
        friend class KelvaroL2;
        ForkGate::Pass pass_;
        // A keep-alive token a build displaced. Declared before the lock, it
        // is released after the lock is: its owner's release may run code of
        // the owner's, which must not run under the lock.
        std::shared_ptr<const void> displaced_;
        std::unique_lock<WriterFirstMutex> lock_;
    };

    // Builds from n rows of dim bytes, read in place for the life of the index
    // (the caller keeps them alive and unchanged). n = 0 gives a built, empty
    // index; a negative n throws std::invalid_argument before anything changes.
    // Float and 8-bit copies of an earlier corpus are dropped first. When an
    // allocation fails (std::bad_alloc propagates), or the caller's poll asks
    // to stop (Interrupted propagates), the index is left not built, with no
    // tables and no corpus, as a fresh one.
    // keep_alive (may be null) is held beside the corpus pointer for as long
    // as the index reads those rows, and released when a later build,
    // build_float32 or failed build replaces them.
    void build(const uint8_t* data, int n, std::shared_ptr<const void> keep_alive = nullptr);
    void build(Writing& writing, const uint8_t* data, int n,
               std::shared_ptr<const void> keep_alive = nullptr);
    // Builds from n rows of dim floats; the index keeps a float copy and its
    // 8-bit encoding, so the caller's array is read during the call only.
    // Under NONE the bounds and scores read the floats, under INT8 only the
    // encoding, which clamps values outside [-1, 1] (the bindings refuse
    // them); the queries of an INT8 index are then encoded alike
    // (query_in_range). A negative n throws std::invalid_argument before anything changes; a
    // failed allocation or an interrupt leaves the index not built, as build
    // does.
    void build_float32(const float* data, int n);
    void build_float32(Writing& writing, const float* data, int n);

    // Installs caller bases (P1: s1 x dim, P2: s2 x dim or null) on a built
    // index and re-projects every document from its corpus rows; a null P2
    // keeps the held stage-2 basis. Not built, null P1, no corpus covering the
    // documents or no float projection tables (INT8): no change. When the
    // caller's poll asks to stop (Interrupted propagates), the index is left
    // as it was.
    void set_basis(const float* P1, const float* P2);
    void set_basis(Writing& writing, const float* P1, const float* P2);

    // Stage bound of document v (stage 1, or any other value for stage 2).
    // Neither this nor exact_score checks v or reads anything but the tables
    // of a built index, which must hold the stage's tables and the corpus.
    // Neither takes the lock: call them under a Reading, or with no writer.
    float ub_raw(int v, int stage, const float* pq, float qr, float qm) const;
    // Exact score of document v: squared L2 distance, or cosine similarity,
    // of its float row on a float index, else of its 8-bit row. The searches
    // pass a cosine query of extreme norm already scaled into the range of
    // common/query_scale.h, and a float row out of range is scaled likewise,
    // so that no product of squared norms overflows or meets the zero guard.
    float exact_score(int v, const float* q) const;

    // Staged search of one query of dim floats. Not built: the initial record.
    // k <= 0 (of the Config) gives an empty answer; a pool smaller than k
    // gives fewer ids and no exclusion pass; N = 0 gives no ids.
    SearchResult search(const float* q) const;
    // As above; a non-empty qnorm supplies the query norm in its first element.
    SearchResult search(const float* q, const std::vector<float>& qnorm) const;
    SearchResult search(const Reading& reading, const float* q,
                        const std::vector<float>& qnorm = {}) const;
    // Brute force over every document. k above N returns all N ids; a
    // negative k acts as 0. Throws Interrupted when the caller's poll asks
    // to stop.
    SearchResult search_exact(const float* q) const;
    SearchResult search_exact(const Reading& reading, const float* q) const;
    // nq staged searches; nq x k ids padded with -1, or empty when not built,
    // nq <= 0 or k <= 0. Throws Interrupted when the caller's poll asks to
    // stop.
    std::vector<int32_t> search_batch(const float* queries, int nq, int k) const;
    std::vector<int32_t> search_batch(const Reading& reading, const float* queries, int nq,
                                      int k) const;

    // Staged search plus the stage-1 exclusions beyond the exact score of
    // result k (k only lowers the Config's k): their count and at most
    // max_sample of them, chosen deterministically from the seed and query.
    // Not built: the initial record. Fewer than k results: threshold and
    // count 0, no samples. max_sample <= 0: no samples, full count.
    CommitmentResult search_with_commitment(const float* q, int64_t k, int64_t max_sample) const;
    CommitmentResult search_with_commitment(const Reading& reading, const float* q, int64_t k,
                                            int64_t max_sample) const;
    // Staged search with one record per excluded document (at most
    // max_records; negative counts as 0) then one per returned document.
    // Not built: the empty result.
    AuditedSearchResult search_audited(const float* q, int64_t max_records) const;
    AuditedSearchResult search_audited(const Reading& reading, const float* q,
                                       int64_t max_records) const;
    // The audited search as a JSON text; not built: the text of no results.
    // Numbers have printf's "%f" digits with a point whatever the process
    // locale; a NaN or infinite one is written as null.
    std::string audit_json(const float* q, int64_t max_records) const;
    std::string audit_json(const Reading& reading, const float* q, int64_t max_records) const;

    // Writes the file as a new file in path's folder that takes path's name
    // once complete on disk (ReplacementFile). False, with nothing written and
    // any old file left whole, when not built, when load_index would refuse
    // the header (no documents, dim or stage1_dim not positive, a stage
    // dimension above 4096), when path names something other than a regular
    // file (a FIFO, a device, a directory: never opened), a file the caller
    // could not open for writing or another user's file in a sticky shared
    // folder, a link to nothing or a link of another user's, or when the file
    // cannot be written whole. A link of the
    // caller's or root's to a regular file keeps pointing at the file it
    // names, which is replaced.
    bool save_index(const std::string& path) const;
    bool save_index(const Reading& reading, const std::string& path) const;
    // Replaces the tables with the file's; the corpus stays as it was. False
    // (and not built, the earlier tables gone) on any failure, including a
    // path that names no regular file (a FIFO, a device, a directory: never
    // opened, never waited on) and a file shorter than its header implies;
    // the header's sizes stay taken once it passed validation. The tables are
    // allocated for the file's apparent size, which a sparse file reaches
    // without holding the data.
    // Throws Interrupted when the caller's poll asks to stop (checked
    // between pieces of the file and while the bases are measured), leaving
    // the index not built.
    bool load_index(const std::string& path);
    bool load_index(Writing& writing, const std::string& path);

    // Moves the stage-1 scan to the GPU by uploading the float stage-1 tables;
    // false for an INT8 or unbuilt index or when the GPU cannot be brought up,
    // true at once (nothing uploaded) when already on. Later builds, loads and
    // caller bases upload their tables again, or switch the GPU scan off when
    // that fails. A search scans on the processor whenever the resident set
    // is not this index's current tables.
    bool enable_gpu_stage1(const std::string& opencl_lib);
    bool enable_gpu_stage1(Writing& writing, const std::string& opencl_lib);

    // The getters and table views take no lock: read them under a Reading
    // or a Writing while other threads may use the index.
    int32_t num_vectors() const { return n_; }
    int32_t dim() const { return cfg_.dim; }
    const Config& config() const { return cfg_; }
    double build_seconds() const { return build_seconds_; }
    bool built() const { return built_; }

    // Whether the held corpus covers the N documents of dim values that the
    // exact scores read (false after a load into an object of another corpus).
    bool holds_corpus() const;

    // Read-only views of the tables for copies handed out by the bindings;
    // null when absent.
    const float* stage1_basis() const { return P1_; }
    const float* stage2_basis() const { return P2_; }
    const float* stage1_residuals() const { return e1_; }
    const float* stage2_residuals() const { return e2_; }

private:
    // The batch runs the stages of search for blocks of queries at once.
    friend class BatchSearch;

    // Shared by searches, exclusive for the calls that change the index.
    mutable WriterFirstMutex state_mutex_;
    Config cfg_;
    const uint8_t* corpus_ = nullptr;
    // Keeps the caller's rows behind corpus_ alive (null when the index owns
    // them or the caller keeps them alive itself).
    std::shared_ptr<const void> corpus_keep_alive_;
    int32_t n_ = 0;
    bool built_ = false;
    double build_seconds_ = 0.0;
    float* P1_ = nullptr;
    float* P2_ = nullptr;
    float* corpus_f32_ = nullptr;
    uint8_t* corpus_u8_ = nullptr;
    int8_t* pr1_q8_ = nullptr;
    int8_t* pr2_q8_ = nullptr;
    float* pr1_f_ = nullptr;
    float* pr2_f_ = nullptr;
    float* scale1_ = nullptr;
    float* scale2_ = nullptr;
    float* e1_ = nullptr;
    float* e2_ = nullptr;
    float* raw_norm_ = nullptr;
    float* vn_eff_ = nullptr;
    bool gpu_stage1_on_ = false;
    SpeedEngine* gpu_engine_ = nullptr;

    // Rows and dimension of the corpus that corpus_ points at (0 when none).
    int64_t corpus_rows_ = 0;
    int32_t corpus_dim_ = 0;
    // Per row of corpus_, the sum of squares that the cosine score of a byte
    // row forms (cosine_terms_bytes' row_sq), kept when that sum is exact and
    // so the same in any order (d <= 258) and the cosine scores read the byte
    // rows; else empty. It saves the exact search one multiply-add in three.
    std::vector<float> corpus_row_squares_;
    // Per row of corpus_f32_ under cosine, the power of two that brings the
    // row into the range of docs/query_scale.md, step 5, before its norm, unit
    // row or cosine is formed; empty when every row is in range already.
    std::vector<int16_t> corpus_row_exponents_;
    // Bumped whenever the stage-1 tables change, so that GPU copies of older
    // tables are never used for a search.
    uint64_t tables_version_ = 0;

    // Whether the exact scores read the float rows (a float index holding
    // them), under both metrics; else they read the 8-bit rows.
    bool scores_read_floats() const { return corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE; }
    // The power of two the cosine score of float row v multiplies it by
    // (docs/query_scale.md, step 5).
    int row_exponent(int64_t v) const {
        return corpus_row_exponents_.empty() ? 0 : corpus_row_exponents_[static_cast<size_t>(v)];
    }

    // Whether every query is encoded as the rows were before any score or
    // bound: an 8-bit index of a float corpus, which reads only the encoding.
    bool query_is_encoded() const {
        return cfg_.quant != QuantMode::NONE && corpus_f32_ != nullptr && corpus_u8_ != nullptr &&
               corpus_ == corpus_u8_;
    }

    // Whether documents and queries are scaled to unit length: only a cosine
    // is unchanged by the scaling, and only when the caller asked for it.
    bool scales_to_unit_length() const {
        return cfg_.metric == Metric::COSINE && cfg_.normalize_input;
    }

    // Whether the stage bounds read 8-bit codes (and so add the query's 8-bit
    // margin): an INT8 index, or a float index that keeps its int8 scan copy.
    bool bounds_read_codes() const {
        return cfg_.quant != QuantMode::NONE || (pr1_q8_ != nullptr && scale1_ != nullptr);
    }

    // Frees the bases, scales, per-document tables and kept search arrays
    // (not the corpus copies).
    void release_tables();
    void free_corpus_copies();
    // No corpus to read: corpus_ null, with no rows, dimension or row sums.
    void forget_corpus();
    // After a build threw part-way: not built, no tables, no corpus (its
    // keep-alive token goes to displaced).
    void discard_failed_build(std::shared_ptr<const void>& displaced);
    // load_index without the clean-up of a load that threw.
    bool load_tables(const std::string& path);

    // Build helpers.
    // The build proper, on bytes that are either the caller's or corpus_u8_;
    // reads corpus_f32_ when present as the float rows of this same corpus.
    void build_from_bytes(const uint8_t* data, int n);
    // Working rows of the threads of a build pass, one slot per thread: a
    // block of prepared rows, their projections on both stages, their norms
    // and sums of squares.
    struct BlockScratch {
        struct Slot {
            float* rows;
            float* stage1;
            float* stage2;
            float* norms;
            float* squares;
        };
        BlockScratch(int threads, int dim, int s1, int s2);
        Slot slot(int thread);
        size_t rows_per_thread, stage1_per_thread, stage2_per_thread;
        std::vector<float> values;
    };
    // Scales of both stages from the first min(N, 100000) byte rows.
    void calibrate_scales(bool normalise, const StageProjector& projector);
    // Norms, effective norms and stage tables of every document, block by
    // block in parallel; each document is written by one thread only.
    void project_corpus(bool normalise, const StageProjector& projector);
    // Stage projections, codes and residual norms of the count prepared rows
    // of documents first .. first + count - 1, whose vn_eff_ are set.
    void project_block(const float* rows, int64_t first, int count,
                       const StageProjector& projector, const BlockScratch::Slot& work);
    // Per document, nonzero when a stage-1 code of it may have been clamped to
    // -128..127, so that it stands for a value farther than half a step from
    // the projection and the 8-bit bound may lie below the true product. N
    // entries whenever stage-1 codes exist, else empty; kept in memory only.
    std::vector<uint8_t> stage1_codes_clamped_;
    // How far the rows of P1_ and P2_ are from orthonormal (a bound on the
    // spectral norm of G - I); the stage bounds allow for it
    // (docs/certified_bounds.md, steps 1.4 and 9). Infinite when not measured.
    double stage1_basis_deviation_ = kUnmeasured;
    double stage2_basis_deviation_ = kUnmeasured;
    static constexpr double kUnmeasured = std::numeric_limits<double>::infinity();
    // Measures both after a basis was made, installed or loaded; with a
    // watch given it throws Interrupted when that asks to stop.
    void measure_basis_deviations(InterruptWatch* watch = nullptr);
    // Where the values the bounds and the exact scores read (rows as scored
    // and as projected, bases, projections, scales, residual and row norms)
    // lie for their rounding to stay relative (docs/certified_bounds.md,
    // step 2), found after the tables are made, installed or loaded. Per
    // stage (0 for stage 1, 1 for stage 2): whether its code scales are in
    // range, and the smallest magnitude other than 0 of its basis, which
    // meets rows and queries only in products. Per stage and document, 1
    // where a value of that document is out of range, so that the stage
    // proves nothing about it; empty where no document is.
    struct StageRange {
        bool scales_in_range = false;
        float smallest_basis_value = 0.0f;
    };
    StageRange stage_range_[2];
    std::vector<uint8_t> documents_out_of_range_[2];
    bool tables_measured_ = false;
    void measure_table_magnitudes();

    // Search helpers.

    // The query as the bound stages see it: prepared (normalised or as
    // given), its squared norm as the bounds assume it, its projections on
    // both bases, their residual norms and 8-bit margins.
    struct StageQuery {
        std::vector<float> prepared;
        // The query's norm as given, whether it is the norm computed from the
        // query (a supplied norm may be anything), and whether the query was
        // scaled to unit length.
        float query_norm = 0.0f;
        // The smallest magnitude other than 0 of the query as given.
        float smallest_magnitude = 0.0f;
        bool norm_as_computed = true;
        bool scaled_to_unit = false;
        float qn2 = 0.0f;
        std::vector<float> pq1, pq2;
        float qr1 = 0.0f, qr2 = 0.0f;
        float qm1 = 0.0f, qm2 = 0.0f;
        bool uses_margin = false;
    };
    // The query every score and bound of a search is formed from: on an
    // 8-bit index of a float corpus the query encoded as the rows were
    // (common/float_encoding.h), into storage; under COSINE a query of
    // extreme norm then scaled by a power of two into storage
    // (common/query_scale.h); otherwise q itself, not copied.
    const float* query_in_range(const float* q, std::vector<float>& storage) const;
    // A non-empty qnorm supplies the query norm in its first element.
    StageQuery prepare_stage_query(const float* q, const std::vector<float>& qnorm) const;
    // The query's side of one stage's bounds (stage 1, or any other value
    // for stage 2) in the variant of this index, chosen once per query.
    kernels::StageBoundTerms stage_terms(int stage, const float* pq, float qr, float qm) const;
    // Stage bounds of count documents, ids[r] (or first + r when ids is
    // null), into out; count 0 writes nothing.
    void stage_bounds(int stage, const kernels::StageBoundTerms& terms, const int32_t* ids,
                      int32_t first, int count, float* out) const;
    // Sort key of a stage bound: smaller is better.
    float sort_key(int v, float ub, float qn2) const;
    // Sort keys of count documents' stage bounds, documents as in
    // stage_bounds.
    void stage_sort_keys(const int32_t* ids, int32_t first, int count, const float* bounds,
                         float qn2, float* keys) const;
    // Documents kept by stage 1 and by stage 2 (never negative, never above
    // N, the second never above k1).
    int32_t stage1_keep() const;
    int32_t stage2_keep(int32_t k1) const;
    // Working arrays for one search, kept between searches so that each
    // search neither maps nor zero-fills them afresh; one set per search
    // running at the same time. Per document: the stage-1 bounds and the
    // slots of the stage-1 cut; per stage-1 survivor: the survivors, their
    // stage-2 keys and the slots of the stage-2 cut.
    struct SearchScratch {
        size_t documents = 0;
        std::unique_ptr<float[]> bounds;
        std::unique_ptr<int32_t[]> slots;
        std::unique_ptr<uint64_t[]> candidates;
        size_t survivor_room = 0;
        std::unique_ptr<int32_t[]> survivors;
        std::unique_ptr<float[]> stage2_keys;
        std::unique_ptr<int32_t[]> stage2_slots;
        std::unique_ptr<uint64_t[]> stage2_candidates;
    };
    mutable std::mutex scratch_mutex_;
    mutable std::vector<std::unique_ptr<SearchScratch>> spare_scratch_;
    // A set with room for n documents and k1 survivors, taken from the
    // spares when one is free; give_scratch returns it.
    std::unique_ptr<SearchScratch> take_scratch(size_t n, size_t k1) const;
    void give_scratch(std::unique_ptr<SearchScratch> scratch) const;
    // What every search reads of the stage-1 tables as a whole, found in one
    // pass and kept for the tables it was found from: the mean stage-1
    // residual norm (summed in double in id order) and whether no norm and
    // no stage-1 residual norm is negative or NaN.
    struct StageOneFacts {
        float mean_residual = 0.0f;
        bool non_negative = false;
    };
    StageOneFacts stage1_facts() const;
    mutable std::mutex facts_mutex_;
    mutable bool facts_known_ = false;
    mutable uint64_t facts_version_ = 0;
    mutable StageOneFacts facts_;
    // Fills pool[first .. first + count - 1] with the blended keys of the
    // same source pairs, and change with the absolute change of each key;
    // spread is the mean stage-1 residual norm, at least 1e-9.
    void blend_pool(const StageQuery& query, float spread, const kernels::ScoredId* source,
                    int first, int count, kernels::ScoredId* pool, double* change) const;
    // Answer of the pool: best pool keys, or exact re-rank (all at once or
    // with early exit); fills indices, k3, exact_evals, recall_guarantee.
    // ub holds the stage-1 bound of every document. begin_ranking answers
    // from the pool keys or with the early-exit walk and returns false, or
    // returns true for the all-at-once re-rank: then score_pool gives the
    // exact scores of pool entries first .. first + count - 1 into scored,
    // and finish_ranking selects from all of them. Both re-ranks give the
    // same answer: the k best exact scores, equal scores by the smaller id.
    bool begin_ranking(const float* q, const StageQuery& query, const float* ub,
                       std::vector<kernels::ScoredId>& pool, bool exact, SearchResult& result) const;
    void score_pool(const float* q, const std::vector<kernels::ScoredId>& pool, int64_t first,
                    int64_t count, kernels::ScoredId* scored) const;
    void finish_ranking(std::vector<kernels::ScoredId>& scored, SearchResult& result) const;
    // Per candidate of the sorted pool, the best certified bound on its exact
    // score from its stage bounds (stage 1 from ub, stage 2 recomputed), made
    // a running best from the end: entry c bounds every candidate from c on.
    std::vector<double> remaining_score_bounds(const StageQuery& query, const float* ub,
                                               const std::vector<kernels::ScoredId>& pool) const;
    // The pass that lists every document whose stage-1 bound proves it worse
    // than the k-th answer, with the threshold set in result; a pass of no
    // chunks when the answer holds fewer than k ids or nothing is proved.
    ExclusionPass start_exclusion(const float* q, const StageQuery& query, const float* ub,
                                  SearchResult& result) const;
    // What the stage bounds of this index prove for this prepared query:
    // the certificate of stage 1 or 2, the turn of an inner-product bound
    // into a bound on the exact score, and the exclusion test against a
    // threshold (stage 1).
    StageBoundCertificate stage_certificate(const StageQuery& query, int stage) const;
    // Whether a value of the query that a stage's bounds or the exact scores
    // read (stage 1, or any other value for stage 2) lies where their
    // rounding may underflow, with the stage's basis or on its own.
    bool query_out_of_range(const StageQuery& query, int stage) const;
    ExactScoreBound exact_score_bound(const StageQuery& query) const;
    // The rule of the exclusions from threshold, the exact score of
    // threshold_document, the k-th answer, for the query as scored (q). It
    // excludes nothing when that document is out of range at stage 1 or the
    // score's own arithmetic left the range of its rounding
    // (exact_score_covered).
    ExclusionRule exclusion_rule(const StageQuery& query, float threshold, int32_t threshold_document,
                                 const float* q) const;
    // Whether exact_score(v, q) forms every value, product and sum 0 or
    // normal and finite, where its rounding is the relative one the
    // certificates assume (docs/certified_bounds.md, step 2).
    bool exact_score_covered(int v, const float* q) const;

    // GPU stage-1 helpers.

    // The resident set this index uploaded and the version of its tables it
    // holds; 0 for none.
    uint64_t gpu_resident_set_id_ = 0;
    uint64_t gpu_resident_tables_version_ = 0;
    // Uploads the current stage-1 tables as the resident set; false when the
    // index lacks them (INT8, not built) or the upload fails.
    bool upload_gpu_stage1_tables();
    // Clears the switch and destroys the one-vector engine.
    void switch_gpu_stage1_off();
    // After the tables changed (build, load, caller bases): with the GPU scan
    // on and the index built, uploads them again, or switches the GPU scan
    // off when that fails.
    void refresh_gpu_stage1();
    // Whether the resident set is still this index's current tables.
    bool gpu_stage1_holds_current_tables() const;
    // Stage-1 bound of every document into ub and (sort key, id) into pairs
    // from the device keys, under the GPU backend's lock; false (ub and pairs untouched)
    // when the GPU scan is off, the resident set is not this index's current
    // tables, or the device scan fails.
    bool scan_stage1_gpu(const StageQuery& query, float* ub, kernels::ScoredId* pairs) const;
};

}  // namespace quorel_kelvaro
