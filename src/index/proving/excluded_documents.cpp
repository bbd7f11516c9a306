// The exclusion lists of a staged search, made from the pass's compact form
// on their first read.
#include <vector>

#include "index/records.h"

namespace quorel_kelvaro {

namespace {

// One empty vector per element type, built once and kept for the program's life, so the audit
// accessors can return a reference even when a result has no exclusion lists.
template <typename Value>
const std::vector<Value>& no_values() {
    static const std::vector<Value> empty;
    return empty;
}

}  // namespace

// The bit words are left uninitialised here. The pass's decide step fills them, and excluded_bits
// zeroes each word it owns before setting any bit.
ExcludedDocuments::ExcludedDocuments(int64_t words, int32_t documents, bool l2)
    : documents_(documents), l2_(l2), bits_(new uint64_t[static_cast<size_t>(words)]) {}

// Left uninitialised: the pass writes every value before anything reads it.
void ExcludedDocuments::set_count(int64_t count) {
    // The values form consecutive blocks of count floats: bounds first, then residual terms, then
    // L2 lower bounds only under L2. For example, count 5 under L2 gives 15 floats, with the lower
    // bounds at offsets 10 to 14.
    count_ = count;
    values_.reset(new float[static_cast<size_t>(count * (l2_ ? 3 : 2))]);
}

// Built once even under concurrent first reads. Each set bit is cleared lowest-first (word &= word
// - 1), and its position gives id w * 64 + bit, so ids come out ascending. The vector is sized to
// count_ beforehand, so count_ must equal the number of set bits.
const std::vector<int64_t>& ExcludedDocuments::ids() const {
    std::call_once(ids_made_, [this] {
        ids_.resize(static_cast<size_t>(count_));
        int64_t* at = ids_.data();
        const int64_t words = (static_cast<int64_t>(documents_) + 63) / 64;
        for (int64_t w = 0; w < words; ++w)
            for (uint64_t word = bits_[w]; word != 0; word &= word - 1)
                *at++ = w * 64 + __builtin_ctzll(word);
    });
    return ids_;
}

const std::vector<float>& ExcludedDocuments::ubs() const {
    std::call_once(ubs_made_, [this] { ubs_.assign(values_.get(), values_.get() + count_); });
    return ubs_;
}

const std::vector<float>& ExcludedDocuments::residual_terms() const {
    std::call_once(residuals_made_, [this] {
        residuals_.assign(values_.get() + count_, values_.get() + 2 * count_);
    });
    return residuals_;
}

const std::vector<float>& ExcludedDocuments::l2_lower_bounds() const {
    std::call_once(lower_bounds_made_, [this] {
        // Under other metrics nothing was stored, so the list stays empty.
        if (l2_) lower_bounds_.assign(values_.get() + 2 * count_, values_.get() + 3 * count_);
    });
    return lower_bounds_;
}

// With no exclusion pass attached, each audit accessor returns the shared empty list.
const std::vector<int64_t>& SearchResult::audit_ids() const {
    return excluded ? excluded->ids() : no_values<int64_t>();
}
const std::vector<float>& SearchResult::audit_ubs() const {
    return excluded ? excluded->ubs() : no_values<float>();
}
const std::vector<float>& SearchResult::audit_l2_lbs() const {
    return excluded ? excluded->l2_lower_bounds() : no_values<float>();
}
const std::vector<float>& SearchResult::audit_residuals() const {
    return excluded ? excluded->residual_terms() : no_values<float>();
}

}  // namespace quorel_kelvaro
