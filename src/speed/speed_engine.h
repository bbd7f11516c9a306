// The fast search engine: brute force or anchor lists, on the CPU or the GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/opencl_types.h"
#include "index/config.h"

namespace quorel_kelvaro {

struct SpeedSearchResult {
    std::vector<int32_t> indices;
    double latency_ms = 0.0;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
};

// An allocator whose value-initialisation leaves the value unwritten: a
// vector sized with it takes its pages unfilled, and the threads that write
// its rows first are the ones that touch them, side by side, instead of one
// thread zeroing the whole copy beforehand.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The engine's copy of the corpus, row after row.
using CorpusValues = std::vector<float, UnfilledAllocator<float>>;

class SpeedEngine {
public:
    // Copies n rows of dim values (unit rows under COSINE, plain values under
    // L2), builds anchors when n_anchors > 1 and tries the GPU. n = 0 gives an
    // empty engine; a negative n throws std::length_error. An engine that
    // ends on the CPU (no library, device or program; a corpus empty or beyond
    // the kernels' limits; a device buffer not created) says why in
    // gpu_reason(), and with require_gpu throws std::runtime_error instead.
    // The anchor construction throws Interrupted when the caller's poll asks
    // to stop.
    SpeedEngine(const float* corpus_f32, int n, int dim, Metric metric, int n_anchors = 0,
                int nprobe = 4, bool require_gpu = false, const std::string& opencl_lib = "");
    SpeedEngine(const unsigned char* corpus_u8, int n, int dim, Metric metric, int n_anchors = 0,
                int nprobe = 4, bool require_gpu = false, const std::string& opencl_lib = "");
    ~SpeedEngine();
    SpeedEngine(const SpeedEngine&) = delete;
    SpeedEngine& operator=(const SpeedEngine&) = delete;

    // Top-k of one query of dim floats, best first. k <= 0: no ids; k above
    // the candidate count: every candidate. On the GPU path the candidates
    // are all N vectors, so min(k, N) ids.
    SpeedSearchResult search(const float* query, int k) const;
    SpeedSearchResult search_cpu(const float* query, int k) const;
    // Brute-force top-k of nq queries, ids query after query. nq = 0 or k <= 0:
    // no ids; a negative nq throws std::length_error. The CPU scan throws
    // Interrupted when the caller's poll asks to stop.
    SpeedSearchResult search_batch(const float* queries, int nq, int k) const;
    SpeedSearchResult search_batch_cpu(const float* queries, int nq, int k) const;

    // GPU top-k behind search and search_batch (only while has_gpu_): leaves
    // nq * min(k, N) ids in `ids`, query after query, best first, each list
    // distinct rows ranked as the CPU brute force ranks them (NaN worst), and
    // returns bound_pairs = N * nq. k = 0 or nq = 0: no ids and no device work;
    // a negative k or nq throws std::length_error. The CPU brute force
    // answers what the device cannot: k above 16 (the whole request), a query
    // whose device list comes up short of min(k, N) (NaN scores, or below
    // -1e29), and after a failed OpenCL call, which is reported on standard
    // error, the whole batch.
    SpeedSearchResult scores_gpu_topk(const float* queries, int nq, int k,
                                      std::vector<int32_t>& ids) const;
    // Batched stage-1 bound keys of nq projected queries against N caller
    // rows, written to out (nq x N). out is untouched without the GPU path,
    // for s1 > 512, for nq = 0 or N = 0, and after a failed OpenCL call.
    void bound_stage1_gpu(const float* pq_batch, const float* pr1, const float* e1,
                          const float* vn_eff, const float* bias, int nq, int N, int s1, int is_l2,
                          float* out) const;
    // Full inner-product matrix (nq x N, queries unit-scaled under COSINE) on
    // the GPU; out is untouched without the GPU path or after a failed call.
    void scores_gpu(const float* queries, int nq, float* out) const;

    // The process-wide device query (cached), one-time initialisation and
    // release of the GPU context; see gpu/gpu_backend.h.
    static bool gpu_available();
    static void init_gpu_impl();
    static void free_gpu_impl();

    // In a child forked after the engine went to the GPU, the engine is on the
    // CPU: has_gpu() is false and gpu_reason() says why.
    bool has_gpu() const;
    const char* backend_name() const { return has_gpu() ? "gpu" : "cpu"; }
    const std::string& gpu_reason() const;
    int32_t num_vectors() const { return n_; }
    int32_t dim() const { return dim_; }

    // Anchor table and lists, for inspection by tests.
    const std::vector<float>& anchors() const { return anchors_; }
    const std::vector<std::vector<int32_t>>& anchor_lists() const { return lists_; }

private:
    int32_t n_ = 0;
    int32_t dim_ = 0;
    bool cosine_ = false;
    bool has_gpu_ = false;
    bool require_gpu_ = false;
    std::string gpu_reason_;
    std::string opencl_lib_;
    int32_t n_anchors_ = 0;
    int32_t nprobe_ = 4;
    bool anchors_built_ = false;
    std::vector<float> anchors_;
    std::vector<std::vector<int32_t>> lists_;
    CorpusValues corpus_;
    CorpusValues norms_;
    cl_mem corpus_buf_ = nullptr;
    cl_mem norms_buf_ = nullptr;

    // Takes the anchor settings, builds the anchors when n_anchors > 1 and
    // tries the GPU: the closing steps of both constructors.
    void finish_construction(int n_anchors, int nprobe);
    void build_anchors();
    void enable_gpu(const CorpusValues& corpus, int n, int dim);
    void release_device_buffers();
    // Whether the searches take the GPU path: has_gpu(), and in a forked
    // child the one-time line saying that they do not.
    bool searches_on_gpu() const;
};

}  // namespace quorel_kelvaro
