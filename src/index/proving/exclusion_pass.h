// The exclusion pass of a staged search in steps that threads can share:
// the decisions of each chunk of documents as bits with their count, then
// room for the listed values from the counts, then each chunk's values
// written at its own offset. The lists so come out in ascending id order, and
// the same whatever thread ran which chunk. The result keeps the bits and the
// values (records.h, ExcludedDocuments) and makes its lists from them only
// when they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "index/proving/exclusion_rule.h"
#include "index/records.h"
#include "index/searching/document_chunks.h"

namespace quorel_kelvaro {

class ExclusionPass {
public:
    // A pass with no chunks: nothing is excluded, nothing written.
    ExclusionPass() = default;
    // A pass over n documents with stage-1 bounds ub and residual norms e1;
    // qr1 is the query's stage-1 residual norm, l2 whether the lists carry
    // the L2 lower bounds.
    ExclusionPass(const ExclusionRule& rule, int32_t n, const float* ub, const float* e1, float qr1,
                  bool l2);

    int32_t chunks() const { return chunks_; }
    // The decisions of chunk c.
    void decide(int32_t c);
    // Each chunk's offset in the lists, pruned_by_bound, and the listed
    // documents handed to the result, once every chunk is decided.
    void count(SearchResult& result);
    // Writes the values of chunk c's exclusions, once counted.
    void write(int32_t c) const;

private:
    ExclusionRule rule_;
    int32_t n_ = 0;
    int32_t chunks_ = 0;
    const float* ub_ = nullptr;
    const float* e1_ = nullptr;
    float qr1_ = 0.0f;
    bool l2_ = false;
    std::shared_ptr<ExcludedDocuments> excluded_;
    std::vector<int64_t> offsets_;
};

}  // namespace quorel_kelvaro
