// GPU stage-1 scan of an index: the resident set of stage-1 tables and the
// keys of one query against it, through the process-wide OpenCL backend.
#include "gpu/gpu_stage1.h"

#include <algorithm>
#include <cstdio>

#include "gpu/gpu_backend.h"

namespace quorel_kelvaro {

namespace {

// A new id for every upload, so an owner of tables never mistakes a later set
// of the same size for its own.
uint64_t last_resident_set_id = 0;
uint64_t resident_set_id = 0;

bool backend_ready() {
    const OpenClBackend& gpu = opencl_backend;
    return gpu.context != nullptr && gpu_state == 1 && gpu.bound_stage1_kernel != nullptr;
}

void report_error(const char* step, cl_int code) {
    std::fprintf(stderr, "[Quorel Kelvaro] OpenCL error in %s: code %d\n", step, code);
}

void release_resident_set() {
    OpenClBackend& gpu = opencl_backend;
    for (cl_mem* buffer : {&gpu.stage1_pr1_buf, &gpu.stage1_e1_buf, &gpu.stage1_vn_buf}) {
        if (*buffer != nullptr) opencl_api->clReleaseMemObject(*buffer);
        *buffer = nullptr;
    }
    gpu.stage1_n = 0;
    gpu.stage1_s1 = 0;
    resident_set_id = 0;
}

// A read-only buffer of exactly bytes, filled from host by a blocking write;
// null after the error line when it cannot be created.
cl_mem upload_resident_table(const float* host, uint64_t bytes, const char* step) {
    const OpenClBackend& gpu = opencl_backend;
    cl_int code = CL_SUCCESS;
    cl_mem buffer = opencl_api->clCreateBuffer(gpu.context, CL_MEM_READ_ONLY,
                                               static_cast<size_t>(bytes), nullptr, &code);
    if (code != CL_SUCCESS || buffer == nullptr) {
        report_error(step, code);
        if (buffer != nullptr) opencl_api->clReleaseMemObject(buffer);
        return nullptr;
    }
    opencl_api->clEnqueueWriteBuffer(gpu.queue, buffer, CL_TRUE, 0, static_cast<size_t>(bytes),
                                     host, 0, nullptr, nullptr);
    return buffer;
}

}  // namespace

Stage1LaunchShape stage1_launch_shape(int32_t N) {
    Stage1LaunchShape shape;
    int32_t groups = std::min(std::max(N, 1), 64);
    const int32_t local_size = std::min(N, 256);
    if (static_cast<int64_t>(N) < static_cast<int64_t>(groups) * local_size)
        groups = static_cast<int32_t>((static_cast<int64_t>(N) + local_size - 1) / local_size);
    shape.groups = std::max(groups, 1);
    shape.local_size = local_size;
    return shape;
}

uint64_t gpu_stage1_resident_set_id() { return resident_set_id; }

bool kelvaro_gpu_stage1_init(const float* pr1, const float* e1, const float* vn, int N, int s1,
                             const char* /*opencl_lib*/) {
    if (!backend_ready()) return false;
    if (s1 > 512) {
        std::fprintf(stderr, "[Quorel Kelvaro] gpu_stage1: s1=%d > 512 unsupported\n", s1);
        return false;
    }
    // A negative count describes no table at all.
    if (N < 0 || s1 < 0) return false;
    release_resident_set();

    OpenClBackend& gpu = opencl_backend;
    const uint64_t n = static_cast<uint64_t>(N);
    gpu.stage1_pr1_buf = upload_resident_table(pr1, n * static_cast<uint64_t>(s1) * sizeof(float),
                                               "create gpu_stage1 pr1 buffer");
    if (gpu.stage1_pr1_buf != nullptr)
        gpu.stage1_e1_buf = upload_resident_table(e1, n * sizeof(float), "create gpu_stage1 e1 buffer");
    if (gpu.stage1_e1_buf != nullptr)
        gpu.stage1_vn_buf = upload_resident_table(vn, n * sizeof(float), "create gpu_stage1 vn buffer");
    if (gpu.stage1_vn_buf == nullptr) {
        release_resident_set();
        return false;
    }
    gpu.stage1_n = N;
    gpu.stage1_s1 = s1;
    resident_set_id = ++last_resident_set_id;
    return true;
}

bool kelvaro_gpu_stage1_scan(const float* pq, float qr, float qm, float qn2, int N, int s1,
                             int is_l2, float* out) {
    OpenClBackend& gpu = opencl_backend;
    if (!backend_ready() || gpu.stage1_pr1_buf == nullptr || N != gpu.stage1_n ||
        s1 != gpu.stage1_s1)
        return false;

    cl_int code = ensure_buffer(gpu.query_buf, gpu.query_cap,
                                static_cast<uint64_t>(s1) * sizeof(float), CL_MEM_READ_WRITE);
    if (code != CL_SUCCESS || gpu.query_buf == nullptr) {
        report_error("create gpu_stage1 pq buffer", code);
        return false;
    }
    opencl_api->clEnqueueWriteBuffer(gpu.queue, gpu.query_buf, CL_TRUE, 0,
                                     static_cast<size_t>(s1) * sizeof(float), pq, 0, nullptr,
                                     nullptr);

    const float bias[3] = {qr, qm, qn2};
    code = ensure_buffer(gpu.bias_buf, gpu.bias_cap, sizeof(bias), CL_MEM_READ_ONLY);
    if (code != CL_SUCCESS || gpu.bias_buf == nullptr) {
        report_error("create gpu_stage1 bias buffer", code);
        return false;
    }
    opencl_api->clEnqueueWriteBuffer(gpu.queue, gpu.bias_buf, CL_TRUE, 0, sizeof(bias), bias, 0,
                                     nullptr, nullptr);

    const size_t score_bytes = static_cast<size_t>(N) * sizeof(float);
    code = ensure_buffer(gpu.scores_buf, gpu.scores_cap, score_bytes, CL_MEM_READ_WRITE);
    if (code != CL_SUCCESS || gpu.scores_buf == nullptr) {
        report_error("create gpu_stage1 scores buffer", code);
        return false;
    }

    const Stage1LaunchShape shape = stage1_launch_shape(N);
    const cl_int queries = 1;
    const cl_int n = N;
    const cl_int dims = s1;
    const cl_int groups = shape.groups;
    const cl_int l2 = is_l2 != 0 ? 1 : 0;
    cl_kernel kernel = gpu.bound_stage1_kernel;
    opencl_api->clSetKernelArg(kernel, 0, sizeof(cl_mem), &gpu.query_buf);
    opencl_api->clSetKernelArg(kernel, 1, sizeof(cl_mem), &gpu.stage1_pr1_buf);
    opencl_api->clSetKernelArg(kernel, 2, sizeof(cl_mem), &gpu.stage1_e1_buf);
    opencl_api->clSetKernelArg(kernel, 3, sizeof(cl_mem), &gpu.stage1_vn_buf);
    opencl_api->clSetKernelArg(kernel, 4, sizeof(cl_mem), &gpu.scores_buf);
    opencl_api->clSetKernelArg(kernel, 5, sizeof(cl_mem), &gpu.bias_buf);
    opencl_api->clSetKernelArg(kernel, 6, sizeof(cl_int), &queries);
    opencl_api->clSetKernelArg(kernel, 7, sizeof(cl_int), &n);
    opencl_api->clSetKernelArg(kernel, 8, sizeof(cl_int), &dims);
    opencl_api->clSetKernelArg(kernel, 9, sizeof(cl_int), &groups);
    opencl_api->clSetKernelArg(kernel, 10, sizeof(cl_int), &l2);
    const size_t global_size = static_cast<size_t>(shape.groups) * shape.local_size;
    const size_t local_size = static_cast<size_t>(shape.local_size);
    opencl_api->clEnqueueNDRangeKernel(gpu.queue, kernel, 1, nullptr, &global_size, &local_size, 0,
                                       nullptr, nullptr);
    opencl_api->clEnqueueReadBuffer(gpu.queue, gpu.scores_buf, CL_TRUE, 0, score_bytes, out, 0,
                                    nullptr, nullptr);
    return true;
}

void kelvaro_gpu_stage1_free() { release_resident_set(); }

}  // namespace quorel_kelvaro
