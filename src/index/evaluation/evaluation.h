// Measures of search quality used outside the index: recall and nDCG of a
// result list against ground-truth ids, a fixed-order squared distance, and
// the reader of ground-truth neighbour files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorel_kelvaro {

// Counts every entry of result (repeats included, not only the first k) that
// occurs anywhere in gt_set and divides by min(k, size of gt_set). Gives 0.0
// when that divisor is 0 or below: an empty gt_set or a k of 0 or below. An
// empty result gives 0.0.
double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k);

// nDCG with relevance 1 for an id found in gt_set: DCG over the first
// k' = min(k, size of gt_set) positions of result, divided by the ideal DCG
// of k' relevant positions. A result shorter than k' still pays the full
// ideal. Gives 0.0 when k' is 0 or below.
double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k);

// Squared L2 distance between dim bytes (each taken as 0 to 255) and dim
// floats, summed strictly in the order of j with one fused multiply-add per
// coordinate, so the bits are the same on every machine. Reads exactly dim
// values of each; dim of 0 or below gives 0.0.
float l2_sq(const uint8_t* v_raw, const float* q, int dim);

// Ground-truth lists that hold no ids (K of 0, or records the file lacks)
// beyond this many are refused: such lists cost memory without a byte of
// the file behind them, so a corrupt header could otherwise exhaust it.
constexpr int64_t kMaxGroundTruthListsWithoutIds = int64_t{1} << 20;

// Reads a little-endian file of int32 nq and K followed by nq records of K
// int32 ids and K 4-byte distances (discarded). Returns one list per query:
// n_queries lists when 0 < n_queries < nq, otherwise nq. Reading stops at the
// first record whose ids or distances come up short; that record and every
// later one give an empty list. Returns an empty list when the file cannot be
// opened or its 8-byte header is short.
// Throws std::invalid_argument, naming the path, when the path names no
// regular file (a FIFO, a device, a directory), which is then never opened.
// Throws std::length_error when nq or K is negative, and when more than
// kMaxGroundTruthListsWithoutIds of the returned lists would hold no ids.
// Memory grows only with the records actually read, never beyond the records
// the file held when it was opened, whatever the header says.
std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path, int n_queries);

}  // namespace quorel_kelvaro
