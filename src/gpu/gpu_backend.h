// The process-wide OpenCL state shared by every engine and index: the
// availability flag, the one context with its queue, program and kernels, the
// grow-only work buffers and the resident stage-1 set.
//
// One process-wide lock guards all of it: callers on several threads (engine
// searches, the batched bound, the stage-1 set and scans of every index) take
// turns, so no two of them interleave on the shared buffers, kernel
// arguments or queue.
#pragma once

#include <cstdint>
#include <mutex>

#include "gpu/opencl_types.h"

namespace quorel_kelvaro {

// Held by every path that reads or changes the state below. Recursive: the
// engine's public steps (gpu_available, init_gpu_impl) run both on their own
// and inside paths that already hold it. An index takes it only while it
// holds its own lock, never the other way round. A forked child finds it
// free, whoever held it in the parent.
std::unique_lock<std::recursive_mutex> hold_gpu_backend();

// Whether this process is a child forked after its parent loaded the OpenCL
// library: the runtime's own threads stayed behind in the parent, so a call
// into it here may wait for ever. Every GPU path of such a child answers as
// if no device existed (gpu_state 0), and releases no handle.
bool gpu_inherited_through_fork();

// Why a forked child does not use the GPU, as gpu_reason() gives it.
extern const char* const kInheritedGpuReason;

// Writes, once per process, the line saying that the engines and indexes
// that were on the GPU answer on the CPU here.
void report_inherited_gpu_once();

// -1 not yet queried (also after free_gpu_impl), 0 unavailable (no library,
// no GPU device or a failed initialisation), 1 ready.
extern int32_t gpu_state;

// The kernel program (kernels.cl), built into the library.
extern const char* const kernel_source;

struct OpenClBackend {
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel qkt_kernel = nullptr;
    cl_kernel qkt_fused_topk_kernel = nullptr;
    cl_kernel topk_local_kernel = nullptr;
    cl_kernel topk_merge_kernel = nullptr;
    cl_kernel topk_merge_scores_kernel = nullptr;
    cl_kernel l2_correct_kernel = nullptr;
    cl_kernel normalize_queries_kernel = nullptr;
    cl_kernel bound_stage1_kernel = nullptr;

    // Work buffers of the cache (ensure_buffer), each with its byte capacity.
    cl_mem query_buf = nullptr;  // queries, projected queries; read-write
    uint64_t query_cap = 0;
    cl_mem scores_buf = nullptr;  // stage-1 keys; read-write
    uint64_t scores_cap = 0;
    cl_mem topk_idx_buf = nullptr;  // final top-k ids; write-only
    uint64_t topk_idx_cap = 0;
    cl_mem topk_chunk_buf = nullptr;  // per-chunk (score, id) lists; read-write
    uint64_t topk_chunk_cap = 0;
    cl_mem bound_pr1_buf = nullptr;  // batched bound: projection table; read-only
    uint64_t bound_pr1_cap = 0;
    cl_mem bound_e1_buf = nullptr;  // batched bound: residual norms; read-only
    uint64_t bound_e1_cap = 0;
    cl_mem bound_vn_eff_buf = nullptr;  // batched bound: effective norms; read-only
    uint64_t bound_vn_eff_cap = 0;
    cl_mem bias_buf = nullptr;  // (qr, qm, qn2) per query; read-only
    uint64_t bias_cap = 0;

    // Resident stage-1 set of an index, exactly sized, not cached.
    cl_mem stage1_pr1_buf = nullptr;  // N x s1 floats
    int64_t stage1_n = 0;             // 0 when no set is resident
    int64_t stage1_s1 = 0;
    cl_mem stage1_e1_buf = nullptr;  // N floats
    cl_mem stage1_vn_buf = nullptr;  // N floats
};

extern OpenClBackend opencl_backend;

// The buffer cache: keeps `buffer` when it holds at least `need` bytes;
// otherwise releases it and creates one of twice the need with `flags`
// (capacity set first, handle null when the creation fails). Returns the
// creation's error code, CL_SUCCESS when the buffer was kept. A need of 0 with
// no buffer asks for 0 bytes, which OpenCL refuses.
cl_int ensure_buffer(cl_mem& buffer, uint64_t& capacity, uint64_t need, cl_mem_flags flags);

// Writes "[Quorel Kelvaro] OpenCL error in <step>: code <code>" to standard error.
void report_opencl_error(const char* step, cl_int code);

// Blocking transfers of bytes between the host and a buffer, on the queue.
cl_int write_buffer(cl_mem buffer, const void* data, uint64_t bytes);
cl_int read_buffer(cl_mem buffer, void* data, uint64_t bytes);

// The step of a failed OpenCL call and its error code.
struct OpenClFailure {
    const char* step = nullptr;
    cl_int code = CL_SUCCESS;
};

// A read-only buffer of exactly bytes holding a copy of host (not cached);
// null, after the error line of the step that failed, when it cannot be
// created or written. That step and its code go to `failure` when given.
cl_mem create_read_only_copy(const void* host, uint64_t bytes, const char* create_step,
                             const char* write_step, OpenClFailure* failure = nullptr);

// A cached work buffer (ensure_buffer) of at least bytes, filled from host
// unless host is null; false, after the error line of the step that failed,
// when it cannot be created or written.
bool fill_work_buffer(cl_mem& buffer, uint64_t& capacity, uint64_t bytes, cl_mem_flags flags,
                      const void* host, const char* create_step, const char* write_step);

}  // namespace quorel_kelvaro
