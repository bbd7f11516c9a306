// Run-time loading of the OpenCL library and resolution of its entry points.
#include "gpu/opencl_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "gpu/opencl_api.h"

namespace quorel_kelvaro {

OpenClApi* opencl_api = nullptr;
std::string loaded_opencl_library;

namespace {

void* loaded_library_handle = nullptr;
bool loaded_library_kept = false;

// Resolves every entry point in slot order; false at the first one missing.
bool resolve_entry_points(void* handle, OpenClApi& table) {
#define QK_OPENCL_RESOLVE_SLOT(name, result, parameters)                                          \
    table.name = reinterpret_cast<result(CL_API_CALL*) parameters>(dlsym(handle, #name));         \
    if (table.name == nullptr) return false;
    QK_OPENCL_ENTRY_POINTS(QK_OPENCL_RESOLVE_SLOT)
#undef QK_OPENCL_RESOLVE_SLOT
    return true;
}

}  // namespace

std::string chosen_opencl_library(const char* path) {
    if (path != nullptr && path[0] != '\0') return path;
    const char* from_environment = std::getenv("QUOREL_OPENCL_LIB");
    if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
    return "libOpenCL.so.1";
}

void keep_loaded_opencl_library() {
    if (opencl_api != nullptr) loaded_library_kept = true;
}

bool load_opencl(const char* path) {
    const bool explicit_request = path != nullptr && path[0] != '\0';
    const std::string name = chosen_opencl_library(path);

    if (opencl_api != nullptr) {
        if (loaded_library_kept || name == loaded_opencl_library) return true;
        if (explicit_request) {
            dlclose(loaded_library_handle);
            loaded_library_handle = nullptr;
            delete opencl_api;
            opencl_api = nullptr;
            loaded_opencl_library.clear();
        }
    }

    void* handle = dlopen(name.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char* reason = dlerror();
        std::fprintf(stderr, "[Quorel Kelvaro] OpenCL loader '%s' failed to load: %s\n",
                     name.c_str(), reason != nullptr ? reason : "dlopen failed");
        return false;
    }
    std::fprintf(stderr, "[Quorel Kelvaro] OpenCL loader resolved: %s\n", name.c_str());

    auto table = std::make_unique<OpenClApi>();
    if (!resolve_entry_points(handle, *table)) {
        dlclose(handle);
        return false;
    }
    // A library replaced by a non-explicit load stays open: nothing refers to
    // it any more, and closing it is not needed for correctness.
    delete opencl_api;
    opencl_api = table.release();
    loaded_library_handle = handle;
    loaded_opencl_library = name;
    return true;
}

}  // namespace quorel_kelvaro
