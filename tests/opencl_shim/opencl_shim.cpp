// A test OpenCL library. Every entry point the backend uses forwards to the
// system's libOpenCL.so.1 (opened here), except that the devices of every
// platform answer a request for GPU devices, so the GPU path runs on a CPU
// OpenCL device.
//
// Environment:
//   QUOREL_SHIM_FAIL        no_platform | no_gpu | clBuildProgram_long_log |
//                           the name of an entry point that then fails
//   QUOREL_SHIM_FAIL_AFTER  calls of that entry point that succeed before every
//                           later one fails (default 0)
//   QUOREL_SHIM_TRACE       file to which the name of every call is appended
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/opencl_api.h"

// The library exports the entry points of the backend's table, with exactly
// the signatures the loader casts them to.
extern "C" {
// These declarations give the definitions below the exact types listed in the table, so a
// definition with other parameters or result fails to compile.
#define QK_DECLARE_ENTRY_POINT(name, result, parameters) result CL_API_CALL name parameters;
QK_OPENCL_ENTRY_POINTS(QK_DECLARE_ENTRY_POINT)
#undef QK_DECLARE_ENTRY_POINT
}

namespace {

const char kInjectedBuildLog[] = "injected build failure: error: unknown type name 'flaot'";

void* system_library() {
    // Opened once on first use; RTLD_LOCAL keeps the system library's symbols from resolving
    // libraries loaded later.
    static void* handle = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    // Without the system library no entry point can forward, so the process aborts rather than
    // returning an error.
    if (handle == nullptr) {
        std::fprintf(stderr, "opencl shim: cannot open libOpenCL.so.1: %s\n", dlerror());
        std::abort();
    }
    return handle;
}

template <class Function>
Function system_entry(const char* name) {
    // The lookup is confined to the system library's handle, so it finds the real function, not
    // the definition of the same name here; it runs again on every forwarded call.
    void* address = dlsym(system_library(), name);
    if (address == nullptr) {
        std::fprintf(stderr, "opencl shim: libOpenCL.so.1 lacks %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

// The pointer takes the type of this file's own declaration, so the forwarded call passes the
// arguments unchanged and the compiler checks them.
#define SYSTEM(name) (system_entry<decltype(&::name)>(#name))

const char* failure_mode() {
    const char* mode = std::getenv("QUOREL_SHIM_FAIL");
    // An unset variable becomes an empty string, so strcmp in mode_is never receives a null
    // pointer.
    return mode != nullptr ? mode : "";
}

bool mode_is(const char* mode) { return std::strcmp(failure_mode(), mode) == 0; }

// Opens, appends one line and closes on every call, so each name is in the file as soon as the
// call is made; a file that cannot be opened is skipped silently.
void trace(const char* name) {
    const char* path = std::getenv("QUOREL_SHIM_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", name);
        std::fclose(file);
    }
}

// Counts the calls of the failing entry point; true once the allowed
// successful calls are used up.
bool injected_failure(const char* name, long& calls) {
    // Every call is traced before the mode is checked, including calls that then fail.
    trace(name);
    if (!mode_is(name)) return false;
    const char* after = std::getenv("QUOREL_SHIM_FAIL_AFTER");
    const long allowed = after != nullptr ? std::atol(after) : 0;
    // Only calls of the named entry point are counted. With QUOREL_SHIM_FAIL_AFTER=2, calls 0 and
    // 1 pass (0 >= 2 and 1 >= 2 are false), and call 2 and each later one fail; a non-numeric
    // value reads as 0, so the first call fails.
    return calls++ >= allowed;
}

// Pasting the name gives each entry point its own static counter; the macro also declares
// `failing`, which the body tests.
#define FAILS_NOW(name)                             \
    static long name##_calls = 0;                   \
    const bool failing = injected_failure(#name, name##_calls)

// Set by any injected build failure and never cleared, so every later request for a build log, for
// any program, gets the injected log.
bool build_failed = false;

// A null errcode_ret is allowed, as in OpenCL, so the code is written only when there is somewhere
// to put it.
void set_error(cl_int* out, cl_int code) {
    if (out != nullptr) *out = code;
}

}  // namespace

extern "C" {

cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                    cl_uint* num_platforms) {
    FAILS_NOW(clGetPlatformIDs);
    if (failing || mode_is("no_platform")) {
        // Zero platforms with CL_PLATFORM_NOT_FOUND_KHR, as if no OpenCL platform were installed.
        if (num_platforms != nullptr) *num_platforms = 0;
        return CL_PLATFORM_NOT_FOUND_KHR;
    }
    return SYSTEM(clGetPlatformIDs)(num_entries, platforms, num_platforms);
}

cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type type,
                                  cl_uint num_entries, cl_device_id* devices,
                                  cl_uint* num_devices) {
    FAILS_NOW(clGetDeviceIDs);
    // Only GPU requests are changed: an injected failure or no_gpu reports none, otherwise the
    // request widens to every device type so a CPU device answers. Other requests forward
    // unchanged, but in this function's failure mode they still use up allowed calls.
    if ((type & CL_DEVICE_TYPE_GPU) != 0) {
        if (failing || mode_is("no_gpu")) {
            if (num_devices != nullptr) *num_devices = 0;
            return CL_DEVICE_NOT_FOUND;
        }
        type = CL_DEVICE_TYPE_ALL;
    }
    return SYSTEM(clGetDeviceIDs)(platform, type, num_entries, devices, num_devices);
}

cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties,
                                       cl_uint num_devices, const cl_device_id* devices,
                                       void(CL_CALLBACK* notify)(const char*, const void*, size_t,
                                                                 void*),
                                       void* user_data, cl_int* errcode_ret) {
    FAILS_NOW(clCreateContext);
    if (failing) {
        set_error(errcode_ret, CL_OUT_OF_HOST_MEMORY);
        return nullptr;
    }
    return SYSTEM(clCreateContext)(properties, num_devices, devices, notify, user_data,
                                   errcode_ret);
}

cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context, cl_device_id device,
                                                  cl_command_queue_properties properties,
                                                  cl_int* errcode_ret) {
    FAILS_NOW(clCreateCommandQueue);
    if (failing) {
        set_error(errcode_ret, CL_OUT_OF_RESOURCES);
        return nullptr;
    }
    return SYSTEM(clCreateCommandQueue)(context, device, properties, errcode_ret);
}

cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count,
                                                 const char** strings, const size_t* lengths,
                                                 cl_int* errcode_ret) {
    FAILS_NOW(clCreateProgramWithSource);
    if (failing) {
        set_error(errcode_ret, CL_INVALID_VALUE);
        return nullptr;
    }
    return SYSTEM(clCreateProgramWithSource)(context, count, strings, lengths, errcode_ret);
}

cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices,
                                  const cl_device_id* devices, const char* options,
                                  void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
    FAILS_NOW(clBuildProgram);
    // In clBuildProgram_long_log mode every build fails, whatever the count, and the system
    // compiler is never called.
    if (failing || mode_is("clBuildProgram_long_log")) {
        build_failed = true;
        return CL_BUILD_PROGRAM_FAILURE;
    }
    return SYSTEM(clBuildProgram)(program, num_devices, devices, options, notify, user_data);
}

cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                         cl_program_build_info name, size_t size, void* value,
                                         size_t* size_ret) {
    FAILS_NOW(clGetProgramBuildInfo);
    // A log request of size 0 with a null value returns only the needed size, the text plus its
    // terminating NUL: 20001 bytes in long-log mode. A buffer smaller than that gets
    // CL_INVALID_VALUE and is left untouched.
    if (build_failed && name == CL_PROGRAM_BUILD_LOG) {
        const std::string log = mode_is("clBuildProgram_long_log") ? std::string(20000, 'x')
                                                                  : std::string(kInjectedBuildLog);
        if (size_ret != nullptr) *size_ret = log.size() + 1;
        if (value == nullptr) return CL_SUCCESS;
        if (size < log.size() + 1) return CL_INVALID_VALUE;
        std::memcpy(value, log.c_str(), log.size() + 1);
        return CL_SUCCESS;
    }
    (void)failing;
    return SYSTEM(clGetProgramBuildInfo)(program, device, name, size, value, size_ret);
}

cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* name, cl_int* errcode_ret) {
    FAILS_NOW(clCreateKernel);
    if (failing) {
        set_error(errcode_ret, CL_INVALID_KERNEL_NAME);
        return nullptr;
    }
    return SYSTEM(clCreateKernel)(program, name, errcode_ret);
}

cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size,
                                  void* host_ptr, cl_int* errcode_ret) {
    FAILS_NOW(clCreateBuffer);
    if (failing) {
        set_error(errcode_ret, CL_MEM_OBJECT_ALLOCATION_FAILURE);
        return nullptr;
    }
    return SYSTEM(clCreateBuffer)(context, flags, size, host_ptr, errcode_ret);
}

cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size,
                                  const void* value) {
    FAILS_NOW(clSetKernelArg);
    // A failing call returns the error without reaching the system library, so the kernel's
    // arguments are left as they were.
    if (failing) return CL_INVALID_ARG_VALUE;
    return SYSTEM(clSetKernelArg)(kernel, index, size, value);
}

cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel,
                                          cl_uint work_dim, const size_t* global_offset,
                                          const size_t* global_size, const size_t* local_size,
                                          cl_uint num_events, const cl_event* wait_list,
                                          cl_event* event) {
    FAILS_NOW(clEnqueueNDRangeKernel);
    // The kernel is not enqueued, so the command queue is left unchanged.
    if (failing) return CL_OUT_OF_RESOURCES;
    return SYSTEM(clEnqueueNDRangeKernel)(queue, kernel, work_dim, global_offset, global_size,
                                          local_size, num_events, wait_list, event);
}

cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                        size_t offset, size_t size, const void* data,
                                        cl_uint num_events, const cl_event* wait_list,
                                        cl_event* event) {
    FAILS_NOW(clEnqueueWriteBuffer);
    if (failing) return CL_OUT_OF_RESOURCES;
    return SYSTEM(clEnqueueWriteBuffer)(queue, buffer, blocking, offset, size, data, num_events,
                                        wait_list, event);
}

cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                       size_t offset, size_t size, void* data, cl_uint num_events,
                                       const cl_event* wait_list, cl_event* event) {
    FAILS_NOW(clEnqueueReadBuffer);
    if (failing) return CL_OUT_OF_RESOURCES;
    return SYSTEM(clEnqueueReadBuffer)(queue, buffer, blocking, offset, size, data, num_events,
                                       wait_list, event);
}

// Release calls are traced but never fail, so the trace records each release alongside the
// creations and failures.
cl_int CL_API_CALL clReleaseMemObject(cl_mem buffer) {
    trace("clReleaseMemObject");
    return SYSTEM(clReleaseMemObject)(buffer);
}

cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) {
    trace("clReleaseKernel");
    return SYSTEM(clReleaseKernel)(kernel);
}

cl_int CL_API_CALL clReleaseProgram(cl_program program) {
    trace("clReleaseProgram");
    return SYSTEM(clReleaseProgram)(program);
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue queue) {
    trace("clReleaseCommandQueue");
    return SYSTEM(clReleaseCommandQueue)(queue);
}

#ifndef QUOREL_SHIM_WITHOUT_RELEASE_CONTEXT
// Compiled only when QUOREL_SHIM_WITHOUT_RELEASE_CONTEXT is undefined; otherwise the library
// exports no clReleaseContext.
cl_int CL_API_CALL clReleaseContext(cl_context context) {
    trace("clReleaseContext");
    return SYSTEM(clReleaseContext)(context);
}
#endif

}  // extern "C"
