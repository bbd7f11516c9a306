// GPU stage-1 scan of an index: one resident set of stage-1 tables per
// process on the device, and the keys of one query computed against it.
#pragma once

#include <cstdint>

namespace quorel_kelvaro {

// Uploads N*s1 projections (row-major), N residual norms and N effective
// norms into the resident set, replacing any earlier set. False with no line
// when the GPU backend is not ready; false with the "unsupported" line for
// s1 > 512; otherwise the earlier set is released first, and a buffer that
// cannot be created (N or s1 of 0, or a negative count, included) or written
// gives false with an OpenCL error line and leaves no set resident. opencl_lib
// is not used: the backend is brought up by the caller.
bool kelvaro_gpu_stage1_init(const float* pr1, const float* e1, const float* vn, int N, int s1,
                             const char* opencl_lib);

// Writes the stage-1 sort key of each of the N resident documents for the
// projected query pq (s1 values) and its (qr, qm, qn2) into out: the squared
// distance lower bound when is_l2 is non-zero, else minus the bound. False,
// with out untouched, when the backend is not ready, no set is resident, or N
// or s1 differs from the resident set's; false with an error line when a
// work buffer cannot be created or a transfer or the launch fails. One query
// is spread over up to 64 work-groups of up to 256 work-items.
bool kelvaro_gpu_stage1_scan(const float* pq, float qr, float qm, float qn2, int N, int s1,
                             int is_l2, float* out);

// Releases the resident set; nothing happens when none is resident.
void kelvaro_gpu_stage1_free();

// Identifies the resident set: a new value for every successful upload, 0
// while none is resident. Lets an owner of tables tell whether the resident
// set is still the one it uploaded.
uint64_t gpu_stage1_resident_set_id();

}  // namespace quorel_kelvaro
