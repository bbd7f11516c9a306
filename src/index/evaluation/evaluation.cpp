#include "index/evaluation/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "index/storage/regular_file.h"

namespace quorel_kelvaro {

namespace {

bool occurs_in(const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

int64_t min_of_k_and_size(int k, const std::vector<int32_t>& ids) {
    return std::min<int64_t>(k, static_cast<int64_t>(ids.size()));
}

// Values are read at most this many at a time, so a buffer never runs ahead
// of the data the file actually holds by more than one chunk.
constexpr int32_t kValuesPerRead = 1 << 16;

// Reads count int32 values from the file into `into`; false when fewer arrive.
bool read_ids(std::FILE* f, int32_t count, std::vector<int32_t>& into) {
    into.clear();
    while (count > 0) {
        const int32_t chunk = std::min(count, kValuesPerRead);
        const size_t old_size = into.size();
        into.resize(old_size + static_cast<size_t>(chunk));
        if (std::fread(into.data() + old_size, sizeof(int32_t), chunk, f) != static_cast<size_t>(chunk))
            return false;
        count -= chunk;
    }
    return true;
}

// Reads count 4-byte values into scratch and drops them; false when fewer arrive.
bool skip_values(std::FILE* f, int32_t count, std::vector<uint32_t>& scratch) {
    while (count > 0) {
        const int32_t chunk = std::min(count, kValuesPerRead);
        scratch.resize(static_cast<size_t>(chunk));
        if (std::fread(scratch.data(), sizeof(uint32_t), chunk, f) != static_cast<size_t>(chunk))
            return false;
        count -= chunk;
    }
    return true;
}

}  // namespace

double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k) {
    int64_t hits = 0;
    for (int32_t id : result)
        if (occurs_in(gt_set, id)) ++hits;
    const int64_t d = min_of_k_and_size(k, gt_set);
    if (d <= 0) return 0.0;
    return static_cast<double>(hits) / static_cast<double>(d);
}

double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k) {
    const int64_t k_prime = min_of_k_and_size(k, gt_set);
    if (k_prime <= 0) return 0.0;
    const int64_t scored = std::min<int64_t>(k_prime, static_cast<int64_t>(result.size()));
    double dcg = 0.0;
    for (int64_t i = 0; i < scored; ++i) {
        const double rel = occurs_in(gt_set, result[i]) ? 1.0 : 0.0;
        dcg += (std::pow(2.0, rel) - 1.0) / std::log2(static_cast<double>(i) + 2.0);
    }
    double idcg = 0.0;
    for (int64_t i = 0; i < k_prime; ++i) idcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
    return dcg / idcg;
}

float l2_sq(const uint8_t* v_raw, const float* q, int dim) {
    float sum = 0.0f;
    for (int j = 0; j < dim; ++j) {
        const float diff = static_cast<float>(v_raw[j]) - q[j];
        sum = std::fma(diff, diff, sum);
    }
    return sum;
}

std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path, int n_queries) {
    std::vector<std::vector<int32_t>> result;
    const RegularFile opened = open_regular_file(path);
    if (opened.not_regular)
        throw std::invalid_argument("read_bigann_groundtruth: '" + path +
                                    "' is not a regular file");
    if (!opened.file) return result;
    std::FILE* f = opened.file.get();

    int32_t nq = 0, K = 0;
    if (std::fread(&nq, sizeof nq, 1, f) != 1 || std::fread(&K, sizeof K, 1, f) != 1) return result;

    const int32_t rows = (n_queries > 0 && n_queries < nq) ? n_queries : nq;
    if (rows < 0) throw std::length_error("read_bigann_groundtruth: negative query count in the header");
    if (K < 0) throw std::length_error("read_bigann_groundtruth: negative neighbour count in the header");

    // Lists are added only for records read in full; the rest are padded on
    // at the end, once their number is known to be affordable. No more
    // records are read than the file held when it was opened, so a file that
    // grows meanwhile cannot make the lists outgrow it.
    if (K > 0) {
        const int64_t records_in_file = std::max<int64_t>(opened.size - 8, 0) / (int64_t{8} * K);
        const int64_t records = std::min<int64_t>(rows, records_in_file);
        std::vector<int32_t> ids;
        std::vector<uint32_t> distances;
        for (int64_t r = 0; r < records; ++r) {
            if (!read_ids(f, K, ids)) break;
            if (!skip_values(f, K, distances)) break;
            result.push_back(ids);
        }
    }
    const int64_t lists_without_ids = static_cast<int64_t>(rows) - static_cast<int64_t>(result.size());
    if (lists_without_ids > kMaxGroundTruthListsWithoutIds)
        throw std::length_error("read_bigann_groundtruth: the header asks for " + std::to_string(rows) +
                                " query lists, " + std::to_string(lists_without_ids) +
                                " of them without ids in the file; at most " +
                                std::to_string(kMaxGroundTruthListsWithoutIds) + " such lists are returned");
    result.resize(static_cast<size_t>(rows));
    return result;
}

}  // namespace quorel_kelvaro
