// Run-time loading of the OpenCL library: the module links no OpenCL, every
// call goes through the table of opencl_api.h.
#pragma once

#include <string>

namespace quorel_kelvaro {

// Path under which the library of opencl_api was opened; empty while no
// library is loaded.
extern std::string loaded_opencl_library;

// Makes opencl_api match the chosen library: `path` when it is non-null and
// non-empty (an explicit request), else $QUOREL_OPENCL_LIB when set and
// non-empty, else "libOpenCL.so.1". The same name as the loaded one returns
// true at once and prints nothing. Another name is opened with RTLD_NOW and
// its 18 entry points resolved; an explicit request first closes the loaded
// library, a non-explicit one keeps it in force unless the new one resolves.
// Once the backend has created objects through a library
// (keep_loaded_opencl_library), every request is served by that library and
// returns true. Returns false, with the loader's line on standard error, when
// the library cannot be opened, and false with no further line when it lacks
// an entry point.
bool load_opencl(const char* path);

// The name load_opencl(path) would choose.
std::string chosen_opencl_library(const char* path);

// The backend calls this once it holds objects of the loaded library: from
// then on the library is never closed or replaced, so those objects are always
// reached through the entry points that made them.
void keep_loaded_opencl_library();

}  // namespace quorel_kelvaro
