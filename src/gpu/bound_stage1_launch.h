// The bound_stage1 launch and the read of its keys, shared by the engine's
// batched bound and the index's stage-1 scan.
#pragma once

#include "gpu/opencl_types.h"

namespace quorel_kelvaro {

// The step names a failed call of run_bound_stage1 is reported under.
struct BoundStage1Steps {
    const char* set_arguments;
    const char* launch;
    const char* read;
};

// Computes the stage-1 keys of nq projected queries (s1 floats each, in the
// backend's query_buf, their (qr, qm, qn2) in bias_buf) against N rows of the
// tables pr1 (N x s1), e1 and vn_eff into scores_buf, and reads the nq x N keys
// into out. The caller fills the buffers; nq and N are positive. False after
// the error line of the failed step. The score buffer is shared: after a
// failed argument setting or launch it holds another call's keys, and out is
// left untouched.
bool run_bound_stage1(cl_mem pr1, cl_mem e1, cl_mem vn_eff, int nq, int N, int s1, int is_l2,
                      float* out, const BoundStage1Steps& steps);

}  // namespace quorel_kelvaro
