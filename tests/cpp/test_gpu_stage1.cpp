// Launch shape of the stage-1 keys of one query.
#include <gtest/gtest.h>

#include "gpu/gpu_stage1.h"

namespace {

using quorel_kelvaro::stage1_launch_shape;

struct ShapeCase {
    int32_t n;
    int32_t groups;
    int32_t local_size;
};

TEST(GpuStage1LaunchShape, SpreadsOneQueryOverUpToSixtyFourGroups) {
    const ShapeCase cases[] = {
        {100, 1, 100},         // fewer documents than one group holds: one group of N
        {300, 2, 256},         // two runs of 256 ids, the second partly empty
        {1000000, 64, 256},    // large corpus: every group used
        {256, 1, 256},         // exactly one full group
        {257, 2, 256},         // one id past a full group needs a second one
        {16384, 64, 256},      // exactly 64 full groups
        {1, 1, 1},             // a single document
        {0, 1, 0},             // nothing to scan: one empty group
    };
    for (const ShapeCase& c : cases) {
        const auto shape = stage1_launch_shape(c.n);
        EXPECT_EQ(shape.groups, c.groups) << "N = " << c.n;
        EXPECT_EQ(shape.local_size, c.local_size) << "N = " << c.n;
    }
}

}  // namespace
