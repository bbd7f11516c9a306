// The OpenCL entry-point table, the launch shape of the chunked kernels, and
// the score matrix and release of the backend on the CPU OpenCL device through
// the forwarding test library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu_backend.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_api.h"
#include "speed/speed_engine.h"

namespace {

using quorel_kelvaro::ChunkLayout;
using quorel_kelvaro::Metric;
using quorel_kelvaro::SpeedEngine;
using quorel_kelvaro::OpenClApi;
using quorel_kelvaro::chunk_layout;

TEST(OpenClApi, TableHoldsTheEighteenEntryPointsInSlotOrder) {
    const char* const expected[] = {
        "clGetPlatformIDs",      "clGetDeviceIDs",         "clCreateContext",
        "clCreateCommandQueue",  "clCreateProgramWithSource", "clBuildProgram",
        "clGetProgramBuildInfo", "clCreateKernel",         "clCreateBuffer",
        "clSetKernelArg",        "clEnqueueNDRangeKernel", "clEnqueueWriteBuffer",
        "clEnqueueReadBuffer",   "clReleaseMemObject",     "clReleaseKernel",
        "clReleaseProgram",      "clReleaseCommandQueue",  "clReleaseContext"};
    std::vector<std::string> listed;
#define QK_LIST_SLOT(name, result, parameters) listed.push_back(#name);
    QK_OPENCL_ENTRY_POINTS(QK_LIST_SLOT)
#undef QK_LIST_SLOT
    ASSERT_EQ(listed.size(), 18u);
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], expected[i]) << i;
    EXPECT_EQ(sizeof(OpenClApi), 18 * sizeof(void*));
}

struct LayoutCase {
    int nq;
    int n;
    int chunks;
    int local_size;
};

class ChunkLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkLayoutTable, ChunksAndLocalSize) {
    const LayoutCase c = GetParam();
    const ChunkLayout layout = chunk_layout(c.nq, c.n);
    EXPECT_EQ(layout.chunks, c.chunks);
    EXPECT_EQ(layout.local_size, c.local_size);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ChunkLayoutTable,
    ::testing::Values(
        LayoutCase{1, 1000, 4, 256},        // 64 chunks wanted, 1000 ids fill only 4 groups of 256
        LayoutCase{1, 1000000, 64, 256},    // one query spreads over 64 groups
        LayoutCase{100, 1000000, 40, 256},  // 4096 / 100 groups per query
        LayoutCase{64, 1000000, 64, 256},   // 64 * 64 = 4096: still 64 per query
        LayoutCase{65, 1000000, 63, 256},   // just past it: 4096 / 65
        LayoutCase{4096, 1000000, 1, 256},  // one group per query
        LayoutCase{5000, 1000000, 1, 256},  // 4096 / 5000 = 0, raised to 1
        LayoutCase{1, 100, 1, 100},         // a small corpus: one group of N items
        LayoutCase{1, 300, 2, 256},         // 300 ids need two groups of 256
        LayoutCase{1, 16128, 63, 256},      // exactly 63 groups of 256
        LayoutCase{1, 16129, 64, 256},      // one id more needs a 64th group
        LayoutCase{1, 1, 1, 1},             // a single vector
        LayoutCase{3, 10, 1, 10},           // batch over fewer ids than one group
        LayoutCase{1, 0, 1, 0}),            // empty corpus: no launchable shape, no division by 0
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        return "nq" + std::to_string(info.param.nq) + "_n" + std::to_string(info.param.n);
    });

// Integer-valued rows and queries, so that every inner product is exact.
std::vector<float> small_integers(int count, int seed) {
    std::vector<float> values(count);
    for (int i = 0; i < count; ++i) values[i] = static_cast<float>((i * 7 + seed * 13) % 7 - 3);
    return values;
}

int failure(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

bool scores_are_exact(const SpeedEngine& engine, const std::vector<float>& corpus,
                      const std::vector<float>& queries, int nq) {
    const int n = engine.num_vectors(), d = engine.dim();
    std::vector<float> out(static_cast<size_t>(nq) * n, -7.0f);
    engine.scores_gpu(queries.data(), nq, out.data());
    for (int i = 0; i < nq; ++i)
        for (int v = 0; v < n; ++v) {
            float s = 0.0f;
            for (int j = 0; j < d; ++j) s += queries[i * d + j] * corpus[v * d + j];
            if (out[static_cast<size_t>(i) * n + v] != s) return false;
        }
    return true;
}

// Score matrix, release of the backend, and a second initialisation that
// builds everything again. Exit code 0 when all holds.
int score_matrix_release_and_rebuild() {
    namespace qk = quorel_kelvaro;
    const int n = 300, d = 5, nq = 3;
    const std::vector<float> corpus = small_integers(n * d, 1), queries = small_integers(nq * d, 2);

    SpeedEngine first(corpus.data(), n, d, Metric::L2, 0, 4, true, QK_OPENCL_SHIM_PATH);
    if (!first.has_gpu()) return failure("no GPU path through the forwarding library");
    if (!scores_are_exact(first, corpus, queries, nq)) return failure("first score matrix");

    SpeedEngine::free_gpu_impl();
    if (qk::gpu_state != -1 || qk::opencl_backend.context != nullptr ||
        qk::opencl_backend.qkt_kernel != nullptr || qk::opencl_backend.query_cap != 0)
        return failure("free_gpu_impl left state behind");

    SpeedEngine second(corpus.data(), n, d, Metric::L2, 0, 4, true, QK_OPENCL_SHIM_PATH);
    if (!second.has_gpu() || qk::gpu_state != 1 || qk::opencl_backend.context == nullptr)
        return failure("no rebuild after free_gpu_impl");
    if (!scores_are_exact(second, corpus, queries, nq)) return failure("rebuilt score matrix");

    // An engine off the GPU path leaves the output as it was.
    const std::vector<float> wide(2 * 513, 1.0f);
    SpeedEngine cpu_engine(wide.data(), 2, 513, Metric::L2, 0, 4, false, QK_OPENCL_SHIM_PATH);
    std::vector<float> untouched(2, -7.0f);
    cpu_engine.scores_gpu(wide.data(), 1, untouched.data());
    if (cpu_engine.has_gpu() || untouched[0] != -7.0f || untouched[1] != -7.0f)
        return failure("scores_gpu wrote without a GPU path");
    return 0;
}

// True when ids holds `count` distinct rows of an n-row corpus per query.
bool distinct_real_rows(const std::vector<int32_t>& ids, size_t count, int n) {
    if (count == 0 || ids.size() % count != 0) return ids.empty();
    for (size_t first = 0; first < ids.size(); first += count) {
        std::vector<int32_t> list(ids.begin() + first, ids.begin() + first + count);
        std::sort(list.begin(), list.end());
        if (list.front() < 0 || list.back() >= n ||
            std::adjacent_find(list.begin(), list.end()) != list.end())
            return false;
    }
    return true;
}

// Queries holding NaN score NaN against every row (so do infinite ones under
// COSINE, scaled by 0), so the device lists stay empty and the GPU path must
// answer exactly as the CPU brute force does. Infinite queries under L2 score
// +inf, -inf or NaN, with +inf ties whose order is each path's own: there the
// answer must hold min(k, N) distinct real rows. Alone or between finite
// queries in a batch, never -1. The bindings refuse such queries; the core is
// driven directly. Exit code 0 when all holds.
int non_finite_queries_answer_as_on_the_cpu() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Rows whose scores are distinct for the finite query, so that its ids
    // do not depend on how either path orders ties.
    const int n = 40, d = 4;
    std::mt19937 generator(7);
    std::normal_distribution<float> normal;
    std::vector<float> corpus(static_cast<size_t>(n) * d);
    for (float& value : corpus) value = normal(generator);
    struct Query {
        std::vector<float> values;
        bool infinite;
    };
    const std::vector<Query> queries = {{{nan, nan, nan, nan}, false},
                                        {{nan, 1, 2, 3}, false},
                                        {{inf, 0, 0, 0}, true},
                                        {{-inf, inf, 1, 1}, true}};
    const std::vector<float> finite = {1, -2, 3, 0.5f};

    for (Metric metric : {Metric::L2, Metric::COSINE}) {
        SpeedEngine engine(corpus.data(), n, d, metric, 0, 4, true, QK_OPENCL_SHIM_PATH);
        if (!engine.has_gpu()) return failure("no GPU path through the forwarding library");
        for (int k : {1, 3, 16, 17, n, n + 5}) {
            const size_t kk = static_cast<size_t>(std::min(k, n));
            for (const Query& query : queries) {
                const bool as_on_the_cpu = !query.infinite || metric == Metric::COSINE;
                const std::vector<int32_t> gpu = engine.search(query.values.data(), k).indices;
                if (!distinct_real_rows(gpu, kk, n) || gpu.size() != kk)
                    return failure("a non-finite query got ids that are no answer");
                if (as_on_the_cpu && gpu != engine.search_cpu(query.values.data(), k).indices)
                    return failure("a non-finite query differs from the CPU answer");
                // Between two finite queries, whose device lists stay as they are.
                std::vector<float> batch = finite;
                batch.insert(batch.end(), query.values.begin(), query.values.end());
                batch.insert(batch.end(), finite.begin(), finite.end());
                const std::vector<int32_t> gpu_batch =
                    engine.search_batch(batch.data(), 3, k).indices;
                const std::vector<int32_t> cpu_batch =
                    engine.search_batch_cpu(batch.data(), 3, k).indices;
                if (!distinct_real_rows(gpu_batch, kk, n) || gpu_batch.size() != 3 * kk)
                    return failure("a batch with a non-finite query got ids that are no answer");
                const bool finite_lists_agree =
                    std::equal(gpu_batch.begin(), gpu_batch.begin() + kk, cpu_batch.begin()) &&
                    std::equal(gpu_batch.end() - kk, gpu_batch.end(), cpu_batch.end() - kk);
                if (!finite_lists_agree || (as_on_the_cpu && gpu_batch != cpu_batch))
                    return failure("a batch with a non-finite query differs from the CPU answer");
            }
        }
    }
    return 0;
}

// The GPU state belongs to the process: each scenario runs in a child, whose
// exit code is the scenario's.
void expect_scenario_passes(int (*scenario)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The CPU device's compiler caches kernels in a directory of its
            // own: a fresh writable one, removed afterwards.
            std::string cache = ::testing::TempDir() + "quorel_pocl_cacheXXXXXX";
            if (mkdtemp(cache.data()) == nullptr) std::exit(failure("no temporary directory"));
            setenv("POCL_CACHE_DIR", cache.c_str(), 1);
            const int code = scenario();
            std::filesystem::remove_all(cache);
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GpuBackendDeathTest, ScoreMatrixReleaseAndRebuild) {
    expect_scenario_passes(score_matrix_release_and_rebuild);
}

TEST(GpuBackendDeathTest, NonFiniteQueriesAnswerAsOnTheCpu) {
    expect_scenario_passes(non_finite_queries_answer_as_on_the_cpu);
}

}  // namespace
