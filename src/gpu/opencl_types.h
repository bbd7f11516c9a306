// OpenCL types from the system headers; the entry points themselves are
// resolved at run time (see opencl_loader.h), nothing is linked.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
