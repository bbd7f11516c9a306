// Launch shapes and argument setting shared by the GPU paths.
#pragma once

#include <algorithm>
#include <cstddef>

#include "gpu/opencl_api.h"

namespace quorel_kelvaro {

// Work-groups per query (chunks) and work-items per group for a launch over
// nq queries and n vectors: up to 64 chunks for one query, at most 4096
// groups in all while nq <= 4096 (one per query beyond), and never more chunks
// than the vectors fill groups of local_size. n = 0 gives local_size 0, which
// no launch accepts; callers never launch over an empty corpus.
struct ChunkLayout {
    int chunks = 1;
    int local_size = 0;
};

inline ChunkLayout chunk_layout(int nq, int n) {
    const int groups_per_query = static_cast<long long>(nq) * 64 <= 4096 ? 64 : 4096 / nq;
    ChunkLayout layout;
    layout.local_size = std::min(n, 256);
    int chunks = std::max(1, std::min(groups_per_query, n));
    if (static_cast<long long>(n) < static_cast<long long>(chunks) * layout.local_size)
        chunks = (n + layout.local_size - 1) / layout.local_size;
    layout.chunks = std::max(chunks, 1);
    return layout;
}

// Sets the kernel's arguments in order (buffers by address, ints as 4-byte
// values); returns the first error code, CL_SUCCESS when all were set.
template <class... Arguments>
cl_int set_kernel_arguments(cl_kernel kernel, const Arguments&... arguments) {
    cl_int code = CL_SUCCESS;
    cl_uint position = 0;
    ((code = code != CL_SUCCESS ? code
                                : opencl_api->clSetKernelArg(kernel, position, sizeof(Arguments),
                                                             &arguments),
      ++position),
     ...);
    return code;
}

// One-dimensional launch with no global offset.
inline cl_int launch_kernel(cl_command_queue queue, cl_kernel kernel, size_t global_size,
                            size_t local_size) {
    return opencl_api->clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global_size,
                                              &local_size, 0, nullptr, nullptr);
}

}  // namespace quorel_kelvaro
