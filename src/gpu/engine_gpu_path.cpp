// The engine's GPU path: enabling it at construction, the fused top-k behind
// search and search_batch, the batched stage-1 bound and the full score matrix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/pair_dots.h"
#include "common/query_scale.h"
#include "gpu/bound_stage1_launch.h"
#include "gpu/gpu_backend.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_api.h"
#include "gpu/opencl_loader.h"
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

namespace {

// The fused top-k keeps the query in 512 local floats and carries ids as
// floats, exact below 2^24.
constexpr int kMaxGpuDim = 512;
constexpr int kMaxGpuVectors = 16777215;
constexpr int kMaxGpuIds = 16;

// Why the GPU kernels cannot serve an engine of this shape; empty when they can.
std::string gpu_limit_reason(int n, int dim) {
    if (dim > kMaxGpuDim)
        return "dim " + std::to_string(dim) + " exceeds the GPU kernels' limit of " +
               std::to_string(kMaxGpuDim);
    if (n > kMaxGpuVectors)
        return std::to_string(n) + " vectors exceed the GPU kernels' limit of " +
               std::to_string(kMaxGpuVectors);
    return {};
}

const char* const kBuffersRequiredText =
    "SpeedEngine: GPU required but the engine's device buffers could not be created. Reason: ";

// Keeps the engine on the CPU for reason: with the GPU required, throws
// required_text + reason + advice; otherwise writes the fallback line.
void decline_gpu(std::string& gpu_reason, bool require_gpu, std::string reason,
                 const char* required_text, const char* advice = "") {
    gpu_reason = std::move(reason);
    if (require_gpu) throw std::runtime_error(required_text + gpu_reason + advice);
    std::fprintf(stderr,
                 "[Quorel Kelvaro] SpeedEngine: GPU unavailable \xE2\x80\x94 falling back to CPU "
                 "backend. Reason: %s\n",
                 gpu_reason.c_str());
}

// The queries (in order) whose list of kk device ids holds an id that is no
// row of the n-row corpus: the device leaves -1 in a place no candidate
// filled. (The kernels never put an id in a list twice.)
std::vector<int> queries_with_short_lists(const std::vector<int32_t>& ids, int nq, int kk, int n) {
    std::vector<int> short_queries;
    for (int query = 0; query < nq; ++query) {
        const int32_t* list = ids.data() + static_cast<int64_t>(query) * kk;
        if (std::any_of(list, list + kk, [n](int32_t id) { return id < 0 || id >= n; }))
            short_queries.push_back(query);
    }
    return short_queries;
}

}  // namespace

const char* const kNoDeviceRequiredText =
    "SpeedEngine: GPU required but no OpenCL device is available. Reason: ";

bool SpeedEngine::has_gpu() const { return has_gpu_ && !gpu_inherited_through_fork(); }

const std::string& SpeedEngine::gpu_reason() const {
    static const std::string inherited(kInheritedGpuReason);
    return has_gpu_ && gpu_inherited_through_fork() ? inherited : gpu_reason_;
}

bool SpeedEngine::searches_on_gpu() const {
    if (!has_gpu_) return false;
    if (!gpu_inherited_through_fork()) return true;
    report_inherited_gpu_once();
    return false;
}

void SpeedEngine::enable_gpu(const CorpusValues& corpus, int n, int dim) {
    const auto backend = hold_gpu_backend();
    std::string limit = gpu_limit_reason(n, dim);
    if (!limit.empty())
        return decline_gpu(gpu_reason_, require_gpu_, std::move(limit),
                           "SpeedEngine: GPU required but the GPU kernels cannot serve this "
                           "engine. Reason: ");
    // Nothing of the parent's OpenCL runtime is called, not even to load a
    // library: it may wait for threads that did not survive the fork.
    if (gpu_inherited_through_fork())
        return decline_gpu(gpu_reason_, require_gpu_, kInheritedGpuReason, kNoDeviceRequiredText);

    const char* path = opencl_lib_.empty() ? nullptr : opencl_lib_.c_str();
    if (!load_opencl(path))
        return decline_gpu(gpu_reason_, require_gpu_,
                           "OpenCL loader not found: " + chosen_opencl_library(path),
                           "SpeedEngine: GPU required but the OpenCL loader is missing. Reason: ",
                           ". Set SpeedEngine(opencl_lib=...) or QUOREL_OPENCL_LIB to an "
                           "installed loader/driver .so.");
    if (!gpu_available())
        return decline_gpu(gpu_reason_, require_gpu_, "no OpenCL GPU device found",
                           kNoDeviceRequiredText);
    init_gpu_impl();
    if (gpu_state != 1)
        return decline_gpu(gpu_reason_, require_gpu_, "OpenCL kernels failed to build",
                           "SpeedEngine: GPU required but the OpenCL backend failed to "
                           "initialize. Reason: ");

    // The device is ready; what is left is placing this engine's corpus on it.
    if (n <= 0 || dim <= 0)
        return decline_gpu(gpu_reason_, require_gpu_,
                           "empty corpus: " + std::to_string(n) + " vectors of dimension " +
                               std::to_string(dim) + " leave no device buffer to create",
                           kBuffersRequiredText);
    OpenClFailure failure;
    corpus_buf_ =
        create_read_only_copy(corpus.data(), static_cast<uint64_t>(n) * dim * sizeof(float),
                              "create corpus buffer", "write corpus buffer", &failure);
    if (corpus_buf_ != nullptr) {
        const std::vector<float> unit_norms =
            cosine_ ? std::vector<float>(n, 1.0f) : std::vector<float>();
        norms_buf_ = create_read_only_copy(cosine_ ? unit_norms.data() : norms_.data(),
                                           static_cast<uint64_t>(n) * sizeof(float),
                                           "create norms buffer", "write norms buffer", &failure);
    }
    if (norms_buf_ == nullptr) {
        release_device_buffers();
        return decline_gpu(gpu_reason_, require_gpu_,
                           std::string("OpenCL error in ") + failure.step + ": code " +
                               std::to_string(failure.code),
                           kBuffersRequiredText);
    }
    has_gpu_ = true;
    std::fprintf(stderr,
                 "[Quorel Kelvaro] SpeedEngine: GPU backend enabled (OpenCL QK^T + device topk, "
                 "JIT-compiled kernels).\n");
}

void SpeedEngine::release_device_buffers() {
    const auto backend = hold_gpu_backend();
    // A forked child only forgets the parent's handles.
    const bool release = !gpu_inherited_through_fork();
    if (release && corpus_buf_ != nullptr) opencl_api->clReleaseMemObject(corpus_buf_);
    if (release && norms_buf_ != nullptr) opencl_api->clReleaseMemObject(norms_buf_);
    corpus_buf_ = nullptr;
    norms_buf_ = nullptr;
}

SpeedSearchResult SpeedEngine::scores_gpu_topk(const float* queries, int nq, int k,
                                               std::vector<int32_t>& ids) const {
    SpeedSearchResult record;
    record.bound_pairs = static_cast<int64_t>(n_) * nq;
    if (nq < 0 || k < 0) throw std::length_error("scores_gpu_topk: negative id count");
    ids.clear();
    const int kk = std::min(k, n_);
    if (nq == 0 || kk == 0) return record;
    // The device normalises a cosine query from its single-precision sum of
    // squares, which overflows or meets the zero guard at extreme norms: such
    // a query is brought into range by a power of two before it is uploaded.
    std::vector<float> queries_in_range;
    if (cosine_) queries = cosine_queries_in_range(queries, nq, dim_, queries_in_range);
    // More ids than a device list holds: the whole request goes to the CPU,
    // so every backend returns min(k, N) ids per query.
    if (kk > kMaxGpuIds) {
        ids = search_batch_cpu(queries, nq, kk).indices;
        return record;
    }

    // A failed OpenCL call never yields ids: the batch is answered on the CPU,
    // by brute force and with the same number of ids per query.
    // The CPU work runs after the backend is let go: it is long, and the other
    // users of the backend need not wait for it.
    std::unique_lock<std::recursive_mutex> backend = hold_gpu_backend();
    const auto answer_on_cpu = [&](const char* step, cl_int code) {
        report_opencl_error(step, code);
        backend.unlock();
        ids = search_batch_cpu(queries, nq, kk).indices;
        return record;
    };

    OpenClBackend& b = opencl_backend;
    const uint64_t query_bytes = static_cast<uint64_t>(nq) * dim_ * sizeof(float);
    cl_int code = ensure_buffer(b.query_buf, b.query_cap, query_bytes, CL_MEM_READ_WRITE);
    if (code != CL_SUCCESS) return answer_on_cpu("create topk query buffer", code);
    code = write_buffer(b.query_buf, queries, query_bytes);
    if (code != CL_SUCCESS) return answer_on_cpu("write topk query buffer", code);

    if (cosine_) {
        code = set_kernel_arguments(b.normalize_queries_kernel, b.query_buf, b.query_buf, nq, dim_);
        if (code != CL_SUCCESS) return answer_on_cpu("set normalize_queries arguments", code);
        code = launch_kernel(b.queue, b.normalize_queries_kernel, static_cast<size_t>(nq) * 256,
                             256);
        if (code != CL_SUCCESS) return answer_on_cpu("launch normalize_queries", code);
    }

    code = ensure_buffer(b.topk_idx_buf, b.topk_idx_cap,
                         static_cast<uint64_t>(nq) * kk * sizeof(int32_t), CL_MEM_WRITE_ONLY);
    if (code != CL_SUCCESS) return answer_on_cpu("create topk ids buffer", code);

    const ChunkLayout layout = chunk_layout(nq, n_);
    code = ensure_buffer(b.topk_chunk_buf, b.topk_chunk_cap,
                         static_cast<uint64_t>(nq) * layout.chunks * kk * 2 * sizeof(float),
                         CL_MEM_READ_WRITE);
    if (code != CL_SUCCESS) return answer_on_cpu("create topk chunk buffer", code);

    const int is_l2 = cosine_ ? 0 : 1;
    code = set_kernel_arguments(b.qkt_fused_topk_kernel, b.query_buf, corpus_buf_, norms_buf_,
                                b.topk_chunk_buf, nq, n_, dim_, kk, layout.chunks, is_l2);
    if (code != CL_SUCCESS) return answer_on_cpu("set qkt_fused_topk arguments", code);
    code = launch_kernel(b.queue, b.qkt_fused_topk_kernel,
                         static_cast<size_t>(nq) * layout.chunks * layout.local_size,
                         layout.local_size);
    if (code != CL_SUCCESS) return answer_on_cpu("launch qkt_fused_topk", code);

    code = set_kernel_arguments(b.topk_merge_scores_kernel, b.topk_chunk_buf, b.topk_idx_buf, nq,
                                kk, layout.chunks);
    if (code != CL_SUCCESS) return answer_on_cpu("set topk_merge_scores arguments", code);
    code = launch_kernel(b.queue, b.topk_merge_scores_kernel,
                         static_cast<size_t>(nq) * layout.local_size, layout.local_size);
    if (code != CL_SUCCESS) return answer_on_cpu("launch topk_merge_scores", code);

    ids.assign(static_cast<size_t>(nq) * kk, 0);
    code = read_buffer(b.topk_idx_buf, ids.data(), ids.size() * sizeof(int32_t));
    if (code != CL_SUCCESS) return answer_on_cpu("read topk ids", code);

    // Queries whose device list came up short (fewer than kk scores could
    // enter it: NaN, or below -1e29) are answered again on the CPU, together
    // in one batch, so that no id the device did not fill leaves this path.
    backend.unlock();
    const std::vector<int> short_queries = queries_with_short_lists(ids, nq, kk, n_);
    if (short_queries.empty()) return record;
    std::vector<float> again(short_queries.size() * static_cast<size_t>(dim_));
    for (size_t i = 0; i < short_queries.size(); ++i)
        std::copy_n(queries + static_cast<int64_t>(short_queries[i]) * dim_, dim_,
                    again.data() + i * dim_);
    const std::vector<int32_t> answers =
        search_batch_cpu(again.data(), static_cast<int>(short_queries.size()), kk).indices;
    for (size_t i = 0; i < short_queries.size(); ++i)
        std::copy_n(answers.data() + i * kk, kk,
                    ids.data() + static_cast<int64_t>(short_queries[i]) * kk);
    return record;
}

void SpeedEngine::bound_stage1_gpu(const float* pq_batch, const float* pr1, const float* e1,
                                   const float* vn_eff, const float* bias, int nq, int N, int s1,
                                   int is_l2, float* out) const {
    if (!searches_on_gpu()) return;
    if (s1 > kMaxGpuDim) {
        std::fprintf(stderr, "[Quorel Kelvaro] bound_stage1_gpu: s1=%d > 512 unsupported\n", s1);
        return;
    }
    // No bound to compute: nothing to launch over.
    if (nq <= 0 || N <= 0) return;

    const auto backend = hold_gpu_backend();
    OpenClBackend& b = opencl_backend;
    struct Upload {
        cl_mem* buffer;
        uint64_t* capacity;
        uint64_t bytes;
        cl_mem_flags flags;
        const char* create_step;
        const char* write_step;
        const float* source;
    };
    const uint64_t rows = static_cast<uint64_t>(N);
    const uint64_t queries = static_cast<uint64_t>(nq);
    const Upload uploads[] = {
        {&b.query_buf, &b.query_cap, queries * s1 * 4, CL_MEM_READ_WRITE, "create bound pq buffer",
         "write bound pq buffer", pq_batch},
        {&b.bound_pr1_buf, &b.bound_pr1_cap, rows * s1 * 4, CL_MEM_READ_ONLY,
         "create bound pr1 buffer", "write bound pr1 buffer", pr1},
        {&b.bound_e1_buf, &b.bound_e1_cap, rows * 4, CL_MEM_READ_ONLY, "create bound e1 buffer",
         "write bound e1 buffer", e1},
        {&b.bound_vn_eff_buf, &b.bound_vn_eff_cap, rows * 4, CL_MEM_READ_ONLY,
         "create bound vn_eff buffer", "write bound vn_eff buffer", vn_eff},
        {&b.bias_buf, &b.bias_cap, queries * 12, CL_MEM_READ_ONLY, "create bound bias buffer",
         "write bound bias buffer", bias},
        {&b.scores_buf, &b.scores_cap, queries * rows * 4, CL_MEM_READ_WRITE,
         "create bound scores buffer", nullptr, nullptr},
    };
    for (const Upload& upload : uploads)
        if (!fill_work_buffer(*upload.buffer, *upload.capacity, upload.bytes, upload.flags,
                              upload.source, upload.create_step, upload.write_step))
            return;

    run_bound_stage1(b.bound_pr1_buf, b.bound_e1_buf, b.bound_vn_eff_buf, nq, N, s1, is_l2, out,
                     {"set bound_stage1 arguments", "launch bound_stage1", "read bound scores"});
}

void SpeedEngine::scores_gpu(const float* queries, int nq, float* out) const {
    if (!searches_on_gpu() || nq <= 0) return;
    const auto backend = hold_gpu_backend();
    init_gpu_impl();

    const int d = dim_;
    std::vector<float> host_queries(queries, queries + static_cast<size_t>(nq) * d);
    if (cosine_) {
        for (int i = 0; i < nq; ++i) {
            float* row = host_queries.data() + static_cast<size_t>(i) * d;
            const int exponent = cosine_scale_exponent(row, d);
            if (exponent != 0) scale_by_power_of_two(row, d, exponent, row);
            const float sum = kernels::dot_in_order(row, row, d);
            const float scale = sum > 1e-12f ? 1.0f / std::sqrt(sum) : 0.0f;
            for (int j = 0; j < d; ++j) row[j] *= scale;
        }
    }

    OpenClBackend& b = opencl_backend;
    const uint64_t score_bytes = static_cast<uint64_t>(nq) * n_ * sizeof(float);
    cl_mem query_buffer =
        create_read_only_copy(host_queries.data(), host_queries.size() * sizeof(float),
                              "create qkt query buffer", "write qkt query buffer");
    if (query_buffer == nullptr) return;
    cl_int code = CL_SUCCESS;
    cl_mem score_buffer =
        opencl_api->clCreateBuffer(b.context, CL_MEM_READ_WRITE, score_bytes, nullptr, &code);
    const char* failed_step = code != CL_SUCCESS ? "create qkt scores buffer" : nullptr;
    if (failed_step == nullptr) {
        code = set_kernel_arguments(b.qkt_kernel, query_buffer, corpus_buf_, score_buffer, nq, n_, d);
        if (code != CL_SUCCESS) failed_step = "set qkt arguments";
    }
    if (failed_step == nullptr) {
        code = launch_kernel(b.queue, b.qkt_kernel, static_cast<size_t>(nq) * 256, 256);
        if (code != CL_SUCCESS) failed_step = "launch qkt";
    }
    if (failed_step == nullptr) {
        code = read_buffer(score_buffer, out, score_bytes);
        if (code != CL_SUCCESS) failed_step = "read qkt scores";
    }
    if (failed_step != nullptr) report_opencl_error(failed_step, code);
    if (score_buffer != nullptr) opencl_api->clReleaseMemObject(score_buffer);
    opencl_api->clReleaseMemObject(query_buffer);
}

}  // namespace quorel_kelvaro
