// The OpenCL entry points the backend uses, resolved at run time from the
// loaded OpenCL library (opencl_loader.h). Nothing else of the OpenCL API is
// called anywhere.
//
// QK_OPENCL_ENTRY_POINTS lists them once, in slot order, as
// X(name, result type, parameter list); the same list declares the table
// below and drives the lookups of the loader, so the two can never disagree.
#pragma once

#include <cstddef>

#include "gpu/opencl_types.h"

#define QK_OPENCL_ENTRY_POINTS(X)                                                                  \
    X(clGetPlatformIDs, cl_int, (cl_uint, cl_platform_id*, cl_uint*))                              \
    X(clGetDeviceIDs, cl_int, (cl_platform_id, cl_device_type, cl_uint, cl_device_id*, cl_uint*))  \
    X(clCreateContext, cl_context,                                                                 \
      (const cl_context_properties*, cl_uint, const cl_device_id*,                                 \
       void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*, cl_int*))               \
    X(clCreateCommandQueue, cl_command_queue,                                                      \
      (cl_context, cl_device_id, cl_command_queue_properties, cl_int*))                            \
    X(clCreateProgramWithSource, cl_program,                                                       \
      (cl_context, cl_uint, const char**, const size_t*, cl_int*))                                 \
    X(clBuildProgram, cl_int,                                                                      \
      (cl_program, cl_uint, const cl_device_id*, const char*,                                      \
       void(CL_CALLBACK*)(cl_program, void*), void*))                                              \
    X(clGetProgramBuildInfo, cl_int,                                                               \
      (cl_program, cl_device_id, cl_program_build_info, size_t, void*, size_t*))                   \
    X(clCreateKernel, cl_kernel, (cl_program, const char*, cl_int*))                               \
    X(clCreateBuffer, cl_mem, (cl_context, cl_mem_flags, size_t, void*, cl_int*))                  \
    X(clSetKernelArg, cl_int, (cl_kernel, cl_uint, size_t, const void*))                           \
    X(clEnqueueNDRangeKernel, cl_int,                                                              \
      (cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*,          \
       cl_uint, const cl_event*, cl_event*))                                                       \
    X(clEnqueueWriteBuffer, cl_int,                                                                \
      (cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint, const cl_event*,   \
       cl_event*))                                                                                 \
    X(clEnqueueReadBuffer, cl_int,                                                                 \
      (cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint, const cl_event*,         \
       cl_event*))                                                                                 \
    X(clReleaseMemObject, cl_int, (cl_mem))                                                        \
    X(clReleaseKernel, cl_int, (cl_kernel))                                                        \
    X(clReleaseProgram, cl_int, (cl_program))                                                      \
    X(clReleaseCommandQueue, cl_int, (cl_command_queue))                                           \
    X(clReleaseContext, cl_int, (cl_context))

namespace quorel_kelvaro {

// One function pointer per entry point, in slot order.
struct OpenClApi {
#define QK_OPENCL_TABLE_SLOT(name, result, parameters) result(CL_API_CALL* name) parameters = nullptr;
    QK_OPENCL_ENTRY_POINTS(QK_OPENCL_TABLE_SLOT)
#undef QK_OPENCL_TABLE_SLOT
};

// The table of the loaded library; null until a load succeeds.
extern OpenClApi* opencl_api;

}  // namespace quorel_kelvaro
