// Construction, destruction and table ownership of the index.
#include "index/kelvaro_l2.h"

#include <algorithm>

#include "index/proving/certified_bounds.h"

#include "speed/speed_engine.h"

namespace quorel_kelvaro {

// Example: with stage1_dim 32, stage2_dim 16 and dim 128, stage2_dim becomes 33; with dim 20 it
// becomes 20.
KelvaroL2::KelvaroL2(const Config& cfg) : cfg_(cfg) {
    const int32_t s1 = cfg_.stage1_dim;
    const int32_t s2 = cfg_.stage2_dim;
    // s1 + 1 in 64 bits: s1 may be the largest int32.
    if (s2 > 0 && s2 <= s1)
        cfg_.stage2_dim = static_cast<int32_t>(std::min<int64_t>(int64_t{s1} + 1, cfg_.dim));
}

KelvaroL2::~KelvaroL2() {
    release_tables();
    free_corpus_copies();
    delete gpu_engine_;
}

// Resets the pointer after deleting, so a later release, for instance by the destructor after a
// failed build, deletes nothing twice.
template <typename T>
static void free_array(T*& table) {
    delete[] table;
    table = nullptr;
}

// The version bump keeps GPU copies of the old stage-1 tables from serving a search. The spares
// are cleared under scratch_mutex_, the mutex that guards them.
void KelvaroL2::release_tables() {
    free_array(P1_);
    free_array(P2_);
    free_array(pr1_q8_);
    free_array(pr2_q8_);
    free_array(pr1_f_);
    free_array(pr2_f_);
    free_array(scale1_);
    free_array(scale2_);
    free_array(e1_);
    free_array(e2_);
    free_array(raw_norm_);
    free_array(vn_eff_);
    stage1_codes_clamped_.clear();
    stage1_basis_deviation_ = kUnmeasured;
    stage2_basis_deviation_ = kUnmeasured;
    stage_range_[0] = stage_range_[1] = StageRange();
    documents_out_of_range_[0].clear();
    documents_out_of_range_[1].clear();
    tables_measured_ = false;
    ++tables_version_;
    // The kept search arrays are sized for the tables just released.
    std::lock_guard<std::mutex> lock(scratch_mutex_);
    spare_scratch_.clear();
}

// The corpus is forgotten before corpus_u8_ is freed whenever it points there, so corpus_ never
// dangles; a caller's corpus is kept. Assigning an empty vector releases the exponent vector's
// storage.
void KelvaroL2::free_corpus_copies() {
    free_array(corpus_f32_);
    corpus_row_exponents_ = std::vector<int16_t>();
    if (corpus_ == corpus_u8_) forget_corpus();
    free_array(corpus_u8_);
}

void KelvaroL2::forget_corpus() {
    corpus_ = nullptr;
    corpus_rows_ = 0;
    corpus_dim_ = 0;
    corpus_row_squares_ = std::vector<float>();
}

// Negative stage dimensions count as 0 rows; without P2_ the stage-2 deviation stays infinite.
void KelvaroL2::measure_basis_deviations(InterruptWatch* watch) {
    stage1_basis_deviation_ = basis_gram_deviation(P1_, std::max(cfg_.stage1_dim, 0), cfg_.dim, watch);
    stage2_basis_deviation_ =
        P2_ != nullptr ? basis_gram_deviation(P2_, std::max(cfg_.stage2_dim, 0), cfg_.dim, watch)
                       : kUnmeasured;
}

// An index of no documents needs no rows. With n_ 1000, the check needs at least 1000 rows of
// exactly dim values.
bool KelvaroL2::holds_corpus() const {
    if (n_ <= 0) return true;
    return corpus_ != nullptr && corpus_rows_ >= n_ && corpus_dim_ == cfg_.dim;
}

}  // namespace quorel_kelvaro
