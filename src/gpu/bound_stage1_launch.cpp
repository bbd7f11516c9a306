// The bound_stage1 launch over a chunk layout and the read of its keys.
#include "gpu/bound_stage1_launch.h"

#include <cstdint>

#include "gpu/gpu_backend.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_api.h"

namespace quorel_kelvaro {

bool run_bound_stage1(cl_mem pr1, cl_mem e1, cl_mem vn_eff, int nq, int N, int s1, int is_l2,
                      float* out, const BoundStage1Steps& steps) {
    OpenClBackend& b = opencl_backend;
    const ChunkLayout layout = chunk_layout(nq, N);
    // Any nonzero is_l2 reaches the kernel as 1 and zero as 0, so a caller's flag of 2 still
    // selects the L2 key.
    const int key_is_l2 = is_l2 != 0 ? 1 : 0;
    cl_int code = set_kernel_arguments(b.bound_stage1_kernel, b.query_buf, pr1, e1, vn_eff,
                                       b.scores_buf, b.bias_buf, nq, N, s1, layout.chunks,
                                       key_is_l2);
    if (code != CL_SUCCESS) {
        report_opencl_error(steps.set_arguments, code);
        return false;
    }
    // One work-group of layout.local_size items for each pair of query and chunk, so the global
    // size is nq * chunks * local_size.
    code = launch_kernel(b.queue, b.bound_stage1_kernel,
                         static_cast<size_t>(nq) * layout.chunks * layout.local_size,
                         layout.local_size);
    if (code != CL_SUCCESS) {
        report_opencl_error(steps.launch, code);
        return false;
    }
    // Computed in 64 bits: for example nq = 1000 and N = 1,000,000 give 4,000,000,000 bytes, more
    // than a 32-bit int holds.
    const uint64_t key_bytes = static_cast<uint64_t>(nq) * static_cast<uint64_t>(N) * sizeof(float);
    code = read_buffer(b.scores_buf, out, key_bytes);
    if (code != CL_SUCCESS) {
        report_opencl_error(steps.read, code);
        return false;
    }
    return true;
}

}  // namespace quorel_kelvaro
