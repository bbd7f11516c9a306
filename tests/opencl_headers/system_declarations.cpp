// The system's side of the declarations check: the entry-point table built
// from the system's OpenCL 1.2 headers instead of the project's declarations
// (their guard is defined first, so only the list of entry points comes from
// the project). The only source that includes those headers; it is built only
// where they are installed.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <type_traits>

#define QK_GPU_OPENCL_TYPES_H
#include "checked_declarations.h"
#include "gpu/opencl_api.h"

// Every slot has exactly the type of the function that the system declares.
#define QK_CHECK_SLOT_TYPE(name, result, parameters)                                               \
    static_assert(std::is_same_v<decltype(quorel_kelvaro::OpenClApi::name), decltype(&::name)>,    \
                  #name " differs from the system declaration");
QK_OPENCL_ENTRY_POINTS(QK_CHECK_SLOT_TYPE)
#undef QK_CHECK_SLOT_TYPE

std::vector<Declaration> system_declarations() {
    std::vector<Declaration> described;
    QK_DESCRIBE_DECLARATIONS()
    return described;
}
