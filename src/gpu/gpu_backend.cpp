// The process-wide OpenCL state: device query, one-time initialisation,
// release, and the grow-only work-buffer cache.
#include "gpu/gpu_backend.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include "gpu/opencl_api.h"
#include "gpu/opencl_loader.h"
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

// Starts unqueried. gpu_available caches its verdict here under the backend lock, so only the
// first call looks at the runtime, and free_gpu_impl sets it back to -1 so the next query starts
// over.
int32_t gpu_state = -1;
OpenClBackend opencl_backend;

const char* const kInheritedGpuReason =
    "the OpenCL backend was brought up by the parent process, and a forked child cannot use it";

namespace {

// Raw aligned bytes rather than a mutex object, so the fork handler can build a fresh mutex in
// place over whatever state the parent's lock was in.
alignas(std::recursive_mutex) unsigned char backend_mutex_storage[sizeof(std::recursive_mutex)];
// Set only by the child handler, and only when the parent had loaded the library or queried the
// GPU.
bool inherited_through_fork = false;
// Atomic, so report_inherited_gpu_once prints once even when several threads reach it together
// without the backend lock.
std::atomic<bool> inherited_gpu_reported{false};

// In a forked child: a thread of the parent may have held the backend's lock,
// which no thread here would ever release (and a recursive lock refuses the
// unlock of another thread), so the child starts a lock of its own. Once the
// library was loaded, the OpenCL state is the parent's.
void forget_parent_gpu_in_child() {
    // A new, unlocked mutex over the same storage: backend_mutex keeps returning the same address,
    // so every later hold_gpu_backend in the child locks this one.
    new (backend_mutex_storage) std::recursive_mutex;
    // Either sign means the parent touched OpenCL. State 0 makes gpu_available answer false
    // without calling into the runtime. A parent that did neither leaves the child free to bring
    // up its own backend.
    if (opencl_api != nullptr || gpu_state != -1) {
        inherited_through_fork = true;
        gpu_state = 0;
    }
}

std::recursive_mutex& backend_mutex() {
    // The function-local static runs this lambda once, with thread-safe initialisation, so the
    // mutex is built and the child handler is registered a single time, on the first call.
    static std::recursive_mutex* const made = [] {
        auto* mutex = new (backend_mutex_storage) std::recursive_mutex;
        pthread_atfork(nullptr, nullptr, &forget_parent_gpu_in_child);
        return mutex;
    }();
    return *made;
}

}  // namespace

// The lock is held until the returned object goes out of scope. Callers keep it in a local for the
// whole of their work on the shared state.
std::unique_lock<std::recursive_mutex> hold_gpu_backend() {
    return std::unique_lock<std::recursive_mutex>(backend_mutex());
}

bool gpu_inherited_through_fork() { return inherited_through_fork; }

void report_inherited_gpu_once() {
    // exchange returns the earlier value, so only the first caller sees false and prints.
    if (inherited_gpu_reported.exchange(true)) return;
    std::fprintf(stderr, "[Quorel Kelvaro] GPU unavailable in this forked child: %s; GPU engines "
                         "and indexes answer on the CPU.\n",
                 kInheritedGpuReason);
}

namespace {

// The library in force, or the default choice when none is loaded yet.
bool library_loaded() { return opencl_api != nullptr || load_opencl(nullptr); }

// This uses the two-call pattern: first the count, then the ids. It returns empty when the count
// query fails or finds no platforms.
std::vector<cl_platform_id> platform_ids() {
    cl_uint count = 0;
    if (opencl_api->clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return {};
    std::vector<cl_platform_id> platforms(count, nullptr);
    opencl_api->clGetPlatformIDs(count, platforms.data(), nullptr);
    return platforms;
}

// count starts at 0, so a platform whose query writes no count is treated as having no GPU.
cl_uint gpu_device_count(cl_platform_id platform) {
    cl_uint count = 0;
    opencl_api->clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &count);
    return count;
}

// The first GPU device of the first platform that has one, or null.
cl_device_id first_gpu_device() {
    // It returns inside the loop, so later platforms are never asked once one has a GPU.
    for (cl_platform_id platform : platform_ids()) {
        if (gpu_device_count(platform) == 0) continue;
        cl_device_id device = nullptr;
        opencl_api->clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
        return device;
    }
    return nullptr;
}

// The eight kernels in creation order, with the names the program gives them.
struct KernelField {
    const char* name;
    cl_kernel OpenClBackend::*field;
};
// Both init_gpu_impl and free_gpu_impl walk this table through the member pointers, so each kernel
// created is also released.
const KernelField kernel_fields[] = {
    {"qkt", &OpenClBackend::qkt_kernel},
    {"qkt_fused_topk", &OpenClBackend::qkt_fused_topk_kernel},
    {"topk_local", &OpenClBackend::topk_local_kernel},
    {"topk_merge", &OpenClBackend::topk_merge_kernel},
    {"topk_merge_scores", &OpenClBackend::topk_merge_scores_kernel},
    {"l2_correct", &OpenClBackend::l2_correct_kernel},
    {"normalize_queries", &OpenClBackend::normalize_queries_kernel},
    {"bound_stage1", &OpenClBackend::bound_stage1_kernel},
};

// The handle is set to null whether or not it was released, so a second release of the same field
// does nothing.
template <class Handle>
void release_handle(Handle& handle, cl_int(CL_API_CALL* release)(Handle)) {
    if (handle != nullptr) release(handle);
    handle = nullptr;
}

}  // namespace

void report_opencl_error(const char* step, cl_int code) {
    std::fprintf(stderr, "[Quorel Kelvaro] OpenCL error in %s: code %d\n", step, code);
}

// Example: need 1000 with no buffer creates 2000 bytes. A later need of 1500 keeps that buffer. A
// need of 2500 releases it and creates 5000. Growth does not carry the old contents over.
cl_int ensure_buffer(cl_mem& buffer, uint64_t& capacity, uint64_t need, cl_mem_flags flags) {
    if (buffer != nullptr && capacity >= need) return CL_SUCCESS;
    if (buffer != nullptr) opencl_api->clReleaseMemObject(buffer);
    capacity = 2 * need;
    cl_int code = CL_SUCCESS;
    buffer = opencl_api->clCreateBuffer(opencl_backend.context, flags, capacity, nullptr, &code);
    return code;
}

cl_int write_buffer(cl_mem buffer, const void* data, uint64_t bytes) {
    return opencl_api->clEnqueueWriteBuffer(opencl_backend.queue, buffer, CL_TRUE, 0, bytes, data,
                                            0, nullptr, nullptr);
}

cl_int read_buffer(cl_mem buffer, void* data, uint64_t bytes) {
    return opencl_api->clEnqueueReadBuffer(opencl_backend.queue, buffer, CL_TRUE, 0, bytes, data,
                                           0, nullptr, nullptr);
}

cl_mem create_read_only_copy(const void* host, uint64_t bytes, const char* create_step,
                             const char* write_step, OpenClFailure* failure) {
    // Every failure path logs the step, records it when asked, and yields null through this one
    // helper.
    const auto fail = [&](const char* step, cl_int code) -> cl_mem {
        report_opencl_error(step, code);
        if (failure != nullptr) *failure = {step, code};
        return nullptr;
    };
    cl_int code = CL_SUCCESS;
    cl_mem buffer = opencl_api->clCreateBuffer(opencl_backend.context, CL_MEM_READ_ONLY, bytes,
                                               nullptr, &code);
    // The handle is checked as well as the code. A non-null handle that came with an error is
    // released before failing.
    if (code != CL_SUCCESS || buffer == nullptr) {
        if (buffer != nullptr) opencl_api->clReleaseMemObject(buffer);
        return fail(create_step, code);
    }
    // The write is blocking, so host may be reused as soon as this returns.
    code = write_buffer(buffer, host, bytes);
    if (code != CL_SUCCESS) {
        opencl_api->clReleaseMemObject(buffer);
        return fail(write_step, code);
    }
    return buffer;
}

bool fill_work_buffer(cl_mem& buffer, uint64_t& capacity, uint64_t bytes, cl_mem_flags flags,
                      const void* host, const char* create_step, const char* write_step) {
    cl_int code = ensure_buffer(buffer, capacity, bytes, flags);
    if (code != CL_SUCCESS || buffer == nullptr) {
        report_opencl_error(create_step, code);
        return false;
    }
    // A null host only reserves space, for example for an output buffer. Its contents stay
    // whatever an earlier call left.
    if (host == nullptr) return true;
    code = write_buffer(buffer, host, bytes);
    if (code != CL_SUCCESS) {
        report_opencl_error(write_step, code);
        return false;
    }
    return true;
}

// This only counts GPU devices and creates nothing. A 1 here can still be followed by
// init_gpu_impl failing and setting the state to 0.
bool SpeedEngine::gpu_available() {
    const auto backend = hold_gpu_backend();
    if (gpu_state >= 0) return gpu_state == 1;
    if (!library_loaded()) {
        gpu_state = 0;
        return false;
    }
    for (cl_platform_id platform : platform_ids()) {
        if (gpu_device_count(platform) != 0) {
            gpu_state = 1;
            return true;
        }
    }
    gpu_state = 0;
    return false;
}

void SpeedEngine::init_gpu_impl() {
    const auto backend = hold_gpu_backend();
    OpenClBackend& b = opencl_backend;
    // With a context already present, the call returns without touching gpu_state, so repeated
    // initialisation does nothing.
    if (b.context != nullptr || gpu_inherited_through_fork()) return;
    if (!library_loaded()) {
        gpu_state = 0;
        return;
    }
    cl_device_id device = first_gpu_device();
    if (device == nullptr) {
        gpu_state = 0;
        return;
    }

    cl_int code = CL_SUCCESS;
    b.context = opencl_api->clCreateContext(nullptr, 1, &device, nullptr, nullptr, &code);
    // After a failure at any step, the handles made before it stay in the backend, and
    // free_gpu_impl releases them later.
    if (code != CL_SUCCESS) {
        report_opencl_error("clCreateContext", code);
        gpu_state = 0;
        return;
    }
    // The objects made from here on belong to this library for good.
    keep_loaded_opencl_library();

    b.queue = opencl_api->clCreateCommandQueue(b.context, device, 0, &code);
    if (code != CL_SUCCESS) {
        report_opencl_error("clCreateCommandQueue", code);
        gpu_state = 0;
        return;
    }
    const char* source = kernel_source;
    b.program = opencl_api->clCreateProgramWithSource(b.context, 1, &source, nullptr, &code);
    if (code != CL_SUCCESS) {
        report_opencl_error("clCreateProgramWithSource", code);
        gpu_state = 0;
        return;
    }
    if (opencl_api->clBuildProgram(b.program, 1, &device, "", nullptr, nullptr) != CL_SUCCESS) {
        // The build log is truncated to 16384 bytes. Forcing the last byte to a terminator keeps
        // the print bounded even when the log fills the buffer.
        std::vector<char> log(16384, '\0');
        opencl_api->clGetProgramBuildInfo(b.program, device, CL_PROGRAM_BUILD_LOG, log.size(),
                                          log.data(), nullptr);
        log.back() = '\0';
        std::fprintf(stderr, "[Quorel Kelvaro] OpenCL kernel build failed:\n%s\n", log.data());
        gpu_state = 0;
        return;
    }

    bool all_created = true;
    // Every kernel is attempted even after one fails. A failed kernel stays null, and the state
    // becomes 1 only when all eight exist.
    for (const KernelField& kernel : kernel_fields) {
        b.*kernel.field = opencl_api->clCreateKernel(b.program, kernel.name, &code);
        all_created = all_created && b.*kernel.field != nullptr;
    }
    gpu_state = all_created ? 1 : 0;
}

void SpeedEngine::free_gpu_impl() {
    const auto backend = hold_gpu_backend();
    OpenClBackend& b = opencl_backend;
    if (opencl_api != nullptr && !gpu_inherited_through_fork()) {
        // These are copied into locals so release_handle can deduce its handle type from the
        // pointer's parameter.
        const auto release_buffer = opencl_api->clReleaseMemObject;
        const auto release_kernel = opencl_api->clReleaseKernel;
        release_handle(b.query_buf, release_buffer);
        release_handle(b.scores_buf, release_buffer);
        release_handle(b.topk_idx_buf, release_buffer);
        // Kernels go before the program, and the program before the queue and context that made
        // them.
        for (const KernelField& kernel : kernel_fields) release_handle(b.*kernel.field, release_kernel);
        release_handle(b.topk_chunk_buf, release_buffer);
        release_handle(b.bound_pr1_buf, release_buffer);
        release_handle(b.bound_e1_buf, release_buffer);
        release_handle(b.bound_vn_eff_buf, release_buffer);
        release_handle(b.bias_buf, release_buffer);
        release_handle(b.program, opencl_api->clReleaseProgram);
        release_handle(b.queue, opencl_api->clReleaseCommandQueue);
        release_handle(b.context, opencl_api->clReleaseContext);
    }
    // Capacities are zeroed even in a forked child, so the cache never takes a stale capacity for
    // a live buffer after re-initialisation.
    b.query_cap = b.scores_cap = b.topk_idx_cap = b.topk_chunk_cap = 0;
    b.bound_pr1_cap = b.bound_e1_cap = b.bound_vn_eff_cap = b.bias_cap = 0;
    // A forked child never queries the parent's runtime again.
    gpu_state = gpu_inherited_through_fork() ? 0 : -1;
}

}  // namespace quorel_kelvaro
