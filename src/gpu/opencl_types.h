// The OpenCL 1.2 types, handles and constants that the backend and its test
// library use, declared here so that nothing of OpenCL is needed to build: the
// entry points themselves are resolved at run time (opencl_api.h).
//
// Every size and value below is fixed by the OpenCL 1.2 API on x86-64 Linux,
// where the API's calling-convention macros are empty. Only what the project
// uses is declared; a new use adds its declaration here.
//
// A named guard rather than #pragma once: the check that compares these
// declarations with the system's headers builds the entry-point table from the
// system's types by defining it first.
#ifndef QK_GPU_OPENCL_TYPES_H
#define QK_GPU_OPENCL_TYPES_H

#include <cstddef>
#include <cstdint>

// Calling conventions of entry points and callbacks (empty outside Windows).
#define CL_API_CALL
#define CL_CALLBACK

// Scalar types.
typedef int32_t cl_int;
typedef uint32_t cl_uint;
typedef uint64_t cl_ulong;
typedef cl_uint cl_bool;
typedef cl_ulong cl_bitfield;

// Opaque handles: pointers to objects that only the OpenCL library defines.
typedef struct _cl_platform_id* cl_platform_id;
typedef struct _cl_device_id* cl_device_id;
typedef struct _cl_context* cl_context;
typedef struct _cl_command_queue* cl_command_queue;
typedef struct _cl_mem* cl_mem;
typedef struct _cl_program* cl_program;
typedef struct _cl_kernel* cl_kernel;
typedef struct _cl_event* cl_event;

// Argument types of the entry points.
typedef cl_bitfield cl_device_type;
typedef intptr_t cl_context_properties;
typedef cl_bitfield cl_command_queue_properties;
typedef cl_bitfield cl_mem_flags;
typedef cl_uint cl_program_build_info;

// Booleans.
constexpr cl_bool CL_FALSE = 0;
constexpr cl_bool CL_TRUE = 1;

// Result codes.
constexpr cl_int CL_SUCCESS = 0;
constexpr cl_int CL_DEVICE_NOT_FOUND = -1;
constexpr cl_int CL_MEM_OBJECT_ALLOCATION_FAILURE = -4;
constexpr cl_int CL_OUT_OF_RESOURCES = -5;
constexpr cl_int CL_OUT_OF_HOST_MEMORY = -6;
constexpr cl_int CL_BUILD_PROGRAM_FAILURE = -11;
constexpr cl_int CL_INVALID_VALUE = -30;
constexpr cl_int CL_INVALID_KERNEL_NAME = -46;
constexpr cl_int CL_INVALID_ARG_VALUE = -50;
// Of the installable-client-driver extension: no platform at all.
constexpr cl_int CL_PLATFORM_NOT_FOUND_KHR = -1001;

// Device types.
constexpr cl_device_type CL_DEVICE_TYPE_GPU = cl_device_type{1} << 2;
constexpr cl_device_type CL_DEVICE_TYPE_ALL = 0xFFFFFFFF;

// Memory flags.
constexpr cl_mem_flags CL_MEM_READ_WRITE = cl_mem_flags{1} << 0;
constexpr cl_mem_flags CL_MEM_WRITE_ONLY = cl_mem_flags{1} << 1;
constexpr cl_mem_flags CL_MEM_READ_ONLY = cl_mem_flags{1} << 2;

// Program build information.
constexpr cl_program_build_info CL_PROGRAM_BUILD_LOG = 0x1183;

static_assert(sizeof(cl_int) == 4 && sizeof(cl_uint) == 4 && sizeof(cl_ulong) == 8,
              "OpenCL scalar sizes");
static_assert(sizeof(cl_context_properties) == sizeof(void*), "OpenCL property size");

#endif  // QK_GPU_OPENCL_TYPES_H
