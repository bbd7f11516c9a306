// Launch shape of the stage-1 keys of one query.
#include <gtest/gtest.h>

#include "gpu/kernel_launch.h"

namespace {

using quorel_kelvaro::chunk_layout;

struct ShapeCase {
    int n;
    int chunks;
    int local_size;
};

TEST(GpuStage1Layout, SpreadsOneQueryOverUpToSixtyFourGroups) {
    const ShapeCase cases[] = {
        {100, 1, 100},       // fewer documents than one group holds: one group of N
        {300, 2, 256},       // two runs of 256 ids, the second partly empty
        {1000000, 64, 256},  // large corpus: every group used
        {256, 1, 256},       // exactly one full group
        {257, 2, 256},       // one id past a full group needs a second one
        {16384, 64, 256},    // exactly 64 full groups
        {16385, 64, 256},    // beyond 64 full groups the groups take longer runs
        {1, 1, 1},           // a single document
    };
    for (const ShapeCase& c : cases) {
        const auto layout = chunk_layout(1, c.n);
        EXPECT_EQ(layout.chunks, c.chunks) << "N = " << c.n;
        EXPECT_EQ(layout.local_size, c.local_size) << "N = " << c.n;
    }
}

}  // namespace
