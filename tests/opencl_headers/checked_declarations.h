// What the declarations check compares between the project's OpenCL
// declarations and the system's: each entry point's type (as its mangled
// name), each constant's value, each type's mangled name and size. Both sides
// expand the same lists, each with its own declarations in scope.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

struct Declaration {
    std::string name;
    std::string description;
};

std::vector<Declaration> project_declarations();
std::vector<Declaration> system_declarations();

#define QK_CHECKED_CONSTANTS(X)                                                                    \
    X(CL_FALSE) X(CL_TRUE) X(CL_SUCCESS) X(CL_DEVICE_NOT_FOUND)                                    \
    X(CL_MEM_OBJECT_ALLOCATION_FAILURE) X(CL_OUT_OF_RESOURCES) X(CL_OUT_OF_HOST_MEMORY)            \
    X(CL_BUILD_PROGRAM_FAILURE) X(CL_INVALID_VALUE) X(CL_INVALID_KERNEL_NAME)                      \
    X(CL_INVALID_ARG_VALUE) X(CL_PLATFORM_NOT_FOUND_KHR) X(CL_DEVICE_TYPE_GPU)                     \
    X(CL_DEVICE_TYPE_ALL) X(CL_MEM_READ_WRITE) X(CL_MEM_WRITE_ONLY) X(CL_MEM_READ_ONLY)            \
    X(CL_PROGRAM_BUILD_LOG)

#define QK_CHECKED_TYPES(X)                                                                        \
    X(cl_int) X(cl_uint) X(cl_ulong) X(cl_bool) X(cl_bitfield) X(cl_platform_id) X(cl_device_id)   \
    X(cl_context) X(cl_command_queue) X(cl_mem) X(cl_program) X(cl_kernel) X(cl_event)             \
    X(cl_device_type) X(cl_context_properties) X(cl_command_queue_properties) X(cl_mem_flags)      \
    X(cl_program_build_info)

// Appends one description per entry point, constant and type to `described`.
#define QK_DESCRIBE_ENTRY_POINT(entry, result, parameters)                                         \
    described.push_back({#entry, typeid(decltype(quorel_kelvaro::OpenClApi::entry)).name()});
#define QK_DESCRIBE_CONSTANT(constant)                                                             \
    described.push_back({#constant, std::to_string(static_cast<long long>(constant))});
#define QK_DESCRIBE_TYPE(type)                                                                     \
    described.push_back(                                                                           \
        {#type, std::string(typeid(type).name()) + ", " + std::to_string(sizeof(type)) + " bytes"});
#define QK_DESCRIBE_DECLARATIONS()                                                                 \
    QK_OPENCL_ENTRY_POINTS(QK_DESCRIBE_ENTRY_POINT)                                                \
    QK_CHECKED_CONSTANTS(QK_DESCRIBE_CONSTANT)                                                     \
    QK_CHECKED_TYPES(QK_DESCRIBE_TYPE)
