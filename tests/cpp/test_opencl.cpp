// The OpenCL entry-point table against the system's declarations, and the
// launch shape of the chunked kernels.
#include <gtest/gtest.h>

#include <type_traits>

#include "gpu/kernel_launch.h"
#include "gpu/opencl_api.h"

namespace {

using quorel_kelvaro::ChunkLayout;
using quorel_kelvaro::OpenClApi;
using quorel_kelvaro::chunk_layout;

// Every slot has exactly the type of the function that <CL/cl.h> declares.
#define QK_CHECK_SLOT_TYPE(name, result, parameters)                                 \
    static_assert(std::is_same_v<decltype(OpenClApi::name), decltype(&::name)>,     \
                  #name " differs from the system declaration");
QK_OPENCL_ENTRY_POINTS(QK_CHECK_SLOT_TYPE)
#undef QK_CHECK_SLOT_TYPE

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
        LayoutCase{1, 0, 1, 0}));           // empty corpus: no launchable shape, no division by 0

}  // namespace
