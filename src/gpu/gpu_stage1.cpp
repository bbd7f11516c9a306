// GPU stage-1 scan of an index: the resident set of stage-1 tables and the
// keys of one query against it, through the process-wide OpenCL backend.
#include "gpu/gpu_stage1.h"

#include <cstdio>
#include <initializer_list>

#include "gpu/bound_stage1_launch.h"
#include "gpu/gpu_backend.h"
#include "gpu/opencl_api.h"

namespace quorel_kelvaro {

namespace {

// The kernel keeps the projected query in 512 local floats.
constexpr int kMaxStage1Dim = 512;

// Every successful upload gets a new id, so an owner of tables never takes a
// later set of the same size for its own.
uint64_t last_resident_set_id = 0;
uint64_t resident_set_id = 0;

bool backend_ready() {
    const OpenClBackend& b = opencl_backend;
    return b.context != nullptr && gpu_state == 1 && b.bound_stage1_kernel != nullptr;
}

void release_resident_set() {
    OpenClBackend& b = opencl_backend;
    // A forked child only forgets the parent's handles.
    const bool release = !gpu_inherited_through_fork();
    for (cl_mem* buffer : {&b.stage1_pr1_buf, &b.stage1_e1_buf, &b.stage1_vn_buf}) {
        if (release && *buffer != nullptr) opencl_api->clReleaseMemObject(*buffer);
        *buffer = nullptr;
    }
    b.stage1_n = 0;
    b.stage1_s1 = 0;
    resident_set_id = 0;
}

}  // namespace

uint64_t gpu_stage1_resident_set_id() {
    const auto backend = hold_gpu_backend();
    return resident_set_id;
}

bool kelvaro_gpu_stage1_init(const float* pr1, const float* e1, const float* vn, int N, int s1,
                             const char* /*opencl_lib*/) {
    const auto backend = hold_gpu_backend();
    if (!backend_ready()) return false;
    if (s1 > kMaxStage1Dim) {
        std::fprintf(stderr, "[Quorel Kelvaro] gpu_stage1: s1=%d > 512 unsupported\n", s1);
        return false;
    }
    release_resident_set();

    OpenClBackend& b = opencl_backend;
    const uint64_t rows = static_cast<uint64_t>(N);
    b.stage1_pr1_buf =
        create_read_only_copy(pr1, rows * static_cast<uint64_t>(s1) * sizeof(float),
                              "create gpu_stage1 pr1 buffer", "write gpu_stage1 pr1 buffer");
    if (b.stage1_pr1_buf != nullptr)
        b.stage1_e1_buf = create_read_only_copy(e1, rows * sizeof(float),
                                                "create gpu_stage1 e1 buffer",
                                                "write gpu_stage1 e1 buffer");
    if (b.stage1_e1_buf != nullptr)
        b.stage1_vn_buf = create_read_only_copy(vn, rows * sizeof(float),
                                                "create gpu_stage1 vn buffer",
                                                "write gpu_stage1 vn buffer");
    if (b.stage1_vn_buf == nullptr) {
        release_resident_set();
        return false;
    }
    b.stage1_n = N;
    b.stage1_s1 = s1;
    resident_set_id = ++last_resident_set_id;
    return true;
}

bool kelvaro_gpu_stage1_scan(const float* pq, float qr, float qm, float qn2, int N, int s1,
                             int is_l2, float* out) {
    const auto backend = hold_gpu_backend();
    OpenClBackend& b = opencl_backend;
    if (gpu_inherited_through_fork() && b.stage1_pr1_buf != nullptr) report_inherited_gpu_once();
    if (!backend_ready() || b.stage1_pr1_buf == nullptr || N != b.stage1_n || s1 != b.stage1_s1)
        return false;

    const uint64_t query_bytes = static_cast<uint64_t>(s1) * sizeof(float);
    const float bias[3] = {qr, qm, qn2};
    const uint64_t score_bytes = static_cast<uint64_t>(N) * sizeof(float);
    if (!fill_work_buffer(b.query_buf, b.query_cap, query_bytes, CL_MEM_READ_WRITE, pq,
                     "create gpu_stage1 pq buffer", "write gpu_stage1 pq buffer") ||
        !fill_work_buffer(b.bias_buf, b.bias_cap, sizeof(bias), CL_MEM_READ_ONLY, bias,
                     "create gpu_stage1 bias buffer", "write gpu_stage1 bias buffer") ||
        !fill_work_buffer(b.scores_buf, b.scores_cap, score_bytes, CL_MEM_READ_WRITE, nullptr,
                     "create gpu_stage1 scores buffer", nullptr))
        return false;

    // After a failed launch or read the shared score buffer holds keys of
    // another call: the scan reports failure rather than hand those back.
    const int queries = 1;
    return run_bound_stage1(b.stage1_pr1_buf, b.stage1_e1_buf, b.stage1_vn_buf, queries, N, s1,
                            is_l2, out,
                            {"set gpu_stage1 arguments", "launch gpu_stage1", "read gpu_stage1 scores"});
}

void kelvaro_gpu_stage1_free() {
    const auto backend = hold_gpu_backend();
    release_resident_set();
}

}  // namespace quorel_kelvaro
